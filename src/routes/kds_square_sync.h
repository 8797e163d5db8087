// GET/PUT /kds/square-sync, whether the kitchen tells Square when an order is
// ready, and POST /kds/square-ready/retry, a new try for one order.
#pragma once

#include <memory>

#include "http/types.h"

namespace mirevo {

class Kitchen;

void register_kds_square_sync_routes(http::RouteTable& table, std::shared_ptr<Kitchen> kitchen);

}  // namespace mirevo
