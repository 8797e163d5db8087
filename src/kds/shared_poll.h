// One poll of Square for the whole kitchen. It runs while anyone watches
// (every `interval`; `linger` after the last watcher has gone it stops) and
// hands each result, with what changed since the previous one, to a single
// receiver that shares it with every screen. So Square sees the same calls
// whether one tablet watches or thirty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kds/order_changes.h"
#include "square/client.h"
#include "square/orders.h"
#include "text/utc_time.h"

namespace mirevo {

struct PollResult {
  bool ok = false;      // Square answered with the window's orders
  std::string message;  // the failure's text, when not ok
  std::optional<SquareFailure> failure;  // its kind, when Square's client said it
  std::shared_ptr<const SquareOrders> orders;  // ok: the window, newest first
  // ok: against the previous good result; none on a fresh start.
  std::vector<OrderChange> changes;
  bool fresh = false;  // ok and the first good result since the poll (re)started
  TimePoint at;        // when this poll began
  std::optional<TimePoint> last_good;  // the newest poll that was ok, this one included
};

struct SharedPollOptions {
  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds linger{60000};
  std::chrono::hours window{12};
};

class SharedPoll {
 public:
  // Reads the window's orders from `oldest` on; throws on failure (the
  // text of a SquareError is passed on; any other failure gets a fixed text
  // and is logged).
  using Fetch = std::function<SquareOrders(UtcMicros oldest)>;
  // How many are watching now.
  using Watchers = std::function<std::size_t()>;
  // Gets every result, on the poll's thread, one at a time; what it throws
  // is logged.
  using Receive = std::function<void(const PollResult&)>;

  SharedPoll(Fetch fetch, Watchers watchers, Receive receive, SharedPollOptions options = {},
             Clock clock = system_now);
  // Stops the thread; a fetch under way is waited for.
  ~SharedPoll();
  SharedPoll(const SharedPoll&) = delete;
  SharedPoll& operator=(const SharedPoll&) = delete;

  // Someone started watching: poll now if the poll is idle.
  void wake();
  [[nodiscard]] bool polling() const;
  [[nodiscard]] std::uint64_t polls() const;

 private:
  void run();
  PollResult poll_once();

  Fetch fetch_;
  Watchers watchers_;
  Receive receive_;
  const SharedPollOptions options_;
  Clock clock_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool woken_ = false;
  bool polling_ = false;
  std::uint64_t polls_ = 0;
  // Only the poll's thread touches these.
  std::optional<OrdersView> view_;
  std::optional<TimePoint> last_good_;
  std::string last_fault_;  // the failure last logged, while polls keep failing so
  std::thread thread_;
};

}  // namespace mirevo
