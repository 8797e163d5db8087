// What the /square routes write to the connection record, each change in one
// session and one transaction of its own; a failure rolls it back whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/database.h"
#include "square/connection.h"
#include "text/secret.h"
#include "text/utc_time.h"

namespace mirevo {

// A location as Square lists it; either value may be missing there.
struct SquareLocationChoice {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

// The outcome of an authorisation, ready to be stored.
struct AuthorisedSquareAccount {
  std::string merchant_id;
  text::Secret access_token;  // plain; stored protected
  text::Secret refresh_token;
  std::optional<TimePoint> token_expires_at;  // nullopt clears a stored one
  std::string environment;                    // the configured one
  // Set only when Square listed exactly one active location.
  std::optional<SquareLocationChoice> location;
};

// Makes the merchant's row the only active one: every row deactivated, the
// merchant's row found or inserted, its tokens, expiry and environment
// replaced, the location set when one is given (a returning merchant keeps
// its own otherwise), committed, then read afresh. The deactivation becomes
// visible only together with the activation, so no reader sees no active
// connection; on PostgreSQL the table is locked until the commit.
[[nodiscard]] SquareConnection store_square_connection(db::Database& engine,
                                                       const SquareConnections& connections,
                                                       const AuthorisedSquareAccount& account);

// Sets the location of the row `connection_id` (the connection whose token
// verified it) and commits.
void store_square_location(db::Database& engine, const SquareConnections& connections,
                           std::int64_t connection_id, const SquareLocationChoice& location);

// Marks the active connection inactive, if there is one, and commits;
// writes nothing otherwise. Its tokens and location stay in the row.
void deactivate_active_connection(db::Database& engine, const SquareConnections& connections);

}  // namespace mirevo
