/*
 * Queues events under mutex_ and has one thread pass them to the target in turn. publish and
 * broadcast differ only in the flag that serve reads to pick the matching call. stop sets the
 * stopping flag, wakes the thread and waits until it has emptied the queue.
 */
#include "kds/publisher.h"

#include <exception>
#include <utility>

#include "base/failure.h"
#include "log/log.h"

namespace mirevo {

EventPublisher::EventPublisher(EventSink& target) : target_(target), thread_([this] { serve(); }) {}

EventPublisher::~EventPublisher() { stop(); }

void EventPublisher::stop() {
  {
    const std::lock_guard hold{mutex_};
    stopping_ = true;
  }
  wake_.notify_one();
  // The destructor calls this again after an explicit stop and finds nothing left to join.
  if (thread_.joinable()) thread_.join();
}

void EventPublisher::publish(const FeedEvent& event) { queue({event, true}); }

void EventPublisher::broadcast(const FeedEvent& event) { queue({event, false}); }

void EventPublisher::queue(Queued queued) {
  {
    const std::lock_guard hold{mutex_};
    if (stopping_) return;  // stopping: what is queued now would outlive its target
    queued_.push_back(std::move(queued));
  }
  wake_.notify_one();
}

void EventPublisher::serve() {
  std::unique_lock hold{mutex_};
  while (true) {
    wake_.wait(hold, [this] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, and all sent
    std::deque<Queued> batch;
    batch.swap(queued_);
    hold.unlock();
    for (const Queued& q : batch) {
      // Caught per event: one that fails neither drops the rest of the batch nor ends the thread.
      try {
        if (q.kept) {
          target_.publish(q.event);
        } else {
          target_.broadcast(q.event);
        }
      } catch (...) {
        log::error(describe_failure(std::current_exception(),
                                    "a " + q.event.name + " event could not be sent to the screens"));
      }
    }
    hold.lock();
  }
}

}  // namespace mirevo
