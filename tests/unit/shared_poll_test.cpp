// The shared poll's life: idle until someone watches, a fixed rate while
// watched, stopped after the linger, fresh again on the next start, and a
// failing fetch reported with the last good time kept.
#include <gtest/gtest.h>

#include <atomic>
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
          .receipts = [](const SquareCredentials&) { return ReceiptMap{}; }};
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

}  // namespace
}  // namespace mirevo::test
