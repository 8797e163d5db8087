#include "http/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace mirevo::http {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_limit_(idle_limit) {
  // Neither post() nor an idling thread then allocates under the lock.
  idle_.reserve(max_threads_);
  threads_.reserve(max_threads_);
  retired_.reserve(max_threads_);
}

WorkerPool::~WorkerPool() {
  {
    // Under the lock: a woken thread that sees stopping_ ends, and its Idle
    // with it.
    std::lock_guard lock{mutex_};
    stopping_ = true;
    for (Idle* idle : idle_) idle->wake.notify_one();
    idle_.clear();
  }
  // No post() may come now, and no thread retires once stopping_ is set, so
  // neither list changes any more.
  for (auto& t : threads_) t.join();
  for (auto& t : retired_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  if (!job) return;  // an idle thread waits for a job that is not empty
  Idle* taker = nullptr;
  {
    std::lock_guard lock{mutex_};
    if (idle_.empty()) {
      jobs_.push_back(std::move(job));
      if (threads_.size() == max_threads_) return;
      // A new thread takes the oldest waiting job, so the order holds. Started
      // under the lock, which costs the others a few tens of microseconds,
      // only when the pool grows. A retired thread has let go of the lock for
      // good, so joining it here waits only for its end.
      for (auto& t : retired_) t.join();
      retired_.clear();
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // With threads running the job waits for one of them; with none it
        // would wait for ever, so the caller is told instead.
        if (!threads_.empty()) return;
        jobs_.pop_back();
        throw;
      }
      return;
    }
    taker = idle_.back();
    idle_.pop_back();
    taker->job = std::move(job);
  }
  // Outside the lock, so the woken thread does not wait for it; `taker` lives
  // until its thread ends, which only the destructor brings about.
  taker->wake.notify_one();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock{mutex_};
  return threads_.size();
}

void WorkerPool::work() {
  Idle self;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock{mutex_};
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else {
        if (stopping_) return;
        idle_.push_back(&self);
        const bool woken = self.wake.wait_for(
            lock, idle_limit_, [&] { return stopping_ || self.job != nullptr; });
        if (!woken) {
          retire(self);
          return;
        }
        if (self.job == nullptr) return;  // stopping, and nothing handed over
        job = std::move(self.job);
        self.job = nullptr;
      }
    }
    try {
      job();
    } catch (...) {
    }
  }
}

void WorkerPool::retire(Idle& self) {
  idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
  const auto me = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
    return t.get_id() == std::this_thread::get_id();
  });
  retired_.push_back(std::move(*me));
  threads_.erase(me);
}

}  // namespace mirevo::http
