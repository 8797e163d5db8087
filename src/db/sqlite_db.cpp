// The SQLite half. Connections are opened serialized (FULLMUTEX) because the
// pool hands them to whichever worker thread asks next.
//
// Each connection keeps its prepared statements by SQL text: the texts are
// the program's own and few, and parsing one again cost more than running it
// (a listing reads the connection row every time). SQLite's memory
// statistics are turned off: they put every allocation of every connection
// behind one global mutex, which concurrent listings queued on.
//
// Journal mode: WAL. With the rollback journal, writers waiting on one another
// are woken by SQLite's busy handler, which is not fair: under a burst of
// concurrent writes some waited past the 5 s timeout and failed, while WAL
// served the same load without a failure and readers no longer block the
// writer. The price is the kds.db-wal and kds.db-shm files beside kds.db.
#include <filesystem>
#include <sqlite3.h>

#include <climits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/db.h"

namespace mirevo::db {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;
// Far more than the program's distinct statements; past it the cache starts
// afresh rather than growing without bound.
constexpr std::size_t MAX_CACHED_STATEMENTS = 64;

struct StmtCloser {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

bool only_blanks(std::string_view text) {
  return text.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

class SqliteDb final : public Db {
 public:
  explicit SqliteDb(sqlite3* handle) : db_(handle) {}
  ~SqliteDb() override {
    statements_.clear();  // finalized first, so the connection closes at once
    sqlite3_close_v2(db_);
  }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  [[nodiscard]] Backend backend() const noexcept override { return Backend::sqlite; }
  // A local file has no link that can die.
  [[nodiscard]] bool ping() noexcept override { return true; }
  [[nodiscard]] bool idle() const noexcept override { return sqlite3_get_autocommit(db_) != 0; }
  // SQLite undoes only the failed statement and keeps the transaction.
  [[nodiscard]] bool transaction_failed() const noexcept override { return false; }

  [[noreturn]] void fail(const std::vector<Value>& params) const {
    const int code = sqlite3_extended_errcode(db_);
    throw DbError(scrub_values(std::string("SQLite: ") + sqlite3_errmsg(db_), params), {}, code);
  }

 private:
  Stmt prepare(std::string_view sql, const std::vector<Value>& params) const;
  sqlite3_stmt* cached(std::string_view sql, const std::vector<Value>& params);
  void bind(sqlite3_stmt* stmt, const std::vector<Value>& params) const;
  Rows run(std::string_view sql, const std::vector<Value>& params, bool collect) override;

  std::unordered_map<std::string, Stmt> statements_;  // prepared, by SQL text
  sqlite3* db_;
};

// Resets a cached statement on every way out of a run, so it holds no read
// transaction open and no bound value (a token) past its use.
struct Resetter {
  sqlite3_stmt* stmt;
  ~Resetter() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

Stmt SqliteDb::prepare(std::string_view sql, const std::vector<Value>& params) const {
  if (sql.size() > INT_MAX) throw DbError("SQL statement too long");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) fail(params);
  if (!stmt) throw DbError("empty SQL statement");
  // Both halves take one statement at a time; PostgreSQL refuses more.
  const std::size_t used =
      tail == nullptr ? sql.size() : static_cast<std::size_t>(tail - sql.data());
  if (!only_blanks(sql.substr(used))) {
    throw DbError("more than one SQL statement");
  }
  return stmt;
}

sqlite3_stmt* SqliteDb::cached(std::string_view sql, const std::vector<Value>& params) {
  notify_statement_observer(sql);
  const std::string key{sql};
  if (const auto it = statements_.find(key); it != statements_.end()) return it->second.get();
  Stmt stmt = prepare(sql, params);
  if (statements_.size() >= MAX_CACHED_STATEMENTS) statements_.clear();
  return statements_.emplace(key, std::move(stmt)).first->second.get();
}

void SqliteDb::bind(sqlite3_stmt* stmt, const std::vector<Value>& params) const {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size()) {
    throw DbError("statement takes " + std::to_string(expected) + " parameters, " +
                  std::to_string(params.size()) + " given");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (!params[i]) {
      rc = sqlite3_bind_null(stmt, index);
    } else {
      const std::string& text = *params[i];
      if (text.size() > INT_MAX) throw DbError("bound value too long");
      rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) fail(params);
  }
}

Rows SqliteDb::run(std::string_view sql, const std::vector<Value>& params, bool collect) {
  sqlite3_stmt* const stmt = cached(sql, params);
  const Resetter reset{stmt};
  bind(stmt, params);
  Rows rows;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!collect) continue;
    const int columns = sqlite3_column_count(stmt);
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
        row.emplace_back(std::nullopt);
        continue;
      }
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      const int size = sqlite3_column_bytes(stmt, c);
      row.emplace_back(std::string(text == nullptr ? "" : text, static_cast<std::size_t>(size)));
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) fail(params);
  return rows;
}

// journal_mode=WAL is stored in the file, so only the first open switches it.
// A file system without WAL support keeps its mode; that is no failure.
void use_wal(Db& db) {
  const Rows mode = db.query("PRAGMA journal_mode", {});
  if (!mode.empty() && !mode[0].empty() && mode[0][0] == "wal") return;
  (void)db.query("PRAGMA journal_mode=WAL", {});
}

}  // namespace

std::unique_ptr<Db> open_sqlite(const std::string& path) {
  // Only possible before SQLite initializes; later it refuses, harmlessly.
  static std::once_flag no_memory_statistics;
  std::call_once(no_memory_statistics, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* handle = nullptr;
  constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // Owns the handle from here, which SQLite gives even when opening fails.
  auto db = std::make_unique<SqliteDb>(handle);
  if (rc != SQLITE_OK) {
    const char* reason = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    throw DbError("cannot open SQLite database " + path + ": " + reason, {}, rc);
  }
  // The owner's alone whatever the umask, before the journal files are made:
  // SQLite gives them the database file's mode.
  std::error_code ignored;
  if (std::filesystem::is_regular_file(path, ignored)) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, BUSY_TIMEOUT_MS);
  use_wal(*db);
  return db;
}

}  // namespace mirevo::db
