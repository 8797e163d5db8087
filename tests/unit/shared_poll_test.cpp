// The shared poll's life: idle until someone watches, a fixed rate while
// watched, stopped after the linger, fresh again on the next start, and a
// failing fetch reported with the last good time kept.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kds/shared_poll.h"
#include "square/client.h"
#include "support/output_capture.h"
#include "support/service_fixture.h"
#include "support/square_orders.h"

namespace mirevo::test {
namespace {
using namespace std::chrono_literals;

// A Square of one fixed order whose every search runs `search` first.
PollSquare square_of(std::function<void()> search) {
  return {.credentials = [] { return SquareCredentials{.location_id = "L1"}; },
          .search = [search](const SquareCredentials&, const SquareClient::OrdersWindow&) {
            search();
            return OrdersWindowRead{.orders = square_orders({{{"id", "a"}, {"state", "OPEN"}}})};
          },
          .receipts = [](const SquareCredentials&, std::chrono::milliseconds) { return ReceiptMap{}; }};
}

TEST(SharedPoll, RunsWhileWatchedAndStopsAfterTheLinger) {
  std::atomic<std::size_t> watchers{0};
  std::atomic<int> fetches{0};
  std::atomic<bool> failing{false};
  std::mutex mutex;
  std::vector<PollResult> results;
  SharedPoll poll(
      square_of([&] {
        ++fetches;
        if (failing) throw SquareError(SquareFailure::unreachable, "Could not connect to Square: down");
      }),
      [&] { return watchers.load(); },
      [&](const PollResult& r) {
        const std::lock_guard hold{mutex};
        results.push_back(r);
      },
      {.interval = 20ms, .linger = 200ms});
  const auto taken = [&] {
    const std::lock_guard hold{mutex};
    std::vector<PollResult> out = std::move(results);
    results.clear();
    return out;
  };

  poll.wake();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fetches, 0) << "polled with nobody watching";

  watchers = 1;
  poll.wake();
  std::this_thread::sleep_for(200ms);
  std::vector<PollResult> first = taken();
  ASSERT_GE(first.size(), 3U);
  EXPECT_TRUE(first.front().ok);
  EXPECT_TRUE(first.front().fresh);
  EXPECT_FALSE(first.back().fresh);
  EXPECT_LE(first.size(), 12U) << "faster than its interval";

  failing = true;
  std::this_thread::sleep_for(60ms);
  const std::vector<PollResult> failed = taken();
  ASSERT_FALSE(failed.empty());
  EXPECT_FALSE(failed.back().ok);
  EXPECT_EQ(failed.back().message, "Could not connect to Square: down");
  EXPECT_EQ(failed.back().failure, SquareFailure::unreachable);
  EXPECT_TRUE(failed.back().last_good.has_value());
  failing = false;

  watchers = 0;
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(poll.polling());
  const int stopped_at = fetches;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fetches, stopped_at) << "still polling after the linger";
  (void)taken();

  watchers = 1;
  poll.wake();
  std::this_thread::sleep_for(60ms);
  const std::vector<PollResult> again = taken();
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(again.front().fresh) << "a restart sends the whole list";
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The screens get a fixed text for a fault that is not Square's; the log gets
// its cause, once while it repeats and again when it comes back. A fault of
// the receiver is logged and the poll goes on.
TEST(SharedPoll, ItsOwnFaultsAndTheReceiversAreLoggedWithTheirCause) {
  const TempDir dir{"mirevo-poll-log"};
  std::atomic<int> mode{1};  // 1: the fetch fails, 2: it works and the receiver fails, 0: all well
  std::atomic<int> fetches{0};
  std::mutex mutex;
  std::vector<PollResult> results;
  std::string log;
  {
    const OutputCapture capture{dir.path()};
    SharedPoll poll(
        square_of([&] {
          ++fetches;
          if (mode == 1) throw std::runtime_error("database is locked");
        }),
        [] { return std::size_t{1}; },
        [&](const PollResult& r) {
          {
            const std::lock_guard hold{mutex};
            results.push_back(r);
          }
          if (mode == 2) throw std::runtime_error("no screen could be told");
        },
        {.interval = 5ms, .linger = 10s});
    const auto polls_after = [&](int more) {
      const int until = fetches + more;
      while (fetches < until) std::this_thread::sleep_for(1ms);
    };
    poll.wake();
    polls_after(4);
    mode = 2;
    polls_after(3);
    mode = 0;
    polls_after(2);
    mode = 1;
    polls_after(2);
    log = capture.text();
  }
  EXPECT_EQ(count_of(log, "the poll of Square's orders failed: database is locked"), 2U) << log;
  EXPECT_GE(count_of(log, "the screens could not be given a poll of Square: no screen could be told"),
            2U)
      << log;
  const std::lock_guard hold{mutex};
  ASSERT_FALSE(results.empty());
  EXPECT_FALSE(results.front().ok);
  EXPECT_EQ(results.front().message, "The Square orders could not be read.");
}

// A Square the test steps one poll at a time: each poll waits for a permit
// in credentials(), and says what it asked.
class SteppedSquare {
 public:
  struct Asked {
    bool whole = false;     // the last search of the poll read the whole window
    int searches = 0;
    bool receipts = false;  // the payments list was asked
  };

