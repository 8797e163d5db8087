// Where the kitchen's live feed sends its events: one event stream hub, seen
// from the kitchen without its transport. `publish` gives the event an id
// and keeps it for screens that reconnect; `broadcast` passes state without
// an id; `watchers` is how many screens are open, `view_watchers` how many
// of them take only the events of one name.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace mirevo {

struct FeedEvent {
  FeedEvent() = default;
  FeedEvent(std::string event_name, std::string event_data, std::string merge_key = {},
            bool is_whole = false)
      : name(std::move(event_name)),
        data(std::move(event_data)),
        key(std::move(merge_key)),
        whole(is_whole) {}

  std::string name;  // the "event:" field
  std::string data;  // normally one line of JSON; a line break starts another "data:" line
  // What a screen that is behind may skip: an event still waiting for it is
  // dropped when a newer one with the same key comes (the newest says it
  // all), and every waiting event with a key when a whole list comes.
  // Empty: always sent.
  std::string key;
  bool whole = false;  // a whole list: says all that the keyed events before it said
};

using FeedEvents = std::vector<FeedEvent>;

class EventSink {
 public:
  virtual void publish(const FeedEvent& event) = 0;
  virtual void broadcast(const FeedEvent& event) = 0;
  [[nodiscard]] virtual std::size_t watchers() const = 0;
  // The screens open on a view of their own (the events named `view` alone).
  [[nodiscard]] virtual std::size_t view_watchers(const std::string& view) const = 0;

 protected:
  ~EventSink() = default;
};

}  // namespace mirevo
