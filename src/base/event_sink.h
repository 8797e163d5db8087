// Where the kitchen's live feed sends its events: one event stream hub, seen
// from the kitchen without its transport. `publish` gives the event an id
// and keeps it for screens that reconnect; `broadcast` passes state without
// an id; `watchers` is how many screens are open.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mirevo {

struct FeedEvent {
  std::string name;  // the "event:" field
  std::string data;  // normally one line of JSON; a line break starts another "data:" line
};

using FeedEvents = std::vector<FeedEvent>;

class EventSink {
 public:
  virtual void publish(const FeedEvent& event) = 0;
  virtual void broadcast(const FeedEvent& event) = 0;
  [[nodiscard]] virtual std::size_t watchers() const = 0;

 protected:
  ~EventSink() = default;
};

}  // namespace mirevo
