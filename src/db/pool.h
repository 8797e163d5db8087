// The connection pool shared by all worker threads: a mutex, a condition
// variable and a stack of idle connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "db/db.h"

namespace mirevo::db {

struct PoolOptions {
  // Open connections at most, leased and idle together.
  std::size_t max_connections = 10;
  // How long a caller waits for a free connection before a DbError.
  std::chrono::milliseconds wait{30000};
};

class Pool {
 public:
  using Opener = std::function<std::unique_ptr<Db>()>;

  Pool(Opener open, PoolOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that answers its ping, or a new one in place of a dead
  // one or when none is idle. Opening happens outside the lock, so a slow
  // server delays only its own caller.
  [[nodiscard]] std::unique_ptr<Db> acquire();
  // Takes a connection back. One that is broken or still inside a
  // transaction is closed instead, and its place freed.
  void release(std::unique_ptr<Db> db) noexcept;

 private:
  [[nodiscard]] std::unique_ptr<Db> open_in_reserved_slot();

  Opener open_;
  PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Db>> idle_;  // guarded by mutex_
  std::size_t open_count_ = 0;             // guarded by mutex_
};

}  // namespace mirevo::db
