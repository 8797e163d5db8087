#include "http/worker_pool.h"

namespace mirevo::http {

WorkerPool::WorkerPool(std::size_t threads) {
  // Neither post() nor an idling thread then allocates under the lock.
  idle_.reserve(threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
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
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  if (!job) return;  // an idle thread waits for a job that is not empty
  Idle* taker = nullptr;
  {
    std::lock_guard lock{mutex_};
    if (idle_.empty()) {
      jobs_.push_back(std::move(job));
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
