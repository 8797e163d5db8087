#include "http/event_stream.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "http/replies.h"
#include "log/log.h"

namespace mirevo::http {
namespace {

using Bytes = std::shared_ptr<const std::string>;

Bytes share(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// Ids of one run of the service: a resumed id of an earlier run is never
// mistaken for one of this run.
std::string boot_tag() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  char buffer[32];
  // Base 36 keeps the tag short: 1000 ms would give "rs" (27 * 36 + 28). A 64-bit value needs at
  // most 13 digits and a sign, so the buffer cannot run out.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, ms, 36).ptr;
  return std::string(buffer, end);
}

// One event waiting in a stream's queue. `seq` orders it among the
// published events (those without an id take the newest id's number).
struct Item {
  Bytes bytes;
  std::string key;
  bool whole = false;
  std::uint64_t seq = 0;
  std::string name{};  // the event's; none for what every stream takes (heartbeats)
};

using Clock = std::chrono::steady_clock;

// The most one write hands the output: a large event goes out in pieces,
// each written one a sign that the screen reads.
constexpr std::size_t PIECE_BYTES = 64 * 1024;

}  // namespace

std::string encode_server_event(const ServerEvent& event, const std::string& id) {
  std::string out;
  // 24 covers the fixed text: 13 bytes for the id and event labels with their line ends, 7 for one
  // data line and 1 for the blank line, 21 in all. Further data lines may grow the string.
  out.reserve(event.data.size() + event.name.size() + id.size() + 24);
  if (!id.empty()) out.append("id: ").append(id).push_back('\n');
  if (!event.name.empty()) out.append("event: ").append(event.name).push_back('\n');
  std::string_view rest = event.data;
  // Runs at least once, so empty data still gives a data line; without one a browser discards the
  // event. "a\r\nb" becomes two data lines, which the browser joins with a single line break.
  while (true) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append("data: ").append(line).push_back('\n');
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  out.push_back('\n');
  return out;
}

struct EventHub::Core {
  explicit Core(EventHubOptions o) : options(o), boot(boot_tag()) {}

  const EventHubOptions options;
  const std::string boot;

  mutable std::mutex mutex;
  std::condition_variable wake;  // the heartbeat's sleep
  bool stopping = false;
  std::vector<std::weak_ptr<Subscriber>> streams;
  std::deque<Item> ring;
  std::size_t ring_bytes = 0;
  std::uint64_t seq = 0;
  // Streams being opened: counted against max_streams while their whole
  // list is built outside the lock.
  std::size_t opening = 0;
  std::map<std::string, std::size_t> opening_of;  // the same, by device
  // close_device calls for a device with streams being opened: one that
  // sees a call while it opens ends with the others.
  std::map<std::string, std::uint64_t> ended_while_opening;
  Stats stats;

  // The events after `id` for `view`, when the ring holds every one of them.
  [[nodiscard]] std::optional<std::vector<Item>> since(std::string_view id, const std::string& view) const;
  // The events after number n for `view`, when the ring holds every one of them.
  [[nodiscard]] std::optional<std::vector<Item>> after(std::uint64_t n, const std::string& view) const;
  // Whether a stream of `view` takes an event named `name`.
  [[nodiscard]] bool takes(const std::string& view, const std::string& name) const {
    if (name.empty()) return true;
    if (!view.empty()) return name == view;
    return std::find(options.views.begin(), options.views.end(), name) == options.views.end();
  }
  // Sends to every stream, dropping those over their bound or gone. The
  // streams are collected into `keep` so that none is destroyed under the
  // lock; those that fell behind into `behind`.
  void fan_out(const Item& item, std::vector<std::shared_ptr<Subscriber>>& keep,
               std::vector<std::shared_ptr<Subscriber>>& behind);
  // Ends and forgets the streams for which `gone` says so; collected into `keep`.
  template <typename Gone>
  std::size_t end_streams(Gone gone, std::vector<std::shared_ptr<Subscriber>>& keep);
  [[nodiscard]] std::string id_of(std::uint64_t n) const { return boot + "-" + std::to_string(n); }
};

namespace {
// A stream that is handing bytes to its output on this thread, so that a
// write told at once (the output already closed) only records the outcome
// instead of taking the lock this thread holds.
thread_local const Subscriber* t_handing = nullptr;
}  // namespace

class Subscriber final : public EventStream, public std::enable_shared_from_this<Subscriber> {
 public:
  enum class Verdict { kept, behind, over };

