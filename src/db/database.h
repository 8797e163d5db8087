// The database engine (one per process, its pool shared by all worker
// threads) and the unit-of-work session that every operation opens.
//
//   auto session = engine.session();
//   session.begin();                 // read-modify-write: lock first
//   auto rows = session.query("SELECT ... WHERE merchant_id = ?", {id});
//   session.exec("UPDATE ... SET location_id = ? WHERE id = ?", {loc, row_id});
//   session.commit();                // otherwise rolled back when it ends
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/pool.h"

namespace mirevo::db {

// Where a database URL points.
struct DatabaseTarget {
  Backend backend;
  // SQLite: the file's absolute path (UTF-8); PostgreSQL: the URL for libpq,
  // any "+driver" after the scheme removed.
  std::string location;
};

// "sqlite[+driver]:///PATH" (PATH relative to the working directory, or
// absolute as in sqlite:////srv/kds.db and sqlite:///C:/Data/kds.db) or
// "postgresql[+driver]://..." / "postgres://...". Anything else is a
// DatabaseConfigError, whose text shows the URL without its password.
[[nodiscard]] DatabaseTarget parse_database_url(std::string_view url);

class Session;

class Database {
 public:
  // Checks the URL and opens nothing; the first session statement does.
  explicit Database(std::string_view url, PoolOptions options = {});

  [[nodiscard]] Backend backend() const noexcept { return backend_; }
  // A new unit of work; it takes a connection at its first statement.
  [[nodiscard]] Session session();

 private:
  Backend backend_;
  std::shared_ptr<Pool> pool_;  // shared with the sessions, which may outlive us
};

// One unit of work, on one thread. Nothing is committed or written by
// itself: the first writing statement (anything but a SELECT) begins a
// transaction, `commit()` ends it, and a session that ends, or is rolled
// back, with a transaction open discards it. The connection goes back to the
// pool at commit, at rollback and at the end, exceptions included.
// A SELECT outside a transaction runs on its own; one with side effects, or
// one that must lock (FOR UPDATE), wants `begin()` first.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Begins the write transaction now (BEGIN IMMEDIATE on SQLite, BEGIN on
  // PostgreSQL), before the reads of a read-modify-write; a no-op if one is
  // open. On SQLite this takes the write lock, waiting up to 5 s for it.
  void begin();
  void exec(std::string_view sql, const std::vector<Value>& params = {});
  [[nodiscard]] Rows query(std::string_view sql, const std::vector<Value>& params = {});
  // Commits the open transaction, if any.
  void commit();
  void rollback();

  [[nodiscard]] Backend backend() const noexcept { return backend_; }
  [[nodiscard]] bool in_transaction() const noexcept { return in_transaction_; }

 private:
  friend class Database;
  Session(std::shared_ptr<Pool> pool, Backend backend) noexcept;
  Db& connection();
  void begin_for(std::string_view sql);
  void give_back() noexcept;

  std::shared_ptr<Pool> pool_;
  Backend backend_;
  std::unique_ptr<Db> db_;
  bool in_transaction_ = false;
};

}  // namespace mirevo::db

namespace mirevo {

// The process's engine for the configured URL (config gives the default
// SQLite URL when DATABASE_URL is empty). Throws DatabaseConfigError.
[[nodiscard]] std::unique_ptr<db::Database> make_engine(const std::string& url);

// The session factory under the name the other modules know it by.
[[nodiscard]] inline db::Session SessionLocal(db::Database& engine) { return engine.session(); }

}  // namespace mirevo
