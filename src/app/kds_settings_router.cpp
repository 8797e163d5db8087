#include "app/kds_settings_router.h"

#include "app/http/route_group.h"

namespace mirevo {

void setup_kds_settings(ServiceContext& context) {
  context.settings_path = config::data_dir() / "kds_settings.json";
}

void add_kds_settings_routes(http::RouteTable& table, ServiceContext& /*context*/) {
  http::RouteGroup group{table, "/kds-settings", KDS_SETTINGS_TAG};
  (void)group;  // the settings routes join here
}

}  // namespace mirevo
