// GET /kds/events, and GET/PUT /kds/board-settings: the kitchen's live feed
// (kds/feed.h, which lists its events) as Server-Sent Events through the
// service's event stream hub, and the kitchen-wide board settings.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/event_stream.h"
#include "http/types.h"

namespace mirevo {

class Kitchen;

// `hub` is the one the kitchen's feed sends to; `device_of` names the
// device a request comes from ("" for this machine), whose streams the hub
// counts apart.
void register_kds_event_routes(http::RouteTable& table, std::shared_ptr<Kitchen> kitchen,
                               std::shared_ptr<http::EventHub> hub,
                               std::function<std::string(const http::Request&)> device_of = {});

}  // namespace mirevo
