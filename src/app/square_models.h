// The Square connection record: its table, and the column and timestamp
// forms in which its values are stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/database.h"

namespace mirevo {

inline constexpr std::string_view SQUARE_CONNECTIONS_TABLE = "square_connections";

// Every column in table order, for SELECT lists; `SquareColumn` indexes a row
// selected with it.
inline constexpr std::string_view SQUARE_CONNECTION_COLUMNS =
    "id, merchant_id, access_token, refresh_token, token_expires_at, location_id, "
    "location_name, environment, is_active, created_at, updated_at";

enum class SquareColumn : std::size_t {
  id,
  merchant_id,
  access_token,
  refresh_token,
  token_expires_at,
  location_id,
  location_name,
  environment,
  is_active,
  created_at,
  updated_at,
};

[[nodiscard]] constexpr std::size_t column_index(SquareColumn column) noexcept {
  return static_cast<std::size_t>(column);
}

// Creates `square_connections` with its three indexes when the table does
// not exist, in one transaction. An existing table is left as it is: no
// column or index is added. Opens the engine's first connection.
void create_square_connections_table(db::Database& engine);

// A UTC instant, to microseconds, as it is stored: SQLite keeps the text
// "2026-01-02 03:04:05.123456", PostgreSQL gets it with "+00:00" so that no
// session time zone can shift it.
[[nodiscard]] std::string to_db_timestamp(db::Backend backend,
                                          std::chrono::system_clock::time_point instant);
// The same for a column that may be NULL.
[[nodiscard]] db::Value to_db_timestamp_or_null(
    db::Backend backend, const std::optional<std::chrono::system_clock::time_point>& instant);

// Reads "YYYY-MM-DD HH:MM:SS[.f{1,6}][Z|+HH[:MM]|-HH[:MM]]", with a 'T' or a
// space between date and time. A value without an offset is UTC, as SQLite
// gives back what was written. Anything else gives no value.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_db_timestamp(
    std::string_view text);

}  // namespace mirevo
