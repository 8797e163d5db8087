// Threads for the handlers that may block (files, database, Square), so the
// I/O threads stay free for /health and the front end.
//
// The pool starts with no thread and starts one only when a job finds none
// idle, up to its cap; beyond it jobs wait in order. A thread left idle for
// the idle limit ends. An idle service then keeps no thread of it, and a
// burst of slow calls gets as many as it needs for as long as it lasts.
//
// A job goes to the thread that went idle last. With the usual handful of
// jobs at a time the same few threads then do all the work, with their
// caches, stacks and allocator caches warm, where handing jobs round all 32
// ran each on a cold one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mirevo::http {

class WorkerPool {
 public:
  // Long enough that the threads of a kitchen's steady work never end.
  static constexpr std::chrono::milliseconds IDLE_LIMIT{60'000};

  // At most `max_threads` threads (at least one).
  explicit WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_limit = IDLE_LIMIT);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Jobs must not throw; the pool swallows what escapes so a thread never dies.
  // Throws std::system_error when the job would need a first thread and
  // none can be started; the job is then not run.
  void post(std::function<void()> job);

  // How many threads there are now (tests).
  [[nodiscard]] std::size_t threads() const;

 private:
  // A thread waiting for work; lives as long as its thread.
  struct Idle {
    std::condition_variable wake;
    std::function<void()> job;  // handed over by post(), guarded by mutex_
  };

  void work();
  // Under the lock: the calling thread, idle for the limit, leaves the pool.
  void retire(Idle& self);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;  // waiting for a thread
  std::vector<Idle*> idle_;                 // the last to go idle at the back
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  // Threads that have retired, joined when the next one starts or at the end.
  std::vector<std::thread> retired_;
};

}  // namespace mirevo::http
