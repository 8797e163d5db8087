// The Square connection record: its table, the column and timestamp forms in
// which its values are stored, and the operations on its rows. The tokens are
// kept protected by the platform layer and are plain only in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "text/secret.h"
#include "text/utc_time.h"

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

// One connected Square merchant account, as read from its row.
struct SquareConnection {
  std::int64_t id = 0;
  std::string merchant_id;
  // Plain; "" when the stored value does not unprotect (the user then has to
  // connect again). Never logged, never in a reply.
  text::Secret access_token;
  text::Secret refresh_token;
  std::optional<TimePoint> token_expires_at;  // also nullopt when unreadable
  std::optional<std::string> location_id;
  std::optional<std::string> location_name;
  std::string environment;  // as stored; NULL reads as ""
  bool is_active = false;
  TimePoint created_at{};
  TimePoint updated_at{};
};

// What an insert takes; the rest gets the service's defaults.
struct NewSquareConnection {
  std::string merchant_id;
  text::Secret access_token;  // plain; stored protected
  text::Secret refresh_token;
  std::optional<TimePoint> token_expires_at = std::nullopt;
  std::string environment = "sandbox";
  bool is_active = true;
};

// The operations on square_connections. Each runs in the caller's session,
// which the caller commits; every change but deactivate_all also sets
// updated_at to the clock's time. Changing an id that has no row changes
// nothing. Protecting a token may throw platform::PlatformError; a stored
// token that does not unprotect reads as "".
class SquareConnections {
 public:
  explicit SquareConnections(std::filesystem::path data_dir, Clock clock = system_now);

  // The first row whose is_active is true; no order is imposed.
  [[nodiscard]] std::optional<SquareConnection> find_active(db::Session& session) const;
  [[nodiscard]] std::optional<SquareConnection> find_by_merchant(
      db::Session& session, const std::string& merchant_id) const;
  [[nodiscard]] std::optional<SquareConnection> find_by_id(db::Session& session,
                                                           std::int64_t id) const;

  // Every row inactive in one statement, updated_at untouched. Begins the
  // transaction and, on PostgreSQL, locks the table until the commit, so two
  // sessions that deactivate and then activate a row run one after the other
  // and never leave two rows active.
  void deactivate_all(db::Session& session) const;
  // created_at and updated_at are now; location_id and location_name NULL.
  // The row as stored. An active insert takes the same lock as deactivate_all.
  SquareConnection insert(db::Session& session, const NewSquareConnection& values) const;
  // `token_expires_at` nullopt stores NULL.
  void replace_tokens(db::Session& session, std::int64_t id, const text::Secret& access_token,
                      const text::Secret& refresh_token,
                      const std::optional<TimePoint>& token_expires_at) const;
  void set_location(db::Session& session, std::int64_t id,
                    const std::optional<std::string>& location_id,
                    const std::optional<std::string>& location_name) const;
  // A reconnection of the merchant: the environment of the new tokens, and
  // active again. Takes the same lock as deactivate_all.
  void reactivate(db::Session& session, std::int64_t id, const std::string& environment) const;
  void mark_inactive(db::Session& session, std::int64_t id) const;

  [[nodiscard]] const std::filesystem::path& data_dir() const noexcept { return data_dir_; }

  // Why the stored tokens cannot be protected or read (the token key file is
  // broken), or nullopt. Logged the first time each reason is met, with the
  // file's full path; the text given back names only the file.
  [[nodiscard]] std::optional<std::string> token_key_problem() const;

 private:
  [[nodiscard]] std::optional<SquareConnection> find_one(
      db::Session& session, std::string_view where, const std::vector<db::Value>& params) const;
  [[nodiscard]] SquareConnection from_row(const db::Row& row) const;

  // The token key's problem last logged, so that one problem is logged once
  // (shared by copies).
  struct LoggedProblem {
    std::mutex mutex;
    std::string text;
  };

  std::filesystem::path data_dir_;
  std::filesystem::path key_file_;  // the token key in the data folder
  Clock clock_;
  std::shared_ptr<LoggedProblem> logged_ = std::make_shared<LoggedProblem>();
};

}  // namespace mirevo
