// The display's branding settings under /kds-settings.
#pragma once

#include "app/http/types.h"
#include "app/service_context.h"

namespace mirevo {

inline constexpr const char* KDS_SETTINGS_TAG = "KDS Settings";

// Fixes the settings file's path, which creates the data folder.
void setup_kds_settings(ServiceContext& context);
void add_kds_settings_routes(http::RouteTable& table, ServiceContext& context);

}  // namespace mirevo