  PollSquare calls() {
    return {.credentials =
                [this] {
                  std::unique_lock hold{mutex_};
                  changed_.wait(hold, [this] { return permits_ > 0 || stopping_; });
                  if (stopping_) throw SquareError(SquareFailure::unreachable, "stopped");
                  --permits_;
                  asked_ = {};
                  if (fail_next_) {
                    fail_next_ = false;
                    throw SquareError(SquareFailure::unreachable, "Could not connect to Square: down");
                  }
                  return SquareCredentials{.location_id = location_};
                },
            .search =
                [this](const SquareCredentials&, const SquareClient::OrdersWindow& window) {
                  const std::lock_guard hold{mutex_};
                  ++asked_.searches;
                  asked_.whole = !window.updated_since;
                  if (window.updated_since && refuse_filter_) {
                    throw SquareError(SquareFailure::refused, "Square returned HTTP 400", 400);
                  }
                  std::vector<nlohmann::json> orders;
                  for (const auto& [id, receipt] : orders_) {
                    orders.push_back({{"id", id}, {"state", "OPEN"}, {"updated_at", "2026-01-01T10:00:00Z"}});
                  }
                  return OrdersWindowRead{.orders = square_orders(orders),
                                          .covered_from = window.updated_since
                                                              ? std::nullopt
                                                              : std::optional(window.oldest)};
                },
            .receipts =
                [this](const SquareCredentials&, std::chrono::milliseconds) {
                  const std::lock_guard hold{mutex_};
                  asked_.receipts = true;
                  ReceiptMap map;
                  for (const auto& [id, receipt] : orders_) {
                    if (!receipt.empty()) map[id] = receipt;
                  }
                  return map;
                }};
  }
  // The screens watching (one), once the test lets the next poll start: the
  // poll reads its clock after asking this, so each poll's time is its own
  // step's, however late the poll's thread runs.
  std::size_t watchers() {
    std::unique_lock hold{mutex_};
    changed_.wait(hold, [this] { return permits_ > 0 || stopping_; });
    return 1;
  }
  // Runs one poll and gives what it asked.
  Asked poll(const std::function<void()>& before = {}) {
    std::unique_lock hold{mutex_};
    if (before) before();
    const std::size_t seen = results_.size();
    ++permits_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return results_.size() > seen; });
    return asked_;
  }
  void received(const PollResult& result) {
    const std::lock_guard hold{mutex_};
    results_.push_back(result);
    changed_.notify_all();
  }
  PollResult last() {
    const std::lock_guard hold{mutex_};
    return results_.back();
  }
  void stop() {
    const std::lock_guard hold{mutex_};
    stopping_ = true;
    changed_.notify_all();
  }

  std::map<std::string, std::string> orders_;  // id → receipt number ("": none)
  std::string location_ = "L1";
  bool refuse_filter_ = false;
  bool fail_next_ = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = 0;
  bool stopping_ = false;
  Asked asked_;
  std::vector<PollResult> results_;
};

// When a poll reads the whole window and when it asks for receipt numbers.
TEST(SharedPoll, ReadsTheWholeWindowAndReceiptsOnlyWhenDue) {
  SteppedSquare square;
  square.orders_ = {{"a", "Rt5Y"}, {"cash", ""}};
  std::atomic<std::int64_t> minutes{0};  // quarter minutes, in truth
  const TimePoint start = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + std::chrono::hours(10);
  SharedPoll poll(
      square.calls(), [&square] { return square.watchers(); }, [&](const PollResult& r) { square.received(r); },
      {.interval = 1ms, .linger = 1h},
      [&] { return start + std::chrono::seconds(minutes.load() * 60 / 4); });  // a quarter minute a step
  // Lets the poll's thread out of its wait before the poll is destroyed.
  const std::shared_ptr<void> stop(nullptr, [&square](void*) { square.stop(); });
  struct Step {
    const char* name;
    std::function<void()> before;
    bool whole;
    int searches;
    bool receipts;
    bool fresh;
  };
  const Step steps[] = {
      {"the first poll reads the window, and receipts for its new orders", {}, true, 1, true, true},
      {"then only changes", {}, false, 1, false, false},
      {"a new order brings the receipts", [&] { square.orders_["b"] = ""; }, false, 1, true, false},
      {"a cash order waits a minute for the next list", {}, false, 1, false, false},
      {"", [&] { minutes += 4; }, false, 1, true, false},
      {"a refused filter reads the window in the same poll", [&] { square.refuse_filter_ = true; },
       true, 2, false, false},
      {"", [&] { square.refuse_filter_ = false; }, false, 1, false, false},
      {"a failed poll", [&] { square.fail_next_ = true; }, false, 0, false, false},
      {"is followed by a whole read (and the minute's receipts)", {}, true, 1, true, false},
      {"five minutes on, a whole read", [&] { minutes += 20; }, true, 1, true, false},
      {"another location starts afresh", [&] { square.location_ = "L2"; }, true, 1, true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const SteppedSquare::Asked asked = square.poll([&] {
      minutes += 1;
      if (step.before) step.before();
    });
    EXPECT_EQ(asked.searches, step.searches);
    if (asked.searches > 0) EXPECT_EQ(asked.whole, step.whole);
    EXPECT_EQ(asked.receipts, step.receipts);
    EXPECT_EQ(square.last().fresh, step.fresh);
    EXPECT_EQ(square.last().whole_read, step.whole && step.searches > 0);
  }
}

}  // namespace
}  // namespace mirevo::test