  Subscriber(const EventHubOptions& options, std::string device, std::string view,
             std::function<EventHub::Events()> whole, std::vector<Item> first)
      : options_(options), device_(std::move(device)), view_(std::move(view)), whole_(std::move(whole)) {
    for (Item& item : first) push(std::move(item));
  }

  void start(std::shared_ptr<StreamOutput> output) override {
    {
      const std::lock_guard hold{mutex_};
      if (!ended_ && !stopped_.load()) {
        output_ = std::move(output);
        last_written_ = Clock::now();
        hand_out();
        return;
      }
    }
    output->close();
  }

  // The connection is gone: the hub forgets the stream at its next look.
  // Takes no lock, since the glue may say so from within a write.
  void stopped() override { stopped_.store(true); }

  [[nodiscard]] const std::string& device() const { return device_; }
  [[nodiscard]] const std::string& view() const { return view_; }  // the events it takes (EventHub::open)
  [[nodiscard]] const std::function<EventHub::Events()>& whole_source() const { return whole_; }

  [[nodiscard]] bool ended() const {
    if (stopped_.load()) return true;
    const std::lock_guard hold{mutex_};
    return ended_ || failed_;
  }

  // Queues an event: merged with what waits, then handed out as the output
  // takes it. `behind` when the stream's keyed events should give way to a
  // whole list (send_whole), `over` when it must be dropped.
  Verdict accept(Item item) {
    const std::lock_guard hold{mutex_};
    if (ended_ || failed_ || stopped_.load()) return Verdict::over;
    const bool keyed = !item.key.empty();
    push(std::move(item));
    hand_out();
    if (keyed && !behind_ && whole_ && past_half()) {
      behind_ = true;
      return Verdict::behind;
    }
    // A stream waiting for its whole list is judged once it has it.
    return behind_ || !over_bound() ? Verdict::kept : Verdict::over;
  }

  // The whole list built as of event `at`: every waiting keyed event up to
  // `at` gives way to it; what came later stays after it.
  Verdict take_whole(std::vector<Item> whole, std::uint64_t at) {
    const std::lock_guard hold{mutex_};
    if (ended_ || failed_ || stopped_.load()) return Verdict::over;
    behind_ = false;
    // An event partly handed out is finished first, whatever comes.
    std::optional<Item> started;
    const std::size_t handed = front_handed_;
    if (handed > 0) {
      started = std::move(queue_.front());
      queue_.pop_front();
      front_handed_ = 0;
    }
    std::deque<Item> later;
    std::erase_if(queue_, [&](Item& waiting) {
      if (waiting.seq > at) {
        later.push_back(std::move(waiting));
        return true;
      }
      if (waiting.key.empty() && !waiting.whole) return false;
      forget(waiting);
      return true;
    });
    for (Item& item : whole) push(std::move(item));
    for (Item& item : later) queue_.push_back(std::move(item));
    if (started) {
      queue_.push_front(std::move(*started));
      front_handed_ = handed;
    }
    hand_out();
    return over_bound() ? Verdict::over : Verdict::kept;
  }

  // No whole list could be built: the stream is judged as it is.
  Verdict no_whole() {
    const std::lock_guard hold{mutex_};
    behind_ = false;
    return ended_ || failed_ || stopped_.load() || over_bound() ? Verdict::over : Verdict::kept;
  }

