#include "db/pool.h"

#include <string>
#include <utility>

namespace mirevo::db {

Pool::Pool(Opener open, PoolOptions options) : open_(std::move(open)), options_(options) {
  if (options_.max_connections == 0) options_.max_connections = 1;
  // release() must not allocate: it runs on every path out of a session.
  idle_.reserve(options_.max_connections);
}

std::unique_ptr<Db> Pool::acquire() {
  std::unique_ptr<Db> db;
  {
    std::unique_lock lock(mutex_);
    const bool ready = freed_.wait_for(lock, options_.wait, [this] {
      return !idle_.empty() || open_count_ < options_.max_connections;
    });
    if (!ready) {
      throw DbError("no free database connection within " +
                    std::to_string(options_.wait.count()) + " ms");
    }
    if (idle_.empty()) {
      ++open_count_;
    } else {
      db = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (db && db->ping()) return db;
  // A dead connection hands its slot to the replacement.
  db.reset();
  return open_in_reserved_slot();
}

std::unique_ptr<Db> Pool::open_in_reserved_slot() {
  try {
    return open_();
  } catch (...) {
    {
      const std::lock_guard lock(mutex_);
      --open_count_;
    }
    freed_.notify_one();
    throw;
  }
}

void Pool::release(std::unique_ptr<Db> db) noexcept {
  if (!db) return;
  std::unique_ptr<Db> closing;
  const bool keep = db->idle();
  {
    const std::lock_guard lock(mutex_);
    if (keep) {
      idle_.push_back(std::move(db));
    } else {
      --open_count_;
      closing = std::move(db);
    }
  }
  freed_.notify_one();
  // `closing` is closed here, outside the lock.
}

}  // namespace mirevo::db
