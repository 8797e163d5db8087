// Every route under /square: connecting an account, the connection and its
// location, and the point-of-sale hand-off.
#pragma once

#include "app/http/types.h"
#include "app/service_context.h"

namespace mirevo {

inline constexpr const char* SQUARE_TAG = "Square";

// The map of pending authorisations starts empty here.
void setup_square_routes(ServiceContext& context);
void add_square_routes(http::RouteTable& table, ServiceContext& context);

}  // namespace mirevo
