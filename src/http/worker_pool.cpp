#include "http/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace mirevo::http {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {
  // Neither post() nor an idling thread then allocates under the lock.
  idle_.reserve(max_threads_);
  threads_.reserve(max_threads_);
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
  // No post() may come now, so threads_ no longer changes.
  for (auto& t : threads_) t.join();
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
      // under the lock, which costs the others a few tens of microseconds at
      // most max_threads_ times in the pool's life.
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
        self.wake.wait(lock, [&] { return stopping_ || self.job != nullptr; });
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

}  // namespace mirevo::http
