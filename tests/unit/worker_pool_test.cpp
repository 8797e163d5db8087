#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace mirevo::http {
namespace {

using namespace std::chrono_literals;

// More jobs than threads, some throwing: each runs once, and those still
// queued when the pool is destroyed run before it is gone.
TEST(WorkerPoolTest, EveryJobRunsOnceAlsoWhenQueuedOrThrowing) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool{3};
    for (int i = 0; i < 60; ++i) {
      pool.post([&ran, i] {
        std::this_thread::sleep_for(1ms);
        ++ran;
        if (i % 7 == 0) throw std::runtime_error("a failing handler");
      });
    }
  }
  EXPECT_EQ(ran.load(), 60);
}

// A pool starts no thread, and starts one for each job that finds none
// idle, up to its cap; the jobs beyond it wait for a thread and run too.
TEST(WorkerPoolTest, ThreadsStartAsJobsWaitUpToTheCap) {
  struct Case {
    std::size_t cap;
    int jobs;  // posted at once, each held until all are posted
    std::size_t threads;
  };
  const Case cases[] = {
      {4, 0, 0}, {4, 1, 1}, {4, 3, 3}, {4, 4, 4}, {4, 9, 4}, {1, 3, 1}, {0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << ", " << c.jobs << " jobs");
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    {
      WorkerPool pool{c.cap};
      for (int i = 0; i < c.jobs; ++i) {
        pool.post([&ran, released] {
          released.wait();
          ++ran;
        });
      }
      // No job has ended, so no thread was idle at any post.
      EXPECT_EQ(pool.threads(), c.threads);
      release.set_value();
    }
    EXPECT_EQ(ran.load(), c.jobs);
  }
}

// A thread idle for the limit ends, so a pool that grew for a burst shrinks
// back; the next jobs start threads again.
TEST(WorkerPoolTest, IdleThreadsEndAfterTheIdleLimitAndStartAgainOnDemand) {
  WorkerPool pool{4, 50ms};
  const auto burst = [&pool] {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) {
      pool.post([&ran, released] {
        released.wait();
        ++ran;
      });
    }
    EXPECT_EQ(pool.threads(), 4u);
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pool.threads() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(pool.threads(), 0u) << "idle threads did not end";
  };
  burst();
  burst();
}

// One job at a time keeps landing on the same thread, whose caches are warm,
// rather than going round all of them or starting new ones.
TEST(WorkerPoolTest, JobsOneAtATimeRunOnTheThreadThatWentIdleLast) {
  WorkerPool pool{8};
  for (int i = 0; i < 8; ++i) pool.post([] { std::this_thread::sleep_for(20ms); });
  std::this_thread::sleep_for(100ms);  // all eight threads are waiting
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> ran_on;
    pool.post([&ran_on] { ran_on.set_value(std::this_thread::get_id()); });
    threads.insert(ran_on.get_future().get());
    // The thread sets the value before it goes idle again; on a loaded
    // machine it may not be back yet and the job goes to the next in line.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(threads.size(), 2u);
  EXPECT_EQ(pool.threads(), 8u);
}

// Jobs that wait for one another need as many threads as jobs: none may be
// left waiting in the queue while a thread is idle.
TEST(WorkerPoolTest, AsManyJobsAsThreadsAllRunAtOnce) {
  constexpr int THREADS = 6;
  std::mutex mutex;
  std::condition_variable all_in;
  int started = 0;
  std::atomic<int> finished{0};
  {
    WorkerPool pool{THREADS};
    for (int i = 0; i < THREADS; ++i) {
      pool.post([&] {
        std::unique_lock lock{mutex};
        ++started;
        all_in.notify_all();
        if (all_in.wait_for(lock, 5s, [&] { return started == THREADS; })) ++finished;
      });
    }
  }  // the pool's end waits for every job
  EXPECT_EQ(finished.load(), THREADS);
}

// An empty job handed to the only thread would leave it waiting for ever.
TEST(WorkerPoolTest, AnEmptyJobLeavesNoThreadWaiting) {
  WorkerPool pool{1};
  pool.post([] {});
  std::this_thread::sleep_for(20ms);  // the thread is waiting
  pool.post({});
  std::promise<void> ran;
  pool.post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace mirevo::http
