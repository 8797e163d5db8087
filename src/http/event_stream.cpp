#include "http/event_stream.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "http/replies.h"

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
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, ms, 36).ptr;
  return std::string(buffer, end);
}

// What a stream has handed to its output and not yet seen written; shared
// with the write callbacks, which run on the I/O threads and take no lock.
struct Unsent {
  std::atomic<std::size_t> messages{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> failed{false};
};

}  // namespace

std::string encode_server_event(const ServerEvent& event, const std::string& id) {
  std::string out;
  out.reserve(event.data.size() + event.name.size() + id.size() + 24);
  if (!id.empty()) out.append("id: ").append(id).push_back('\n');
  if (!event.name.empty()) out.append("event: ").append(event.name).push_back('\n');
  std::string_view rest = event.data;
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

class Subscriber;

struct EventHub::Core {
  explicit Core(EventHubOptions o) : options(o), boot(boot_tag()) {}

  const EventHubOptions options;
  const std::string boot;

  mutable std::mutex mutex;
  std::condition_variable wake;  // the heartbeat's sleep
  bool stopping = false;
  std::vector<std::weak_ptr<Subscriber>> streams;
  struct Kept {
    std::uint64_t seq;
    Bytes bytes;
    std::string name;
  };
  std::deque<Kept> ring;
  std::size_t ring_bytes = 0;
  std::uint64_t seq = 0;
  // Streams being opened: counted against max_streams while their whole
  // list is built outside the lock.
  std::size_t opening = 0;
  Stats stats;

  // The events after `id`, when the ring holds every one of them.
  [[nodiscard]] std::optional<std::vector<Bytes>> since(std::string_view id,
                                                        const std::string& view) const;
  // The events after number n for `view`, when the ring holds every one of them.
  [[nodiscard]] std::optional<std::vector<Bytes>> after(std::uint64_t n,
                                                        const std::string& view) const;
  // Whether a stream of `view` takes an event named `name`.
  [[nodiscard]] bool takes(const std::string& view, const std::string& name) const {
    if (!view.empty()) return name == view;
    return std::find(options.views.begin(), options.views.end(), name) == options.views.end();
  }
  // Hands bytes to one stream; false when the stream must go.
  bool deliver(Subscriber& stream, const Bytes& bytes);
  // Sends to every stream, dropping those that fell behind or failed. The
  // streams are collected into `keep` so that none is destroyed under the lock.
  // `name`: the event's; null for what every stream takes (heartbeats).
  void fan_out(const Bytes& bytes, std::vector<std::shared_ptr<Subscriber>>& keep,
               const std::string* name = nullptr);
  void remove(const Subscriber* stream);
  [[nodiscard]] std::string id_of(std::uint64_t n) const { return boot + "-" + std::to_string(n); }
};

class Subscriber final : public EventStream, public std::enable_shared_from_this<Subscriber> {
 public:
  Subscriber(std::weak_ptr<EventHub::Core> core, std::vector<Bytes> first, std::string view)
      : view(std::move(view)), core_(std::move(core)), waiting_(std::move(first)) {
    for (const Bytes& b : waiting_) waiting_bytes_ += b->size();
  }

  void start(std::shared_ptr<StreamOutput> output) override {
    const auto core = core_.lock();
    if (!core) {
      output->close();
      return;
    }
    const std::lock_guard hold{core->mutex};
    if (ended_) {
      output->close();
      return;
    }
    output_ = std::move(output);
    std::vector<Bytes> waiting = std::move(waiting_);
    waiting_bytes_ = 0;
    for (const Bytes& bytes : waiting) send(bytes);
  }

  void stopped() override {
    if (const auto core = core_.lock()) {
      const std::lock_guard hold{core->mutex};
      end();
      core->remove(this);
    }
  }

  // The rest is called with the core's lock held.

  [[nodiscard]] bool ended() const { return ended_ || unsent_->failed.load(); }

  // False when the stream is over its bound and must be dropped.
  bool accept(const Bytes& bytes, const EventHubOptions& options) {
    if (!output_) {
      if (!waiting_.empty() && (waiting_.size() >= options.queue_messages ||
                                waiting_bytes_ + bytes->size() > options.queue_bytes)) {
        return false;
      }
      waiting_.push_back(bytes);
      waiting_bytes_ += bytes->size();
      return true;
    }
    const std::size_t messages = unsent_->messages.load();
    if (messages > 0 && (messages >= options.queue_messages ||
                         unsent_->bytes.load() + bytes->size() > options.queue_bytes)) {
      return false;
    }
    send(bytes);
    return true;
  }

  void end() {
    ended_ = true;
    waiting_.clear();
    if (output_) {
      output_->close();
      output_.reset();
    }
  }

  [[nodiscard]] std::size_t unsent_bytes() const { return waiting_bytes_ + unsent_->bytes.load(); }

  const std::string view;  // the events it takes (EventHub::open)

 private:
  void send(const Bytes& bytes) {
    const std::size_t size = bytes->size();
    unsent_->messages.fetch_add(1);
    unsent_->bytes.fetch_add(size);
    output_->write(bytes, [unsent = unsent_, size](bool ok) {
      unsent->messages.fetch_sub(1);
      unsent->bytes.fetch_sub(size);
      if (!ok) unsent->failed.store(true);
    });
  }

  std::weak_ptr<EventHub::Core> core_;
  // Guarded by the core's lock.
  std::shared_ptr<StreamOutput> output_;
  std::vector<Bytes> waiting_;  // before start()
  std::size_t waiting_bytes_ = 0;
  bool ended_ = false;
  const std::shared_ptr<Unsent> unsent_ = std::make_shared<Unsent>();
};

std::optional<std::vector<Bytes>> EventHub::Core::since(std::string_view id,
                                                        const std::string& view) const {
  const auto dash = id.rfind('-');
  if (dash == std::string_view::npos || id.substr(0, dash) != boot) return std::nullopt;
  std::uint64_t n = 0;
  const std::string_view digits = id.substr(dash + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return after(n, view);
}

std::optional<std::vector<Bytes>> EventHub::Core::after(std::uint64_t n,
                                                        const std::string& view) const {
  if (n > seq) return std::nullopt;
  if (n == seq) return std::vector<Bytes>{};
  // The ring must still hold the event right after n.
  if (ring.empty() || ring.front().seq > n + 1) return std::nullopt;
  std::vector<Bytes> missed;
  for (const Kept& kept : ring) {
    if (kept.seq > n && takes(view, kept.name)) missed.push_back(kept.bytes);
  }
  return missed;
}

bool EventHub::Core::deliver(Subscriber& stream, const Bytes& bytes) {
  if (stream.ended()) return false;
  if (stream.accept(bytes, options)) return true;
  ++stats.dropped;
  return false;
}

void EventHub::Core::fan_out(const Bytes& bytes, std::vector<std::shared_ptr<Subscriber>>& keep,
                             const std::string* name) {
  keep.reserve(streams.size());
  std::erase_if(streams, [&](const std::weak_ptr<Subscriber>& weak) {
    std::shared_ptr<Subscriber> stream = weak.lock();
    if (!stream) return true;
    keep.push_back(stream);
    if (name != nullptr && !takes(stream->view, *name)) return false;
    if (deliver(*stream, bytes)) return false;
    stream->end();
    return true;
  });
}

void EventHub::Core::remove(const Subscriber* stream) {
  std::erase_if(streams, [stream](const std::weak_ptr<Subscriber>& weak) {
    const auto locked = weak.lock();
    return !locked || locked.get() == stream;
  });
}

EventHub::EventHub(EventHubOptions options) : core_(std::make_shared<Core>(options)) {
  heartbeat_ = std::thread([core = core_] {
    const Bytes beat = share(": heartbeat\n\n");
    std::unique_lock hold{core->mutex};
    while (!core->stopping) {
      const auto due = std::chrono::steady_clock::now() + core->options.heartbeat;
      if (core->wake.wait_until(hold, due, [&core] { return core->stopping; })) break;
      std::vector<std::shared_ptr<Subscriber>> keep;
      core->fan_out(beat, keep);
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
    for (const auto& weak : core_->streams) {
      if (auto stream = weak.lock()) {
        stream->end();
        keep.push_back(std::move(stream));
      }
    }
    core_->streams.clear();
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

}  // namespace

// A resumed stream is served from the ring under the lock: that is quick. A
// whole list may read the whole state file, so it is built outside the
// lock, as of the newest event number then, and the ring's events after
// that number follow it: nothing published meanwhile is lost, and no
// publish waits for the build. Should the ring have moved past that number
// meanwhile, the list is built again; after a few tries, under the lock.
Response EventHub::open(const std::string* last_event_id, const std::function<Events()>& current,
                        const std::function<Events()>& whole, const std::string& view) {
  std::vector<std::shared_ptr<Subscriber>> keep;
  const auto begin = [this, &current](std::vector<Bytes>& first) {
    first.push_back(share("retry: " + std::to_string(core_->options.retry.count()) + "\n\n"));
    for (const ServerEvent& event : current()) first.push_back(share(encode_server_event(event, {})));
  };
  const auto listed = [this, &whole](std::uint64_t as_of) {
    const std::string id = as_of == 0 ? std::string{} : core_->id_of(as_of);
    std::vector<Bytes> bytes;
    for (const ServerEvent& event : whole()) bytes.push_back(share(encode_server_event(event, id)));
    return bytes;
  };
  const auto add = [this, &view](std::vector<Bytes> first) {
    auto stream = std::make_shared<Subscriber>(core_, std::move(first), view);
    core_->streams.push_back(stream);
    ++core_->stats.opened;
    return stream;
  };
  std::uint64_t as_of = 0;
  {
    const std::lock_guard hold{core_->mutex};
    std::erase_if(core_->streams, [&keep](const std::weak_ptr<Subscriber>& weak) {
      auto locked = weak.lock();
      if (!locked || locked->ended()) return true;
      keep.push_back(std::move(locked));
      return false;
    });
    if (core_->streams.size() + core_->opening >= core_->options.max_streams) {
      ++core_->stats.refused;
      Response refused = error_reply(
          503, "Too many open event streams (" + std::to_string(core_->options.max_streams) +
                   "); close a screen, or poll GET /kds/orders");
      refused.set_header("Retry-After", "10");
      return refused;
    }
    if (last_event_id != nullptr) {
      if (std::optional<std::vector<Bytes>> missed = core_->since(*last_event_id, view)) {
        ++core_->stats.resumed;
        std::vector<Bytes> first;
        begin(first);
        first.insert(first.end(), missed->begin(), missed->end());
        return stream_reply(add(std::move(first)));
      }
    }
    ++core_->opening;
    as_of = core_->seq;
  }
  // Its place is the stream's once it is added, under the same hold.
  struct Opening {
    EventHub::Core& core;
    bool added = false;
    ~Opening() {
      if (added) return;
      const std::lock_guard hold{core.mutex};
      --core.opening;
    }
  } opening{*core_};
  constexpr int TRIES_OUTSIDE = 3;
  for (int tries = 1;; ++tries) {
    std::vector<Bytes> list = tries <= TRIES_OUTSIDE ? listed(as_of) : std::vector<Bytes>{};
    const std::lock_guard hold{core_->mutex};
    if (tries > TRIES_OUTSIDE) {
      as_of = core_->seq;
      list = listed(as_of);
    }
    std::optional<std::vector<Bytes>> later = core_->after(as_of, view);
    if (!later) {
      as_of = core_->seq;
      continue;
    }
    std::vector<Bytes> first;
    begin(first);
    first.insert(first.end(), list.begin(), list.end());
    first.insert(first.end(), later->begin(), later->end());
    --core_->opening;
    opening.added = true;
    return stream_reply(add(std::move(first)));
  }
}

void EventHub::publish(const ServerEvent& event) {
  std::vector<std::shared_ptr<Subscriber>> keep;
  const std::lock_guard hold{core_->mutex};
  const std::uint64_t n = ++core_->seq;
  const Bytes bytes = share(encode_server_event(event, core_->id_of(n)));
  core_->ring.push_back({n, bytes, event.name});
  core_->ring_bytes += bytes->size();
  while (core_->ring.size() > core_->options.ring_events ||
         (core_->ring.size() > 1 && core_->ring_bytes > core_->options.ring_bytes)) {
    core_->ring_bytes -= core_->ring.front().bytes->size();
    core_->ring.pop_front();
  }
  core_->fan_out(bytes, keep, &event.name);
}

void EventHub::broadcast(const ServerEvent& event) {
  std::vector<std::shared_ptr<Subscriber>> keep;
  const Bytes bytes = share(encode_server_event(event, {}));
  const std::lock_guard hold{core_->mutex};
  core_->fan_out(bytes, keep, &event.name);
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
    if (stream && !stream->ended() && stream->view == view) ++count;
  }
  return count;
}

std::string EventHub::last_event_id() const {
  const std::lock_guard hold{core_->mutex};
  return core_->seq == 0 ? std::string{} : core_->id_of(core_->seq);
}

EventHub::Stats EventHub::stats() const {
  const std::lock_guard hold{core_->mutex};
  Stats stats = core_->stats;
  for (const auto& weak : core_->streams) {
    if (const auto stream = weak.lock()) stats.unsent_bytes += stream->unsent_bytes();
  }
  return stats;
}

}  // namespace mirevo::http
