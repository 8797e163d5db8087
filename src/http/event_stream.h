// Replies that stay open and carry Server-Sent Events (text/event-stream),
// without the glue's types: a handler answers with a Response whose `stream`
// is set, and the glue gives that stream an output once the head is sent.
//
// EventHub fans events out to every open stream. Each event is encoded once
// and its bytes shared by all streams. A stream keeps what it has not yet
// sent in a queue of its own and hands the output a little at a time, so
// that what waits can still be merged: a newer event with the same key
// replaces an older one, a whole list replaces every keyed event before it,
// and a stream whose queue passes half its bound gets one fresh whole list
// in place of its keyed events. A stream is dropped, its connection closed
// at once, only when it is really not reading: nothing written for
// `stalled` while data waits, or its queue over the bound after merging.
// Events carry ids "{boot}-{n}", so a screen that reconnects with
// Last-Event-ID gets what it missed from a ring of recent events, or a fresh
// whole picture when the ring no longer reaches back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/event_sink.h"
#include "http/types.h"

namespace mirevo::http {

// The glue's side of an open reply. write() and close() may come from any
// thread; the bytes go out on the connection's I/O thread, in order.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // Sends `size` bytes of `bytes` from `offset`, keeping `bytes` until they
  // are written. `written` tells once whether they left (true) or never
  // will (false): normally later, on the I/O thread, but at once when the
  // output is already closed. It must only record the outcome.
  virtual void write(std::shared_ptr<const std::string> bytes, std::size_t offset, std::size_t size,
                     std::function<void(bool)> written) = 0;
  // Ends the reply at once: the connection is shut down without waiting
  // for what is not yet sent, and nothing more is sent.
  virtual void close() = 0;
};

// The handler's side. The glue calls start() once the head is out, or
// stopped() instead when it cannot send it; stopped() also when the
// connection ends for any reason. After stopped() the output is dead.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual void start(std::shared_ptr<StreamOutput> output) = 0;
  virtual void stopped() = 0;
};

using ServerEvent = FeedEvent;

// "event: {name}\ndata: {data}\n\n", with "id: {id}\n" first when id is not empty.
[[nodiscard]] std::string encode_server_event(const ServerEvent& event, const std::string& id);

struct EventHubOptions {
  std::size_t max_streams = 64;
  // Streams of one device (by its identity; "" is this machine, not limited).
  std::size_t max_streams_per_device = 8;
  // A stream is dropped once it holds more unsent messages or bytes than
  // this after merging; one message always fits, however large, and so do
  // its whole lists (one waiting, one being sent), whose bytes do not count.
  // Past half of it the stream's keyed events give way to a whole list.
  std::size_t queue_messages = 256;
  std::size_t queue_bytes = 4 * 1024 * 1024;
  // What a stream hands its output before the output has written it, in
  // pieces of at most 64 KiB, so that a large event shows its progress.
  std::size_t in_flight_bytes = 256 * 1024;
  // A stream with data waiting that has had nothing written this long is
  // not reading; checked every `check_every`.
  std::chrono::milliseconds stalled{15000};
  std::chrono::milliseconds check_every{1000};
  // Recent events kept for Last-Event-ID, bounded both ways.
  std::size_t ring_events = 512;
  std::size_t ring_bytes = 4 * 1024 * 1024;
  std::chrono::milliseconds heartbeat{15000};
  // Sent first on every stream: how long a browser waits before reconnecting.
  std::chrono::milliseconds retry{3000};
  // Events of these names go only to the streams opened for them by name
  // (open's `view`), which get no other event: a screen of another kind
  // neither needs them nor is shown what it should not.
  std::vector<std::string> views{};
};

class Subscriber;  // one open stream

class EventHub final : public EventSink {
 public:
  using Events = std::vector<ServerEvent>;

  explicit EventHub(EventHubOptions options = {});
  // Stops the heartbeat and closes every stream.
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A new stream's reply: 503 with the reason when max_streams are open, or
  // max_streams_per_device for `device` (a device's identity; "" for this
  // machine). The stream begins with `current()` (state no id covers), then
  // either the events after `last_event_id` when the ring holds all of them,
  // or `whole()` followed by the events published while it was built, so none
  // is lost. `current` runs under the hub's lock and `whole` outside it (a
  // publish never waits for it); neither may call the hub. The stream keeps
  // `whole`: when it falls behind, it is called again, without the hub's
  // lock, on the thread that publishes an event with a key. It may be called
  // after what it reads has gone, and must then throw rather than reach it.
  // With a `view` (one of the options' views) the stream takes only the
  // events of that name, and `whole` is that view's.
  [[nodiscard]] Response open(const std::string* last_event_id, const std::function<Events()>& current,
                              const std::function<Events()>& whole, const std::string& device = {},
                              const std::string& view = {});
  // Ends every stream of `device` at once (an unpaired device); how many.
  // One of its streams being opened meanwhile is refused (503) instead.
  std::size_t close_device(const std::string& device);
  // Gives the event the next id, keeps it in the ring, sends it to every stream.
  void publish(const ServerEvent& event) override;
  // Sends to every stream without an id, kept nowhere: for passing state.
  void broadcast(const ServerEvent& event) override;

  [[nodiscard]] std::size_t stream_count() const;
  [[nodiscard]] std::size_t watchers() const override { return stream_count(); }
  [[nodiscard]] std::size_t view_watchers(const std::string& view) const override;
  // The id of the newest published event, "" before the first.
  [[nodiscard]] std::string last_event_id() const;

  struct Stats {
    std::uint64_t opened = 0;
    std::uint64_t refused = 0;   // 503: too many streams, or too many of one device
    std::uint64_t dropped = 0;   // not reading: stalled, or over their bound after merging
    std::uint64_t resumed = 0;   // served from the ring after Last-Event-ID
    std::uint64_t whole_lists = 0;  // sent to a stream in place of its keyed events
    std::size_t unsent_bytes = 0;  // over all open streams, now
  };
  [[nodiscard]] Stats stats() const;

  struct Core;  // shared with the streams, which may outlive the hub

 private:
  // Sends a fresh whole list to the streams that fell behind.
  void send_whole(std::vector<std::shared_ptr<Subscriber>>& behind);
  void send_whole_of_view(const std::vector<std::shared_ptr<Subscriber>>& behind);

  std::shared_ptr<Core> core_;
  std::thread heartbeat_;  // heartbeats, and the check for streams that stopped reading
};

}  // namespace mirevo::http
