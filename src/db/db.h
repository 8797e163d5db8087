// The connection interface shared by the SQLite and PostgreSQL halves.
// Values travel as text in both directions: NULL is std::nullopt, booleans
// are bound as "1"/"0" and read back as "1"/"0" (SQLite) or "t"/"f" (PG).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo::db {

using Value = std::optional<std::string>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

enum class Backend { sqlite, postgresql };

// A failing statement or connection. The text never holds a bound value nor
// the password of the URL; `sqlstate` is PostgreSQL's code when it gave one,
// `sqlite_code` SQLite's extended result code (0 when not from SQLite).
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, std::string sqlstate = {}, int sqlite_code = 0)
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)), sqlite_code_(sqlite_code) {}
  [[nodiscard]] const std::string& sqlstate() const noexcept { return sqlstate_; }
  [[nodiscard]] int sqlite_code() const noexcept { return sqlite_code_; }

 private:
  std::string sqlstate_;
  int sqlite_code_;
};

// A database URL that cannot be parsed or names an unsupported kind of
// database. Thrown when the engine is made; start-up stops on it.
class DatabaseConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One open connection. Used by one thread at a time (the pool leases it);
// statements are single and take `?` placeholders.
class Db {
 public:
  virtual ~Db() = default;
  [[nodiscard]] virtual Backend backend() const noexcept = 0;
  void exec(std::string_view sql, const std::vector<Value>& params) { (void)run(sql, params, false); }
  [[nodiscard]] Rows query(std::string_view sql, const std::vector<Value>& params) {
    return run(sql, params, true);
  }
  // A cheap round trip that tells whether the connection still works.
  [[nodiscard]] virtual bool ping() noexcept = 0;
  // Usable and outside any transaction: fit to go back to the pool.
  [[nodiscard]] virtual bool idle() const noexcept = 0;
  // Inside a transaction that a failed statement has spoiled, which
  // PostgreSQL would end with a ROLLBACK when asked to COMMIT.
  [[nodiscard]] virtual bool transaction_failed() const noexcept = 0;

 private:
  // Runs one statement; its rows when `collect`, none otherwise.
  virtual Rows run(std::string_view sql, const std::vector<Value>& params, bool collect) = 0;
};

[[nodiscard]] std::unique_ptr<Db> open_sqlite(const std::string& path);
// `url` is a postgresql:// or postgres:// URL as libpq takes it.
[[nodiscard]] std::unique_ptr<Db> open_postgres(const std::string& url);

// True for "1", "t", "true"; false for "0", "f", "false". Anything else,
// NULL included, is a DbError: a boolean column never holds it.
[[nodiscard]] bool as_bool(const Value& value);
// The text to bind for a boolean.
[[nodiscard]] Value bool_value(bool value);

// `?` placeholders turned into $1..$n, quoted text and identifiers left
// alone; `count` receives the number of placeholders.
[[nodiscard]] std::string to_dollar_placeholders(std::string_view sql, std::size_t& count);

// The URL with the password (user info or `password=` query item) shown as
// "***", for messages.
[[nodiscard]] std::string redact_url(std::string_view url);
// The passwords that `redact_url` hides, as written and percent-decoded.
[[nodiscard]] std::vector<Value> url_passwords(std::string_view url);

// Replaces every bound value of at least 4 characters found in `message`,
// so a driver text that quotes its input cannot leak a token.
[[nodiscard]] std::string scrub_values(std::string message, const std::vector<Value>& params);

// Sees the text of every statement as its caller wrote it (`?` placeholders),
// before any value is bound, on the thread that runs it; it may be called by
// several threads at once. For audits: with none set, a statement pays one
// atomic load. An empty function removes the observer.
using StatementObserver = std::function<void(std::string_view sql)>;
void set_statement_observer(StatementObserver observer);
// Called by both halves just before they hand a statement to their driver.
void notify_statement_observer(std::string_view sql);

}  // namespace mirevo::db
