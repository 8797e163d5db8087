#include "kds/shared_poll.h"

#include <exception>
#include <stdexcept>

#include "base/failure.h"
#include "log/log.h"
#include "square/client.h"

namespace mirevo {

SharedPoll::SharedPoll(Fetch fetch, Watchers watchers, Receive receive, SharedPollOptions options,
                       Clock clock)
    : fetch_(std::move(fetch)),
      watchers_(std::move(watchers)),
      receive_(std::move(receive)),
      options_(options),
      clock_(std::move(clock)) {
  thread_ = std::thread([this] { run(); });
}

SharedPoll::~SharedPoll() {
  {
    const std::lock_guard hold{mutex_};
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SharedPoll::wake() {
  {
    const std::lock_guard hold{mutex_};
    woken_ = true;
  }
  wake_.notify_all();
}

bool SharedPoll::polling() const {
  const std::lock_guard hold{mutex_};
  return polling_;
}

std::uint64_t SharedPoll::polls() const {
  const std::lock_guard hold{mutex_};
  return polls_;
}

void SharedPoll::run() {
  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> last_watched;
  std::unique_lock hold{mutex_};
  while (!stopping_) {
    woken_ = false;
    hold.unlock();
    const std::size_t watching = watchers_();
    hold.lock();
    const Steady::time_point started = Steady::now();
    last_watched = watching > 0 ? std::optional(started) : last_watched;
    if (!last_watched || started - *last_watched >= options_.linger) {
      // Nobody for a while: stop until someone comes. What was seen before
      // is forgotten, so the next start gives a fresh whole list.
      polling_ = false;
      last_watched.reset();
      view_.reset();
      wake_.wait(hold, [this] { return stopping_ || woken_; });
      continue;
    }
    polling_ = true;
    ++polls_;
    hold.unlock();
    const PollResult result = poll_once();
    try {
      receive_(result);
    } catch (...) {
      // The receiver's own fault: logged, and the next poll goes on.
      log::error(describe_failure(std::current_exception(),
                                  "the screens could not be given a poll of Square"));
    }
    hold.lock();
    // A fixed rate from the start of each poll; a slow Square makes the next
    // one follow at once, never two at a time.
    wake_.wait_until(hold, started + options_.interval, [this] { return stopping_; });
  }
}

PollResult SharedPoll::poll_once() {
  using namespace std::chrono;
  PollResult result;
  result.at = clock_();
  const UtcMicros oldest = floor<microseconds>(result.at) - options_.window;
  try {
    auto orders = std::make_shared<const SquareOrders>(fetch_(oldest));
    OrdersView view = orders_view(*orders, oldest);
    result.ok = true;
    result.orders = std::move(orders);
    result.fresh = !view_.has_value();
    if (view_) result.changes = diff_views(*view_, view);
    view_ = std::move(view);
    last_good_ = result.at;
  } catch (const SquareError& failure) {
    result.message = failure.what();
    result.failure = failure.kind();
  } catch (...) {
    // Database and reply-shape faults: their text is not for screens, but
    // the log gets it, once for a stretch of polls failing the same way.
    result.message = "The Square orders could not be read.";
    std::string fault = describe_failure(std::current_exception(), "the poll of Square's orders failed");
    if (fault != last_fault_) log::error(fault);
    last_fault_ = std::move(fault);
  }
  if (result.ok || result.failure) last_fault_.clear();
  result.last_good = last_good_;
  return result;
}

}  // namespace mirevo
