#include "app/kds_square_router.h"

#include "app/http/route_group.h"

namespace mirevo {

void setup_kds(ServiceContext& context) {
  config::load_second_env(context.layout);
  context.state_path = config::data_dir() / "kds_square_state.json";
}

void add_kds_routes(http::RouteTable& table, ServiceContext& /*context*/) {
  http::RouteGroup group{table, "/kds", KDS_TAG};
  (void)group;  // the display routes join here
}

}  // namespace mirevo