  // Data waits and nothing has been written for `limit`.
  [[nodiscard]] bool stalled(Clock::time_point now, Clock::duration limit) const {
    const std::lock_guard hold{mutex_};
    if (!output_ || (queue_.empty() && in_flight_messages_ == 0)) return false;
    return now - last_written_ > limit;
  }

  void end() {
    std::shared_ptr<StreamOutput> output;
    {
      const std::lock_guard hold{mutex_};
      ended_ = true;
      queue_.clear();
      front_handed_ = 0;
      queued_bytes_ = 0;
      queued_whole_bytes_ = 0;
      output = std::move(output_);
    }
    if (output) output->close();
  }

  [[nodiscard]] std::size_t unsent_bytes() const {
    const std::lock_guard hold{mutex_};
    return queued_bytes_ + in_flight_bytes_;
  }

 private:
  // The rest runs with mutex_ held.

  // An event partly handed out stays where it is.
  [[nodiscard]] bool started(const Item& waiting) const {
    return front_handed_ > 0 && &waiting == &queue_.front();
  }

  void push(Item item) {
    if (item.whole) {
      std::erase_if(queue_, [this](const Item& waiting) {
        if ((waiting.key.empty() && !waiting.whole) || started(waiting)) return false;
        forget(waiting);
        return true;
      });
    } else if (!item.key.empty()) {
      const auto same = std::find_if(queue_.begin(), queue_.end(), [&](const Item& waiting) {
        return waiting.key == item.key && !started(waiting);
      });
      if (same != queue_.end()) {
        forget(*same);
        queue_.erase(same);
      }
    }
    if (queue_.empty() && in_flight_messages_ == 0) last_written_ = Clock::now();
    queued_bytes_ += item.bytes->size();
    if (item.whole) queued_whole_bytes_ += item.bytes->size();
    queue_.push_back(std::move(item));
  }

  void forget(const Item& item) {
    queued_bytes_ -= item.bytes->size();
    if (item.whole) queued_whole_bytes_ -= item.bytes->size();
  }

  [[nodiscard]] std::size_t messages() const { return queue_.size() + in_flight_messages_; }
  // Whole lists do not count: a stream may always hold the one it is
  // sending and the one that waits.
  [[nodiscard]] std::size_t counted_bytes() const {
    return queued_bytes_ - queued_whole_bytes_ + in_flight_bytes_ - in_flight_whole_bytes_;
  }
  [[nodiscard]] bool past_half() const {
    return messages() > options_.queue_messages / 2 || counted_bytes() > options_.queue_bytes / 2;
  }
  [[nodiscard]] bool over_bound() const {
    return messages() > 1 && (messages() > options_.queue_messages || counted_bytes() > options_.queue_bytes);
  }

  // Hands waiting events to the output while it holds less than its share.
  void hand_out() {
    if (!output_ || ended_ || failed_) return;
    const Subscriber* outer = t_handing;
    t_handing = this;
    while (!queue_.empty() && (in_flight_messages_ == 0 || in_flight_bytes_ < options_.in_flight_bytes)) {
      Item& front = queue_.front();
      const Bytes bytes = front.bytes;
      const bool whole = front.whole;
      const std::size_t offset = front_handed_;
      const std::size_t size = std::min(PIECE_BYTES, bytes->size() - offset);
      front_handed_ += size;
      queued_bytes_ -= size;
      if (whole) queued_whole_bytes_ -= size;
      if (front_handed_ == bytes->size()) {
        queue_.pop_front();
        front_handed_ = 0;
      }
      if (size == 0) continue;
      ++in_flight_messages_;
      in_flight_bytes_ += size;
      if (whole) in_flight_whole_bytes_ += size;
      output_->write(bytes, offset, size, [weak = weak_from_this(), size, whole](bool ok) {
        written(weak, size, whole, ok);
      });
      if (!output_ || failed_) break;
    }
    t_handing = outer;
  }

