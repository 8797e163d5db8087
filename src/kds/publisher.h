// The kitchen's events, sent on to the screens from a thread of their own:
// whoever publishes (the change sequence, once a change is saved; the poll)
// only queues the event and goes on, and the events reach the sink in the
// order they were queued. A bump's reply so never waits for the fan-out to
// the screens, nor for a screen that is opening.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "base/event_sink.h"

namespace mirevo {

class EventPublisher final : public EventSink {
 public:
  // `target` must outlive the publisher.
  explicit EventPublisher(EventSink& target);
  // Sends what is still queued, then stops.
  ~EventPublisher();
  // The same, ahead of the destructor: nothing reaches the target after it
  // returns, and what is queued once it began is dropped. From one thread,
  // the owner's.
  void stop();
  EventPublisher(const EventPublisher&) = delete;
  EventPublisher& operator=(const EventPublisher&) = delete;

  void publish(const FeedEvent& event) override;
  void broadcast(const FeedEvent& event) override;
  [[nodiscard]] std::size_t watchers() const override { return target_.watchers(); }
  [[nodiscard]] std::size_t view_watchers(const std::string& view) const override {
    return target_.view_watchers(view);
  }

 private:
  struct Queued {
    FeedEvent event;
    bool kept;  // publish (an id, kept for resuming) or broadcast
  };
  void queue(Queued queued);
  void serve();

  EventSink& target_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queued_;
  bool stopping_ = false;
  std::thread thread_;  // last: it uses the rest
};

}  // namespace mirevo
