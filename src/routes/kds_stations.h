// The kitchen's stations: GET/PUT /kds/stations (the stations document, the
// same on every screen) and POST /kds/station-done (a station finishing its
// part of a ticket, or taking it back).
#pragma once

#include <memory>

#include "http/types.h"

namespace mirevo {

class Kitchen;

void register_kds_station_routes(http::RouteTable& table, std::shared_ptr<Kitchen> kitchen);

}  // namespace mirevo