  // On the I/O thread once the bytes left, or at once when they never will.
  static void written(const std::weak_ptr<Subscriber>& weak, std::size_t size, bool whole, bool ok) {
    const auto self = weak.lock();
    if (!self) return;
    if (t_handing == self.get()) {
      self->record(size, whole, ok);
      return;
    }
    const std::lock_guard hold{self->mutex_};
    self->record(size, whole, ok);
    self->hand_out();
  }

  void record(std::size_t size, bool whole, bool ok) {
    --in_flight_messages_;
    in_flight_bytes_ -= size;
    if (whole) in_flight_whole_bytes_ -= size;
    if (ok) {
      last_written_ = Clock::now();
    } else {
      failed_ = true;
    }
  }

  const EventHubOptions options_;
  const std::string device_;
  const std::string view_;
  const std::function<EventHub::Events()> whole_;
  std::atomic<bool> stopped_{false};

  mutable std::mutex mutex_;
  std::shared_ptr<StreamOutput> output_;
  std::deque<Item> queue_;  // not yet handed to the output, but for front_handed_
  std::size_t front_handed_ = 0;  // bytes of the front event already handed out
  std::size_t queued_bytes_ = 0;
  std::size_t queued_whole_bytes_ = 0;
  std::size_t in_flight_messages_ = 0;  // handed to the output, not yet written
  std::size_t in_flight_bytes_ = 0;
  std::size_t in_flight_whole_bytes_ = 0;
  Clock::time_point last_written_ = Clock::now();
  bool behind_ = false;  // a whole list is being built for it
  bool ended_ = false;
  bool failed_ = false;
};

std::optional<std::vector<Item>> EventHub::Core::since(std::string_view id, const std::string& view) const {
  const auto dash = id.rfind('-');
  if (dash == std::string_view::npos || id.substr(0, dash) != boot) return std::nullopt;
  std::uint64_t n = 0;
  const std::string_view digits = id.substr(dash + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return after(n, view);
}

std::optional<std::vector<Item>> EventHub::Core::after(std::uint64_t n, const std::string& view) const {
  if (n > seq) return std::nullopt;
  if (n == seq) return std::vector<Item>{};
  // The ring must still hold the event right after n.
  if (ring.empty() || ring.front().seq > n + 1) return std::nullopt;
  std::vector<Item> missed;
  for (const Item& kept : ring) {
    if (kept.seq > n && takes(view, kept.name)) missed.push_back(kept);
  }
  return missed;
}

void EventHub::Core::fan_out(const Item& item, std::vector<std::shared_ptr<Subscriber>>& keep,
                             std::vector<std::shared_ptr<Subscriber>>& behind) {
  keep.reserve(streams.size());
  std::erase_if(streams, [&](const std::weak_ptr<Subscriber>& weak) {
    std::shared_ptr<Subscriber> stream = weak.lock();
    if (!stream) return true;
    keep.push_back(stream);
    if (!takes(stream->view(), item.name)) return false;
    switch (stream->accept(item)) {
      case Subscriber::Verdict::kept:
        return false;
      case Subscriber::Verdict::behind:
        behind.push_back(stream);
        return false;
      case Subscriber::Verdict::over:
        break;
    }
    if (!stream->ended()) ++stats.dropped;
    stream->end();
    return true;
  });
}

template <typename Gone>
std::size_t EventHub::Core::end_streams(Gone gone, std::vector<std::shared_ptr<Subscriber>>& keep) {
  std::size_t ended = 0;
  std::erase_if(streams, [&](const std::weak_ptr<Subscriber>& weak) {
    std::shared_ptr<Subscriber> stream = weak.lock();
    if (!stream) return true;
    keep.push_back(stream);
    if (!gone(*stream)) return false;
    stream->end();
    ++ended;
    return true;
  });
  return ended;
}

EventHub::EventHub(EventHubOptions options) : core_(std::make_shared<Core>(options)) {
  heartbeat_ = std::thread([core = core_] {
    const Item beat{share(": heartbeat\n\n"), {}, false, 0};
    auto next_beat = Clock::now() + core->options.heartbeat;
    std::unique_lock hold{core->mutex};
    while (!core->stopping) {
      const auto due = std::min(next_beat, Clock::now() + core->options.check_every);
      if (core->wake.wait_until(hold, due, [&core] { return core->stopping; })) break;
      std::vector<std::shared_ptr<Subscriber>> keep;
      const auto now = Clock::now();
      // A stream that stopped reading is closed, and one whose connection
      // ended forgotten, so that its place is free.
      core->stats.dropped += core->end_streams(
          [&](const Subscriber& stream) {
            return !stream.ended() && stream.stalled(now, core->options.stalled);
          },
          keep);
      core->end_streams([](const Subscriber& stream) { return stream.ended(); }, keep);
      if (now >= next_beat) {
        next_beat = now + core->options.heartbeat;
        Item item = beat;
        item.seq = core->seq;
        std::vector<std::shared_ptr<Subscriber>> behind;  // none: a heartbeat has no key
        core->fan_out(item, keep, behind);
      }
      hold.unlock();
      keep.clear();  // a last reference may go here, outside the lock
      hold.lock();
    }
  });
}

EventHub::~EventHub() {
  std::vector<std::shared_ptr<Subscriber>> keep;
  {
    const std::lock_guard hold{core_->mutex};
    core_->stopping = true;
    core_->end_streams([](const Subscriber&) { return true; }, keep);
  }
  core_->wake.notify_all();
  heartbeat_.join();
}

namespace {

Response stream_reply(std::shared_ptr<EventStream> stream) {
  Response r;
  r.set_header("Content-Type", "text/event-stream; charset=utf-8");
  r.set_header("Cache-Control", "no-cache");
  r.set_header("X-Accel-Buffering", "no");
  r.stream = std::move(stream);
  return r;
}

Response too_many(std::string detail) {
  Response refused = error_reply(503, std::move(detail));
  refused.set_header("Retry-After", "10");
  return refused;
}

}  // namespace

// A resumed stream is served from the ring under the lock: that is quick. A
// whole list may read the whole state file, so it is built outside the
// lock, as of the newest event number then, and the ring's events after
// that number follow it: nothing published meanwhile is lost, and no
// publish waits for the build. Should the ring have moved past that number
// meanwhile, the list is built again; after a few tries, under the lock. A
// stream being opened holds its place against both limits meanwhile.
Response EventHub::open(const std::string* last_event_id, const std::function<Events()>& current,
                        const std::function<Events()>& whole, const std::string& device,
                        const std::string& view) {
  std::vector<std::shared_ptr<Subscriber>> keep;
  const auto begin = [this, &current](std::vector<Item>& first, std::uint64_t at) {
    first.push_back({share("retry: " + std::to_string(core_->options.retry.count()) + "\n\n"), {}, false, at});
    for (const ServerEvent& event : current()) {
      first.push_back({share(encode_server_event(event, {})), {}, false, at});
    }
  };
  const auto listed = [this, &whole](std::uint64_t as_of) {
    // The whole picture as of that id, so a later resume starts there.
    const std::string id = as_of == 0 ? std::string{} : core_->id_of(as_of);
    std::vector<Item> items;
    for (const ServerEvent& event : whole()) {
      items.push_back({share(encode_server_event(event, id)), event.key, event.whole, as_of});
    }
    return items;
  };
  const auto add = [this, &device, &view, &whole](std::vector<Item> first) {
    auto stream = std::make_shared<Subscriber>(core_->options, device, view, whole, std::move(first));
    core_->streams.push_back(stream);
    ++core_->stats.opened;
    return stream;
  };
  std::uint64_t as_of = 0;
  std::uint64_t ended_before = 0;
  {
    const std::lock_guard hold{core_->mutex};
    core_->end_streams([](const Subscriber& s) { return s.ended(); }, keep);
    if (core_->streams.size() + core_->opening >= core_->options.max_streams) {
      ++core_->stats.refused;
      return too_many("Too many open event streams (" + std::to_string(core_->options.max_streams) +
                      "); close a screen, or poll GET /kds/orders");
    }
    if (!device.empty()) {
      const auto of_device = std::count_if(keep.begin(), keep.end(), [&device](const auto& s) {
        return s->device() == device && !s->ended();
      });
      const auto being_opened = core_->opening_of.find(device);
      const std::size_t held = static_cast<std::size_t>(of_device) +
                               (being_opened == core_->opening_of.end() ? 0 : being_opened->second);
      if (held >= core_->options.max_streams_per_device) {
        ++core_->stats.refused;
        return too_many("Too many open event streams on this screen (" +
                        std::to_string(core_->options.max_streams_per_device) +
                        "); close one of its other windows, or poll GET /kds/orders");
      }
    }
    if (last_event_id != nullptr) {
      if (std::optional<std::vector<Item>> missed = core_->since(*last_event_id, view)) {
        ++core_->stats.resumed;
        std::vector<Item> first;
        begin(first, core_->seq);
        first.insert(first.end(), missed->begin(), missed->end());
        return stream_reply(add(std::move(first)));
      }
    }
    ++core_->opening;
    if (!device.empty()) {
      ++core_->opening_of[device];
      ended_before = core_->ended_while_opening[device];
    }
    as_of = core_->seq;
  }
  // Under the hub's lock: its places go once the stream is added, or with this.
  struct Opening {
    EventHub::Core& core;
    const std::string& device;
    bool held = true;
    void release() {
      held = false;
      --core.opening;
      if (device.empty()) return;
      const auto it = core.opening_of.find(device);
      if (it != core.opening_of.end() && --it->second == 0) {
        core.opening_of.erase(it);
        core.ended_while_opening.erase(device);
      }
    }
    ~Opening() {
      if (!held) return;
      const std::lock_guard hold{core.mutex};
      release();
    }
  } opening{*core_, device};
  constexpr int TRIES_OUTSIDE = 3;
  for (int tries = 1;; ++tries) {
    std::vector<Item> list = tries <= TRIES_OUTSIDE ? listed(as_of) : std::vector<Item>{};
    const std::lock_guard hold{core_->mutex};
    if (tries > TRIES_OUTSIDE) {
      as_of = core_->seq;
      list = listed(as_of);
    }
    std::optional<std::vector<Item>> later = core_->after(as_of, view);
    if (!later) {
      as_of = core_->seq;
      continue;
    }
    if (!device.empty() && core_->ended_while_opening[device] != ended_before) {
      opening.release();
      return error_reply(503, "This screen's event streams were ended (it was unpaired) while this one opened");
    }
    std::vector<Item> first;
    begin(first, as_of);
    first.insert(first.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    first.insert(first.end(), later->begin(), later->end());
    opening.release();
    return stream_reply(add(std::move(first)));
  }
}

std::size_t EventHub::close_device(const std::string& device) {
  if (device.empty()) return 0;
  std::vector<std::shared_ptr<Subscriber>> keep;
  const std::lock_guard hold{core_->mutex};
  if (core_->opening_of.contains(device)) ++core_->ended_while_opening[device];
  return core_->end_streams([&device](const Subscriber& s) { return s.device() == device; }, keep);
}

void EventHub::publish(const ServerEvent& event) {
  std::vector<std::shared_ptr<Subscriber>> keep;
  std::vector<std::shared_ptr<Subscriber>> behind;
  {
    const std::lock_guard hold{core_->mutex};
    const std::uint64_t n = ++core_->seq;
    const Item item{share(encode_server_event(event, core_->id_of(n))), event.key, event.whole, n, event.name};
    core_->ring.push_back(item);
    core_->ring_bytes += item.bytes->size();
    while (core_->ring.size() > core_->options.ring_events ||
           (core_->ring.size() > 1 && core_->ring_bytes > core_->options.ring_bytes)) {
      core_->ring_bytes -= core_->ring.front().bytes->size();
      core_->ring.pop_front();
    }
    core_->fan_out(item, keep, behind);
  }
  if (!behind.empty()) send_whole(behind);
}

void EventHub::broadcast(const ServerEvent& event) {
  std::vector<std::shared_ptr<Subscriber>> keep;
  std::vector<std::shared_ptr<Subscriber>> behind;
  const Bytes bytes = share(encode_server_event(event, {}));
  {
    const std::lock_guard hold{core_->mutex};
    core_->fan_out({bytes, event.key, event.whole, core_->seq, event.name}, keep, behind);
  }
  if (!behind.empty()) send_whole(behind);
}

// Built once for all the streams of one view that fell behind, outside the
// hub's lock, as of the newest id then: the events up to it give way to the
// list.
void EventHub::send_whole(std::vector<std::shared_ptr<Subscriber>>& behind) {
  while (!behind.empty()) {
    const std::string view = behind.front()->view();
    const auto others = std::stable_partition(behind.begin(), behind.end(),
                                              [&view](const auto& stream) { return stream->view() == view; });
    std::vector<std::shared_ptr<Subscriber>> of_view(std::make_move_iterator(behind.begin()),
                                                     std::make_move_iterator(others));
    behind.erase(behind.begin(), others);
    send_whole_of_view(of_view);
  }
}

void EventHub::send_whole_of_view(const std::vector<std::shared_ptr<Subscriber>>& behind) {
  std::uint64_t at = 0;
  {
    const std::lock_guard hold{core_->mutex};
    at = core_->seq;
  }
  std::optional<std::vector<Item>> whole;
  try {
    const Events events = behind.front()->whole_source()();
    const std::string id = at == 0 ? std::string{} : core_->id_of(at);
    whole.emplace();
    for (const ServerEvent& event : events) {
      whole->push_back({share(encode_server_event(event, id)), event.key, event.whole, at, event.name});
    }
  } catch (const std::exception& failure) {
    // The streams keep their events; those over their bound go.
    log::warning(std::string{"screens that fell behind get no whole list: "} + failure.what());
    whole.reset();
  }
  std::vector<std::shared_ptr<Subscriber>> keep;
  const std::lock_guard hold{core_->mutex};
  for (const std::shared_ptr<Subscriber>& stream : behind) {
    const auto verdict = whole ? stream->take_whole(*whole, at) : stream->no_whole();
    if (verdict == Subscriber::Verdict::kept) {
      if (whole) ++core_->stats.whole_lists;
      continue;
    }
    if (!stream->ended()) ++core_->stats.dropped;
    const Subscriber* gone = stream.get();
    core_->end_streams([gone](const Subscriber& s) { return &s == gone; }, keep);
  }
}

std::size_t EventHub::stream_count() const {
  const std::lock_guard hold{core_->mutex};
  std::size_t count = 0;
  for (const auto& weak : core_->streams) {
    const auto stream = weak.lock();
    if (stream && !stream->ended()) ++count;
  }
  return count;
}

std::size_t EventHub::view_watchers(const std::string& view) const {
  const std::lock_guard hold{core_->mutex};
  std::size_t count = 0;
  for (const auto& weak : core_->streams) {
    const auto stream = weak.lock();
    if (stream && !stream->ended() && stream->view() == view) ++count;
  }
  return count;
}

std::string EventHub::last_event_id() const {
  const std::lock_guard hold{core_->mutex};
  return core_->seq == 0 ? std::string{} : core_->id_of(core_->seq);
}

EventHub::Stats EventHub::stats() const {
  const std::lock_guard hold{core_->mutex};
  // The stored unsent_bytes stays 0; the sum is made afresh in this copy.
  Stats stats = core_->stats;
  for (const auto& weak : core_->streams) {
    if (const auto stream = weak.lock()) stats.unsent_bytes += stream->unsent_bytes();
  }
  return stats;
}

}  // namespace mirevo::http
