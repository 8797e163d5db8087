// The Square connection as the front end works with it: its status, the
// merchant's active locations, the choice of the location whose orders the
// kitchen sees, and disconnecting. Tokens are used as stored, never refreshed
// here: a token Square no longer takes shows as a 502 with Square's reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/route_group.h"
#include "routes/context.h"
#include "square/connection_store.h"

namespace mirevo {

inline constexpr std::string_view SQUARE_NOT_CONNECTED = "Square is not connected.";

struct SquareLocationQuery {
  std::string location_id;
};

// The elements of a /v2/locations reply whose status is exactly "ACTIVE", in
// Square's order; an `id` or `name` that is not text is missing. A missing or
// null `locations` is none. Throws SquareReplyError for a body that is not a
// JSON object or a `locations` that is not a list of objects.
[[nodiscard]] std::vector<SquareLocationChoice> active_square_locations(std::string_view body);

// connection, locations, location, disconnect, in this order.
void add_square_location_routes(http::RouteGroup& group, ServiceContext& context);

}  // namespace mirevo
