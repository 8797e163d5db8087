// The kitchen display API under /kds.
#pragma once

#include "app/http/types.h"
#include "app/service_context.h"

namespace mirevo {

inline constexpr const char* KDS_TAG = "Kitchen Display";

// Fixes the ticket state file's path (creating the data folder) and sets up
// the Square client, which loads the second .env file.
void setup_kds(ServiceContext& context);
void add_kds_routes(http::RouteTable& table, ServiceContext& context);

}  // namespace mirevo
