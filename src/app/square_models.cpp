/*
 * Creates the square_connections table and converts instants to and from the text the database
 * stores. Creation first asks whether the table is there, then builds the CREATE TABLE statement
 * from one column list that holds both backends' types. Timestamps go out as fixed-width UTC text
 * and come back through a strict reader. Its helpers share one cursor: a helper that succeeds
 * leaves the position just past its piece, where the next one starts.
 */
#include "app/square_models.h"

#include <array>
#include <cstdio>

namespace mirevo {
namespace {

using std::chrono::system_clock;

// The names must agree with SQUARE_CONNECTION_COLUMNS, which selects by name from the table built
// here.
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

// The unique index is what makes the database refuse a second row for a merchant_id; the column
// itself carries no such constraint.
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
    // A comma after the last column too is right, because the PRIMARY KEY clause follows it.
    sql += ',';
  }
  // SQLite takes this key for the row number only while the type of id is exactly INTEGER.
  sql += "\n  PRIMARY KEY (id)\n)";
  return sql;
}

// Whether the name resolves to a table where the statements will look for it
// (PostgreSQL: along the search path).
bool table_exists(db::Session& session) {
  // Both statements take the table name as their one parameter and yield one boolean, so the
  // reading below serves either backend. to_regclass gives NULL for an unknown name instead of
  // raising an error, which would abort the open transaction.
  const std::string_view sql =
      session.backend() == db::Backend::sqlite
          ? "SELECT count(*) > 0 FROM sqlite_master WHERE type = 'table' AND name = ?"
          : "SELECT to_regclass(?) IS NOT NULL";
  const db::Rows rows = session.query(sql, {std::string(SQUARE_CONNECTIONS_TABLE)});
  return !rows.empty() && !rows[0].empty() && db::as_bool(rows[0][0]);
}

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // Needs `pos` within the text: past its end the unsigned difference would wrap to a huge length.
  if (text.size() - pos < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Moves only once all digits are read, so a failure leaves the position as it was.
  pos += count;
  return value;
}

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
    if (++count > 6) return std::nullopt;
    micros = micros * 10 + (text[pos++] - '0');
  }
  if (count == 0) return std::nullopt;
  // Pads to six places: ".5" leaves 5 with a count of 1, and five multiplications make it 500000.
  for (; count < 6; ++count) micros *= 10;
  return micros;
}

// The offset east of UTC in minutes: none or "Z" is 0, else "+HH[:MM]".
std::optional<int> offset_minutes(std::string_view text, std::size_t& pos) {
  if (pos == text.size()) return 0;
  if (take(text, pos, 'Z')) return 0;
  const char sign = text[pos];
  if (sign != '+' && sign != '-') return std::nullopt;
  ++pos;
  const auto hours = digits(text, pos, 2);
  if (!hours || *hours > 23) return std::nullopt;
  int minutes = 0;
  if (take(text, pos, ':')) {
    const auto mm = digits(text, pos, 2);
    if (!mm || *mm > 59) return std::nullopt;
    minutes = *mm;
  }
  // The sign covers hours and minutes together: "-05:30" is -330.
  const int total = *hours * 60 + minutes;
  return sign == '+' ? total : -total;
}

}  // namespace

void create_square_connections_table(db::Database& engine) {
  db::Session session = engine.session();
  session.begin();
  if (!table_exists(session)) {
    session.exec(create_table_sql(engine.backend()));
    for (const std::string_view index : INDEXES) session.exec(index);
  }
  session.commit();
}

std::string to_db_timestamp(db::Backend backend, system_clock::time_point instant) {
  using namespace std::chrono;
  // Flooring keeps the time of day non-negative before 1970: half a second before the epoch
  // becomes 1969-12-31 23:59:59.500000.
  const auto micros = floor<microseconds>(instant);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{micros - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%06lld%s",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()),
                backend == db::Backend::postgresql ? "+00:00" : "");
  return text;
}

db::Value to_db_timestamp_or_null(db::Backend backend,
                                  const std::optional<system_clock::time_point>& instant) {
  if (!instant) return std::nullopt;
  return to_db_timestamp(backend, *instant);
}

std::optional<system_clock::time_point> parse_db_timestamp(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto y = digits(text, pos, 4);
  // Reading goes on after a failure; a missing separator or digit leaves its field empty, and the
  // one check below rejects the text before a value is used.
  const auto mo = take(text, pos, '-') ? digits(text, pos, 2) : std::nullopt;
  const auto d = take(text, pos, '-') ? digits(text, pos, 2) : std::nullopt;
  const bool separated = take(text, pos, ' ') || take(text, pos, 'T');
  const auto h = separated ? digits(text, pos, 2) : std::nullopt;
  const auto mi = take(text, pos, ':') ? digits(text, pos, 2) : std::nullopt;
  const auto s = take(text, pos, ':') ? digits(text, pos, 2) : std::nullopt;
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  const auto micros = fraction(text, pos);
  // The offset is sought only after a good fraction, so having one means that micros holds a value
  // too.
  const auto offset = micros ? offset_minutes(text, pos) : std::nullopt;
  if (!offset || pos != text.size()) return std::nullopt;

  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  // ok() refuses dates such as 30 February. Second 60 is refused as well, so a leap second has no
  // reading.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  // Local time less its offset is UTC: "2026-01-02 03:04:05+02" gives 01:04:05.
  return sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s} + microseconds{*micros} -
         minutes{*offset};
}

}  // namespace mirevo
