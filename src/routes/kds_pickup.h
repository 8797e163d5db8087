// GET /kds/pickup and GET/PUT /kds/pickup-settings: the guests' pickup board
// (kds/pickup.h) and how long a name stays Ready, the same on every screen.
#pragma once

#include <memory>

#include "http/types.h"

namespace mirevo {

class Kitchen;
class SquareClient;

void register_kds_pickup_routes(http::RouteTable& table, std::shared_ptr<SquareClient> client,
                                std::shared_ptr<Kitchen> kitchen);

}  // namespace mirevo
