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
#include "kds/window_view.h"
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
  bool whole_read = false;  // this poll read the whole window, not only what changed
  bool cut_short = false;   // its deadline ended the read; what came by then is in
};

struct SharedPollOptions {
  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds linger{60000};
  std::chrono::hours window{12};
  // A read of changes asks from the newest updated_at seen less this, for
  // changes Square lists a little late.
  std::chrono::milliseconds overlap{30000};
  // The whole window is read again this often (by the poll's clock).
  std::chrono::milliseconds whole_read_every{5 * 60 * 1000};
  // The payments list, for receipt numbers, at most this often unless a
  // poll brings an order not seen before.
  std::chrono::milliseconds receipts_every{60 * 1000};
  // What a poll has read by then is what it gives.
  std::chrono::milliseconds deadline{10000};
};

// What the poll asks of Square; square_calls(client) gives the client's.
struct PollSquare {
  // SquareError when there is nothing to read for, or it cannot be had.
  std::function<SquareCredentials()> credentials;
  std::function<OrdersWindowRead(const SquareCredentials&, const SquareClient::OrdersWindow&)>
      search;
  // The receipt numbers by Square order id, within the time given.
  std::function<ReceiptMap(const SquareCredentials&, std::chrono::milliseconds)> receipts;
};
[[nodiscard]] PollSquare square_calls(SquareClient& client);

class SharedPoll {
 public:
  // How many are watching now.
  using Watchers = std::function<std::size_t()>;
  // Gets every result, on the poll's thread, one at a time; what it throws
  // is logged.
  using Receive = std::function<void(const PollResult&)>;

  // A failure of a call to Square fails the poll: the text of a
  // SquareError is passed on; any other gets a fixed text and is logged.
  SharedPoll(PollSquare square, Watchers watchers, Receive receive, SharedPollOptions options = {},
             Clock clock = system_now);
  // Stops the thread; a fetch under way is waited for.
  ~SharedPoll();
  // The same, ahead of the destructor: no result comes after it returns.
  // From one thread, the owner's.
  void stop();
  SharedPoll(const SharedPoll&) = delete;
  SharedPoll& operator=(const SharedPoll&) = delete;

  // Someone started watching: poll now if the poll is idle.
  void wake();
  [[nodiscard]] bool polling() const;
  [[nodiscard]] std::uint64_t polls() const;

 private:
  void run();
  PollResult poll_once();
  // Reads into the view; gives whether it read the whole window.
  bool read(const SquareCredentials& credentials, PollResult& result, UtcMicros oldest);
  void read_receipts(const SquareCredentials& credentials, std::size_t new_orders,
                     std::chrono::steady_clock::time_point deadline);

  PollSquare square_;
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
  // Only the poll's thread touches these. The view, and what it was read
  // for (connection, environment, location): another source starts afresh.
  std::optional<WindowView> view_;
  std::string source_;
  // After a failed poll, a cut whole read, or one that lacked an order.
  bool whole_read_due_ = true;
  std::optional<TimePoint> last_whole_read_;
  std::optional<TimePoint> last_receipts_;
  std::optional<TimePoint> last_good_;
  std::string last_fault_;  // the failure last logged, while polls keep failing so
  std::thread thread_;
};

}  // namespace mirevo
