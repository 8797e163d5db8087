#include "kds/shared_poll.h"

#include <exception>
#include <stdexcept>

#include "base/failure.h"
#include "log/log.h"
#include "square/client.h"

namespace mirevo {

PollSquare square_calls(SquareClient& client) {
  return {.credentials = [&client] { return client.credentials(); },
          .search = [&client](const SquareCredentials& credentials,
                              const SquareClient::OrdersWindow& window) {
            return client.get_square_orders_window(credentials, window);
          },
          .receipts = [&client](const SquareCredentials& credentials,
                                std::chrono::milliseconds time_limit) {
            return client.get_square_receipt_map(credentials.access_token, credentials.location_id,
                                                 credentials.environment, time_limit);
          }};
}

SharedPoll::SharedPoll(PollSquare square, Watchers watchers, Receive receive,
                       SharedPollOptions options, Clock clock)
    : square_(std::move(square)),
      watchers_(std::move(watchers)),
      receive_(std::move(receive)),
      options_(options),
      clock_(std::move(clock)) {
  thread_ = std::thread([this] { run(); });
}

SharedPoll::~SharedPoll() { stop(); }

void SharedPoll::stop() {
  {
    const std::lock_guard hold{mutex_};
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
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

namespace {

std::string source_of(const SquareCredentials& credentials) {
  return (credentials.connection_id ? std::to_string(*credentials.connection_id) : "configured") +
         ' ' + credentials.environment + ' ' + credentials.location_id;
}

// Square refused the filter or the cursor of a read of changes.
bool refused_as_asked(const SquareError& failure) {
  return failure.kind() == SquareFailure::refused && failure.status() == 400;
}

}  // namespace

bool SharedPoll::read(const SquareCredentials& credentials, PollResult& result, UtcMicros oldest) {
  using namespace std::chrono;
  const SquareClient::OrdersWindow whole{
      .oldest = oldest, .deadline = steady_clock::now() + options_.deadline};
  bool whole_read = whole_read_due_ || !last_whole_read_ ||
                    result.at - *last_whole_read_ >= options_.whole_read_every;
  OrdersWindowRead got;
  if (!whole_read) {
    SquareClient::OrdersWindow changes = whole;
    const auto newest = view_->newest_update();
    changes.updated_since = newest ? *newest - duration_cast<microseconds>(options_.overlap) : oldest;
    try {
      got = square_.search(credentials, changes);
    } catch (const SquareError& failure) {
      if (!refused_as_asked(failure)) throw;
      whole_read = true;
    }
  }
  if (whole_read) got = square_.search(credentials, whole);
  if (result.fresh && got.cut_short && got.orders.empty()) {
    throw SquareError(SquareFailure::unreachable,
                      std::string(square_message::ORDERS_NO_REPLY) + "no reply in time");
  }
  const std::size_t new_orders = view_->merge(got.orders, oldest, got.covered_from);
  view_->age_out(oldest);
  result.cut_short = got.cut_short;
  if (whole_read) {
    // An order the read lacked is looked for again at once: it leaves only
    // when the next whole read lacks it too.
    whole_read_due_ = got.cut_short || view_->awaits_another_whole_read();
    if (!got.cut_short) last_whole_read_ = result.at;
  }
  read_receipts(credentials, new_orders, *whole.deadline);
  return whole_read;
}

// On a poll that brought an order not seen before; otherwise at most every
// receipts_every while some order has none (a cash sale never gets one).
// A poll past its deadline leaves them to the next one.
void SharedPoll::read_receipts(const SquareCredentials& credentials, std::size_t new_orders,
                               std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const TimePoint now = clock_();
  const bool due = new_orders > 0 || (view_->lacks_receipt_numbers() &&
                                      (!last_receipts_ || now - *last_receipts_ >= options_.receipts_every));
  const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
  if (!due || left <= milliseconds::zero()) return;
  last_receipts_ = now;
  try {
    view_->add_receipt_numbers(square_.receipts(credentials, left));
  } catch (const SquareError&) {
    // Receipt numbers only improve the names; the orders are shown without.
  }
}

PollResult SharedPoll::poll_once() {
  using namespace std::chrono;
  PollResult result;
  result.at = clock_();
  const UtcMicros oldest = floor<microseconds>(result.at) - options_.window;
  try {
    const SquareCredentials credentials = square_.credentials();
    std::string source = source_of(credentials);
    if (source != source_) view_.reset();
    source_ = std::move(source);
    result.fresh = !view_.has_value();
    if (result.fresh) {
      view_.emplace();
      last_whole_read_.reset();
      last_receipts_.reset();
    }
    result.whole_read = read(credentials, result, oldest);
    WindowView::Published published = view_->publish();
    result.ok = true;
    result.orders = std::move(published.orders);
    if (!result.fresh) result.changes = std::move(published.changes);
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
  if (!result.ok) {
    whole_read_due_ = true;
    // A view never given out starts afresh.
    if (result.fresh) view_.reset();
    result.fresh = false;
  }
  if (result.ok || result.failure) last_fault_.clear();
  result.last_good = last_good_;
  return result;
}

}  // namespace mirevo
