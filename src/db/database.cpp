#include "db/database.h"

#include <libpq-fe.h>

#include <filesystem>
#include <utility>

namespace mirevo::db {
namespace {

[[noreturn]] void refuse(std::string_view why, std::string_view url) {
  throw DatabaseConfigError("DATABASE_URL " + std::string(why) + ": " + redact_url(url));
}

std::string absolute_utf8(std::string_view path) {
  // Through char8_t, so that Windows does not read the path in its ANSI code
  // page. Made absolute now: the working directory at start is what counts.
  const std::u8string u8(path.begin(), path.end());
  std::filesystem::path p(u8);
  if (p.is_relative()) p = std::filesystem::absolute(p);
  const std::u8string out = p.generic_u8string();
  return {out.begin(), out.end()};
}

std::string sqlite_path(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("sqlite").size());
  if (rest.starts_with('+')) rest.remove_prefix(std::min(rest.find(':'), rest.size()));
  if (!rest.starts_with(":///")) refuse("is not of the form sqlite:///PATH", url);
  const std::string_view path = rest.substr(4);
  if (path.empty()) refuse("names no database file", url);
  // Every pooled connection would get a database of its own.
  if (path == ":memory:") refuse("names an in-memory database, which the pool cannot share", url);
  return absolute_utf8(path);
}

// Ports as libpq takes them: a comma-separated list, one per host, each
// empty (the default) or a number. libpq itself checks them only when it
// connects.
bool valid_ports(std::string_view ports) {
  while (true) {
    const std::size_t comma = ports.find(',');
    const std::string_view port = ports.substr(0, comma);
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        (!port.empty() && std::stoi(std::string(port)) > 65535)) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    ports.remove_prefix(comma + 1);
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

// libpq's reason for refusing a URL, without the password: libpq quotes the
// whole URL or the token that it cannot decode, which may be the password.
std::string parse_failure(char* error, const std::string& libpq_url, std::string_view url) {
  std::string reason = error != nullptr ? error : "out of memory";
  PQfreemem(error);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  replace_all(reason, libpq_url, redact_url(libpq_url));
  const std::vector<Value> passwords = url_passwords(url);
  for (const Value& password : passwords) {
    if (!password || password->empty()) continue;
    replace_all(reason, '"' + *password + '"', "\"***\"");
  }
  return scrub_values(std::move(reason), passwords);
}

// libpq parses the URL without connecting, which catches a bad one when the
// engine is made rather than at the first connection.
void check_libpq_url(const std::string& libpq_url, std::string_view url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(libpq_url.c_str(), &error);
  if (options == nullptr) {
    refuse("cannot be parsed (" + parse_failure(error, libpq_url, url) + ")", url);
  }
  bool ports_ok = true;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "port" && o->val != nullptr) ports_ok = valid_ports(o->val);
  }
  PQconninfoFree(options);
  if (!ports_ok) refuse("has an invalid port", url);
}

// Reads need no transaction; anything else is taken as a write.
bool is_select(std::string_view sql) {
  const std::size_t start = sql.find_first_not_of(" \t\r\n(");
  if (start == std::string_view::npos) return false;
  constexpr std::string_view word = "select";
  if (sql.size() - start < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = sql[start + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i]) return false;
  }
  const std::size_t after = start + word.size();
  if (after == sql.size()) return true;
  const char next = sql[after];
  return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
           (next >= '0' && next <= '9') || next == '_');
}

}  // namespace

DatabaseTarget parse_database_url(std::string_view url) {
  // The prefix test is case-sensitive, as the configuration documents it.
  if (url.starts_with("sqlite")) return {Backend::sqlite, sqlite_path(url)};
  const std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view scheme = url.substr(0, scheme_end);
    scheme = scheme.substr(0, scheme.find('+'));
    if (scheme == "postgresql" || scheme == "postgres") {
      std::string libpq_url = std::string(scheme) + std::string(url.substr(scheme_end));
      check_libpq_url(libpq_url, url);
      return {Backend::postgresql, std::move(libpq_url)};
    }
  }
  refuse("names no supported database (sqlite:///PATH or postgresql://...)", url);
}

Database::Database(std::string_view url, PoolOptions options) {
  DatabaseTarget target = parse_database_url(url);
  backend_ = target.backend;
  Pool::Opener open;
  if (backend_ == Backend::sqlite) {
    open = [path = std::move(target.location)] { return open_sqlite(path); };
  } else {
    open = [pg_url = std::move(target.location)] { return open_postgres(pg_url); };
  }
  pool_ = std::make_shared<Pool>(std::move(open), options);
}

Session Database::session() { return Session(pool_, backend_); }

Session::Session(std::shared_ptr<Pool> pool, Backend backend) noexcept
    : pool_(std::move(pool)), backend_(backend) {}

Session::Session(Session&& other) noexcept
    : pool_(std::move(other.pool_)),
      backend_(other.backend_),
      db_(std::move(other.db_)),
      in_transaction_(std::exchange(other.in_transaction_, false)) {}

Session::~Session() {
  try {
    rollback();
  } catch (...) {
    // The connection is already back with the pool, which closed it if the
    // rollback left it unusable.
  }
}

Db& Session::connection() {
  if (!pool_) throw DbError("session used after it was moved from");
  if (!db_) db_ = pool_->acquire();
  return *db_;
}

void Session::begin() {
  if (in_transaction_) return;
  connection().exec(backend_ == Backend::sqlite ? "BEGIN IMMEDIATE" : "BEGIN", {});
  in_transaction_ = true;
}

void Session::begin_for(std::string_view sql) {
  if (!in_transaction_ && !is_select(sql)) begin();
}

void Session::exec(std::string_view sql, const std::vector<Value>& params) {
  begin_for(sql);
  connection().exec(sql, params);
}

Rows Session::query(std::string_view sql, const std::vector<Value>& params) {
  begin_for(sql);
  return connection().query(sql, params);
}

void Session::commit() {
  if (in_transaction_) {
    // PostgreSQL answers COMMIT in a spoiled transaction with a ROLLBACK that
    // reports success; the caller must learn that nothing was stored.
    if (db_->transaction_failed()) {
      throw DbError("cannot commit: a statement of this transaction failed");
    }
    // Still open if COMMIT fails (SQLite busy): the end of the session, or
    // rollback(), then discards it.
    db_->exec("COMMIT", {});
    in_transaction_ = false;
  }
  give_back();
}

void Session::rollback() {
  // SQLite ends a transaction by itself on some errors, and PostgreSQL on a
  // failed COMMIT: an idle connection has nothing left to roll back.
  if (in_transaction_ && !db_->idle()) {
    in_transaction_ = false;
    try {
      db_->exec("ROLLBACK", {});
    } catch (...) {
      give_back();
      throw;
    }
  }
  in_transaction_ = false;
  give_back();
}

void Session::give_back() noexcept {
  if (db_) pool_->release(std::move(db_));
}

}  // namespace mirevo::db

namespace mirevo {

std::unique_ptr<db::Database> make_engine(const std::string& url) {
  return std::make_unique<db::Database>(url);
}

}  // namespace mirevo
