// The merchant's Square locations: the active ones Square lists, and the
// choice of the one whose orders the kitchen sees. Tokens are used as stored,
// never refreshed here: a token Square no longer takes shows as refused, with
// Square's reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "square/client.h"
#include "square/connection_store.h"

namespace mirevo {

namespace square_message {
inline constexpr std::string_view LOCATIONS_FAILED = "Could not load Square locations: ";
inline constexpr std::string_view VERIFY_FAILED = "Could not verify Square location: ";
inline constexpr std::string_view LOCATION_NOT_ACTIVE = "Square location is not active.";
// The lookup right after an authorization, with the token just issued.
inline constexpr std::string_view LOCATIONS_NO_REPLY =
    "Square was connected, but locations could not be loaded: ";
inline constexpr std::string_view LOCATIONS_REFUSED =
    "Square was connected, but location lookup failed: ";
}  // namespace square_message

// The elements of a /v2/locations reply whose status is exactly "ACTIVE", in
// Square's order; an `id` or `name` that is not text is missing. A missing or
// null `locations` is none. Throws SquareReplyError for a body that is not a
// JSON object or a `locations` that is not a list of objects.
[[nodiscard]] std::vector<SquareLocationChoice> active_square_locations(std::string_view body);

// The active locations of the active connection's merchant. SquareError
// not_connected (NOT_CONNECTED), or unreachable / refused (LOCATIONS_FAILED
// and the transport failure or Square's body).
[[nodiscard]] std::vector<SquareLocationChoice> list_active_locations(const SquareClient& client);

// Asks Square for the location and stores it as the active connection's
// choice: `location_id` as given (not Square's `id`: "main" names the main
// location) and Square's name. SquareError not_connected, unreachable or
// refused (VERIFY_FAILED and the failure or Square's body), or
// location_inactive when its status is not exactly "ACTIVE".
[[nodiscard]] SquareLocationChoice select_location(const SquareClient& client,
                                                   const std::string& location_id);

// The location to select after an authorization: the only active one, or
// none for zero or several. SquareError unreachable (LOCATIONS_NO_REPLY) or
// refused (LOCATIONS_REFUSED and Square's body).
[[nodiscard]] std::optional<SquareLocationChoice> single_active_location(
    const SquareClient& client, const text::Secret& access_token, const std::string& environment);

}  // namespace mirevo
