// Replies that stay open and carry Server-Sent Events (text/event-stream),
// without the glue's types: a handler answers with a Response whose `stream`
// is set, and the glue gives that stream an output once the head is sent.
//
// EventHub fans events out to every open stream. Each event is encoded once
// and its bytes shared by all streams; a stream keeps only references to what
// it has not yet sent, bounded in count and bytes, and a stream that falls
// behind that bound (a screen that stopped reading) is dropped rather than
// buffered without limit. Events carry ids "{boot}-{n}", so a screen that
// reconnects with Last-Event-ID gets what it missed from a ring of recent
// events, or a fresh whole picture when the ring no longer reaches back.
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
  // `written` tells once whether the bytes left (true) or never will
  // (false): normally later, on the I/O thread, but at once when the output
  // is already closed. It must only record the outcome.
  virtual void write(std::shared_ptr<const std::string> bytes, std::function<void(bool)> written) = 0;
  // Ends the reply; nothing more is sent.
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
  // A stream is dropped once it holds more unsent messages or bytes than
  // this; one message always fits into an empty queue, however large.
  std::size_t queue_messages = 256;
  std::size_t queue_bytes = 4 * 1024 * 1024;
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

class EventHub final : public EventSink {
 public:
  using Events = std::vector<ServerEvent>;

  explicit EventHub(EventHubOptions options = {});
  // Stops the heartbeat and closes every stream.
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A new stream's reply: 503 with the reason when max_streams are open.
  // The stream begins with `current()` (state no id covers), then either the
  // events after `last_event_id` when the ring holds all of them, or
  // `whole()` followed by the events published while it was built, so none
  // is lost. `current` runs under the hub's lock and `whole` outside it (a
  // publish never waits for it); neither may call the hub.
  // With a `view` (one of the options' views) the stream takes only the
  // events of that name.
  [[nodiscard]] Response open(const std::string* last_event_id, const std::function<Events()>& current,
                              const std::function<Events()>& whole, const std::string& view = {});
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
    std::uint64_t refused = 0;   // 503: too many streams
    std::uint64_t dropped = 0;   // fell behind their queue bound
    std::uint64_t resumed = 0;   // served from the ring after Last-Event-ID
    std::size_t unsent_bytes = 0;  // over all open streams, now
  };
  [[nodiscard]] Stats stats() const;

  struct Core;  // shared with the streams, which may outlive the hub

 private:
  std::shared_ptr<Core> core_;
  std::thread heartbeat_;
};

}  // namespace mirevo::http
