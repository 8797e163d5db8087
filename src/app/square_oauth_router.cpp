#include "app/square_oauth_router.h"

#include "app/http/route_group.h"

namespace mirevo {

void setup_square_routes(ServiceContext& /*context*/) {}

void add_square_routes(http::RouteTable& table, ServiceContext& /*context*/) {
  http::RouteGroup group{table, "/square", SQUARE_TAG};
  (void)group;  // the account, location and hand-off routes join here
}

}  // namespace mirevo
