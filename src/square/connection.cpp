/*
 * Keeps the Square connections in one table that works on SQLite and PostgreSQL alike. Writes pass
 * tokens through platform::protect and times through to_db_timestamp; the finders share find_one,
 * and from_row turns each row back with platform::unprotect and parse_db_timestamp. Every method
 * works in the session it is handed and leaves the commit to the caller; only
 * create_square_connections_table opens and commits its own. No constraint limits the table to one
 * active row, so a caller must run deactivate_all and then the activating insert or reactivate in
 * one transaction, under the lock they take.
 */
#include "square/connection.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>

#include "config/data_files.h"
#include "log/log.h"
#include "platform/platform.h"

namespace mirevo {
namespace {

using std::chrono::system_clock;

// One column in both dialects; create_table_sql picks the type for the backend and adds NOT NULL
// unless nullable is set.
struct ColumnSpec {
  std::string_view name;
  std::string_view sqlite_type;
  std::string_view pg_type;
  bool nullable;
};

// Table order. No defaults: the service supplies every value on insert.
constexpr std::array<ColumnSpec, 11> COLUMNS{{
    {"id", "INTEGER", "SERIAL", false},
    {"merchant_id", "VARCHAR(100)", "VARCHAR(100)", false},
    {"access_token", "TEXT", "TEXT", false},
    {"refresh_token", "TEXT", "TEXT", false},
    {"token_expires_at", "DATETIME", "TIMESTAMP WITH TIME ZONE", true},
    {"location_id", "VARCHAR(100)", "VARCHAR(100)", true},
    {"location_name", "VARCHAR(200)", "VARCHAR(200)", true},
    {"environment", "VARCHAR(20)", "VARCHAR(20)", false},
    {"is_active", "BOOLEAN", "BOOLEAN", false},
    {"created_at", "DATETIME", "TIMESTAMP WITH TIME ZONE", false},
    {"updated_at", "DATETIME", "TIMESTAMP WITH TIME ZONE", false},
}};

// The unique index allows one row per merchant, so inserting a known merchant fails and a
// returning one has to go through reactivate. The index on is_active is not unique and only speeds
// up the lookup.
constexpr std::array<std::string_view, 3> INDEXES{{
    "CREATE UNIQUE INDEX IF NOT EXISTS ix_square_connections_merchant_id "
    "ON square_connections (merchant_id)",
    "CREATE INDEX IF NOT EXISTS ix_square_connections_location_id "
    "ON square_connections (location_id)",
    "CREATE INDEX IF NOT EXISTS ix_square_connections_is_active "
    "ON square_connections (is_active)",
}};

// On SQLite, an INTEGER PRIMARY KEY is the row number, so a new row gets one
// more than the largest present.
std::string create_table_sql(db::Backend backend) {
  std::string sql = "CREATE TABLE IF NOT EXISTS square_connections (";
  for (const ColumnSpec& column : COLUMNS) {
    sql += "\n  ";
    sql += column.name;
    sql += ' ';
    sql += backend == db::Backend::sqlite ? column.sqlite_type : column.pg_type;
    if (!column.nullable) sql += " NOT NULL";
    // Even the last column gets a comma, because the PRIMARY KEY clause always follows it.
    sql += ',';
  }
  sql += "\n  PRIMARY KEY (id)\n)";
  return sql;
}

// Whether the name resolves to a table where the statements will look for it
// (PostgreSQL: along the search path).
bool table_exists(db::Session& session) {
  // to_regclass gives NULL for an unknown name instead of raising an error, hence the IS NOT NULL
  // test.
  const std::string_view sql =
      session.backend() == db::Backend::sqlite
          ? "SELECT count(*) > 0 FROM sqlite_master WHERE type = 'table' AND name = ?"
          : "SELECT to_regclass(?) IS NOT NULL";
  const db::Rows rows = session.query(sql, {std::string(SQUARE_CONNECTIONS_TABLE)});
  return !rows.empty() && !rows[0].empty() && db::as_bool(rows[0][0]);
}

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // The subtraction cannot wrap: pos moves only past characters already seen, so it never exceeds
  // the size. On failure pos stays where it was.
  if (text.size() - pos < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Moves pos only on a match, so a caller can try one separator after another at the same place.
bool take(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

// ".f{1,6}" as microseconds; no fraction is 0, a bad one is nullopt.
std::optional<int> fraction(std::string_view text, std::size_t& pos) {
  if (!take(text, pos, '.')) return 0;
  int micros = 0;
  std::size_t count = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // A seventh digit is refused rather than rounded, as microseconds cannot hold it.
    if (++count > 6) return std::nullopt;
    micros = micros * 10 + (text[pos++] - '0');
  }
  if (count == 0) return std::nullopt;
  // Scales a short fraction up to six digits: ".5" is read as 5 with count 1, and five
  // multiplications by ten make it 500000.
  for (; count < 6; ++count) micros *= 10;
  return micros;
}

// The offset east of UTC in minutes: none or "Z" is 0, else "+HH[:MM]".
std::optional<int> offset_minutes(std::string_view text, std::size_t& pos) {
  // Text that ends here counts as UTC, which is how to_db_timestamp writes for SQLite. The test
  // also keeps the read of text[pos] below within bounds.
  if (pos == text.size()) return 0;
  if (take(text, pos, 'Z')) return 0;
  const char sign = text[pos];
  if (sign != '+' && sign != '-') return std::nullopt;
  ++pos;
  const auto hours = digits(text, pos, 2);
  if (!hours || *hours > 23) return std::nullopt;
  int minutes = 0;
  // "+05:30" gives 330 and "-03" gives -180. In "+0530" there is no colon, so "30" stays unread
  // and parse_db_timestamp refuses the text for its leftover characters.
  if (take(text, pos, ':')) {
    const auto mm = digits(text, pos, 2);
    if (!mm || *mm > 59) return std::nullopt;
    minutes = *mm;
  }
  const int total = *hours * 60 + minutes;
  return sign == '+' ? total : -total;
}

// The condition is pasted into the SQL as it stands, so it must be fixed text with a ? for each
// value. The column list is the one insert returns too, which lets from_row read both results.
std::string select_where(std::string_view where) {
  std::string sql = "SELECT ";
  sql += SQUARE_CONNECTION_COLUMNS;
  sql += " FROM square_connections WHERE ";
  sql += where;
  return sql;
}

// Serialises every session that changes which row is active, from here to
// its commit. SQLite's BEGIN IMMEDIATE already holds the database's write
// lock; PostgreSQL's row locks alone would let a second session deactivate
// the rows it saw and miss the one the first session was activating.
void lock_for_activation(db::Session& session) {
  // The transaction has to be open first: PostgreSQL accepts LOCK TABLE only inside one, and holds
  // the lock until it ends.
  session.begin();
  if (session.backend() == db::Backend::postgresql) {
    // This mode conflicts with itself and with other sessions' inserts and updates, but lets plain
    // reads go on.
    session.exec("LOCK TABLE square_connections IN SHARE ROW EXCLUSIVE MODE");
  }
}

// A row shorter than expected raises DbError instead of being read past its end.
const db::Value& cell(const db::Row& row, SquareColumn column) {
  const std::size_t index = column_index(column);
  if (index >= row.size()) throw db::DbError("square_connections row has too few columns");
  return row[index];
}

std::string text_or_empty(const db::Value& value) { return value.value_or(std::string{}); }

// The whole text must be a number that fits 64 bits: "12x" stops at the x and throws, and so does
// NULL, which arrives here as empty text.
std::int64_t row_id(const db::Value& value) {
  std::int64_t id = 0;
  const std::string text = text_or_empty(value);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    throw db::DbError("square_connections holds an id that is not a whole number");
  }
  return id;
}

// For the columns that must hold a time: NULL and unreadable text both throw. The token expiry
// does not go through here, since it may be absent.
system_clock::time_point required_timestamp(const db::Value& value) {
  const auto instant = value ? parse_db_timestamp(*value) : std::nullopt;
  if (!instant) throw db::DbError("square_connections holds an unreadable timestamp");
  return *instant;
}

db::Value id_value(std::int64_t id) { return std::to_string(id); }

}  // namespace

// The key path is built from the member data_dir_, because the parameter has been moved from by
// then; data_dir_ must therefore stay declared before key_file_.
SquareConnections::SquareConnections(std::filesystem::path data_dir, Clock clock)
    : data_dir_(std::move(data_dir)),
      key_file_(data_dir_ / config::TOKEN_KEY_FILE),
      clock_(std::move(clock)) {}

// The query has no ORDER BY, so the result is definite only while at most one row is active.
std::optional<SquareConnection> SquareConnections::find_active(db::Session& session) const {
  return find_one(session, "is_active = ? LIMIT 1", {db::bool_value(true)});
}

std::optional<SquareConnection> SquareConnections::find_by_merchant(
    db::Session& session, const std::string& merchant_id) const {
  return find_one(session, "merchant_id = ?", {merchant_id});
}

std::optional<SquareConnection> SquareConnections::find_by_id(db::Session& session,
                                                              std::int64_t id) const {
  return find_one(session, "id = ?", {id_value(id)});
}

// The lock lasts until the caller commits, so the row to be activated should be written in this
// same transaction. Unlike mark_inactive, this leaves updated_at as it was.
void SquareConnections::deactivate_all(db::Session& session) const {
  lock_for_activation(session);
  session.exec("UPDATE square_connections SET is_active = ?", {db::bool_value(false)});
}

// A new row starts without a location; set_location fills it in later. When the values are active,
// the other rows are not switched off here, so deactivate_all has to come first.
SquareConnection SquareConnections::insert(db::Session& session,
                                           const NewSquareConnection& values) const {
  if (values.is_active) lock_for_activation(session);
  const db::Backend backend = session.backend();
  // The clock is read once, so created_at and updated_at are equal in a new row.
  const std::string now = to_db_timestamp(backend, clock_());
  std::string sql =
      "INSERT INTO square_connections (merchant_id, access_token, refresh_token, "
      "token_expires_at, location_id, location_name, environment, is_active, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, NULL, NULL, ?, ?, ?, ?) RETURNING ";
  sql += SQUARE_CONNECTION_COLUMNS;
  const db::Rows rows =
      session.query(sql, {values.merchant_id, platform::protect(values.access_token.view(), key_file_),
                          platform::protect(values.refresh_token.view(), key_file_),
                          to_db_timestamp_or_null(backend, values.token_expires_at),
                          values.environment, db::bool_value(values.is_active), now, now});
  if (rows.size() != 1) throw db::DbError("the insert into square_connections returned no row");
  return from_row(rows.front());
}

// Both tokens and the expiry change in one statement, so a reader never sees a new token beside an
// old one. No expiry writes NULL over the previous value. Whether a row had this id is not
// reported.
void SquareConnections::replace_tokens(db::Session& session, std::int64_t id,
                                       const text::Secret& access_token,
                                       const text::Secret& refresh_token,
                                       const std::optional<TimePoint>& token_expires_at) const {
  const db::Backend backend = session.backend();
  session.exec(
      "UPDATE square_connections SET access_token = ?, refresh_token = ?, "
      "token_expires_at = ?, updated_at = ? WHERE id = ?",
      {platform::protect(access_token.view(), key_file_),
       platform::protect(refresh_token.view(), key_file_),
       to_db_timestamp_or_null(backend, token_expires_at), to_db_timestamp(backend, clock_()),
       id_value(id)});
}

// An absent value is stored as NULL, so passing none for both clears the chosen location.
void SquareConnections::set_location(db::Session& session, std::int64_t id,
                                     const std::optional<std::string>& location_id,
                                     const std::optional<std::string>& location_name) const {
  session.exec(
      "UPDATE square_connections SET location_id = ?, location_name = ?, updated_at = ? "
      "WHERE id = ?",
      {location_id, location_name, to_db_timestamp(session.backend(), clock_()), id_value(id)});
}

// Switches on this row alone and keeps its tokens and location. Call deactivate_all before it, not
// after, or this row is switched off again with the rest.
void SquareConnections::reactivate(db::Session& session, std::int64_t id,
                                   const std::string& environment) const {
  lock_for_activation(session);
  session.exec(
      "UPDATE square_connections SET environment = ?, is_active = ?, updated_at = ? WHERE id = ?",
      {environment, db::bool_value(true), to_db_timestamp(session.backend(), clock_()),
       id_value(id)});
}

// Takes no activation lock, as switching a row off can never leave two active.
void SquareConnections::mark_inactive(db::Session& session, std::int64_t id) const {
  session.exec("UPDATE square_connections SET is_active = ?, updated_at = ? WHERE id = ?",
               {db::bool_value(false), to_db_timestamp(session.backend(), clock_()), id_value(id)});
}

std::optional<SquareConnection> SquareConnections::find_one(
    db::Session& session, std::string_view where, const std::vector<db::Value>& params) const {
  const db::Rows rows = session.query(select_where(where), params);
  if (rows.empty()) return std::nullopt;
  return from_row(rows.front());
}

// Gives none when the key is usable. Otherwise the log gets the problem with its full path, while
// the caller gets it with the data directory cut out.
std::optional<std::string> SquareConnections::token_key_problem() const {
  std::optional<std::string> problem = platform::protection_key_problem(key_file_);
  if (!problem) return std::nullopt;
  {
    const std::lock_guard hold{logged_->mutex};
    // Only a text different from the last one logged is written, so reading many rows with the
    // same bad key does not fill the log.
    if (logged_->text != *problem) {
      logged_->text = *problem;
      log::error(*problem + " The stored Square tokens cannot be used until it is fixed.");
    }
  }
  const std::string full = platform::path_to_utf8(data_dir_);
  // An empty directory must be excluded, because searching for empty text matches at position 0
  // and a leading separator would then be erased.
  if (const auto at = problem->find(full); at != std::string::npos && !full.empty()) {
    std::size_t end = at + full.size();
    // Takes the separator along with the directory: with "/srv/app", "/srv/app/k" becomes "k"
    // rather than "/k".
    if (end < problem->size() && (problem->at(end) == '/' || problem->at(end) == '\\')) ++end;
    problem->erase(at, end - at);
  }
  return problem;
}

SquareConnection SquareConnections::from_row(const db::Row& row) const {
  using C = SquareColumn;
  // A token that cannot be unprotected becomes an empty Secret instead of an exception, so the
  // connection still loads with its merchant and location. Empty stored text is not reported as a
  // key problem.
  const auto token = [&](C column) {
    const std::string stored = text_or_empty(cell(row, column));
    std::optional<std::string> plain = platform::unprotect(stored, key_file_);
    if (!plain && !stored.empty()) (void)token_key_problem();  // logs why, once
    return plain ? text::Secret{std::move(*plain)} : text::Secret{};
  };
  const db::Value& expires = cell(row, C::token_expires_at);
  SquareConnection c;
  c.id = row_id(cell(row, C::id));
  c.merchant_id = text_or_empty(cell(row, C::merchant_id));
  c.access_token = token(C::access_token);
  c.refresh_token = token(C::refresh_token);
  // NULL and unreadable text both end as no expiry.
  c.token_expires_at = expires ? parse_db_timestamp(*expires) : std::nullopt;
  c.location_id = cell(row, C::location_id);
  c.location_name = cell(row, C::location_name);
  c.environment = text_or_empty(cell(row, C::environment));
  c.is_active = db::as_bool(cell(row, C::is_active));
  c.created_at = required_timestamp(cell(row, C::created_at));
  c.updated_at = required_timestamp(cell(row, C::updated_at));
  return c;
}

// The check, the table and its indexes share one transaction, so they appear together. An existing
// table is left untouched: a later change to COLUMNS or INDEXES does not reach it.
void create_square_connections_table(db::Database& engine) {
  db::Session session = engine.session();
  session.begin();
  if (!table_exists(session)) {
    session.exec(create_table_sql(engine.backend()));
    for (const std::string_view index : INDEXES) session.exec(index);
  }
  session.commit();
}

// Writes UTC with a fixed six-digit fraction, so SQLite's text values sort in time order for
// four-digit years. PostgreSQL gets an explicit "+00:00", without which it would read the text in
// the session's time zone.
std::string to_db_timestamp(db::Backend backend, system_clock::time_point instant) {
  using namespace std::chrono;
  // Rounding down instead of toward zero keeps the time of day from going negative before 1970:
  // half a second before the epoch becomes 1969-12-31 23:59:59.500000.
  const auto micros = floor<microseconds>(instant);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{micros - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%06lld%s",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()),
                backend == db::Backend::postgresql ? "+00:00" : "");
  return text;
}

db::Value to_db_timestamp_or_null(db::Backend backend,
                                  const std::optional<system_clock::time_point>& instant) {
  if (!instant) return std::nullopt;
  return to_db_timestamp(backend, *instant);
}

// Reads what to_db_timestamp writes, and also a 'T' separator, a shorter or missing fraction and
// other offsets. Any other text gives none.
std::optional<system_clock::time_point> parse_db_timestamp(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto y = digits(text, pos, 4);
  // Each part is read only after its separator; a missing one stays empty.
  std::optional<int> mo, d, h, mi, s;
  if (take(text, pos, '-')) mo = digits(text, pos, 2);
  if (take(text, pos, '-')) d = digits(text, pos, 2);
  if (take(text, pos, ' ') || take(text, pos, 'T')) h = digits(text, pos, 2);
  if (take(text, pos, ':')) mi = digits(text, pos, 2);
  if (take(text, pos, ':')) s = digits(text, pos, 2);
  // Must come before the values are used below, as any of them may be empty.
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  const auto micros = fraction(text, pos);
  const auto offset = micros ? offset_minutes(text, pos) : std::nullopt;
  // Characters left after the offset make the whole text unreadable.
  if (!offset || pos != text.size()) return std::nullopt;

  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  // digits checks only that the characters are digits; this refuses a date such as 2026-02-30,
  // hour 24 and second 60.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  // An offset east of UTC is ahead of it, so it is subtracted: "2026-01-01 02:30:00+05:30" is
  // 2025-12-31 21:00:00 UTC.
  return sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s} + microseconds{*micros} -
         minutes{*offset};
}

}  // namespace mirevo
