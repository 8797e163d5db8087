// GET /kds/setup: what the first-run card on the board and the connections
// page need to say how Square is connected or can be: the two ways, which of
// their settings are given, and which connection the listing uses now. It
// names the settings and never shows a value, since some are secrets.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "http/types.h"
#include "square/client.h"

namespace mirevo {

// A setting's state: given (not blank), or taken from a built-in default.
struct SetupSetting {
  bool set = false;
  bool built_in = false;
};

// ok, ways (each with its settings and whether it is ready), settings (each
// name with set and built_in), environment, docs, then what the listing uses:
// `source` "connection" (an account connected through Square), "settings"
// (SQUARE_ACCESS_TOKEN and SQUARE_LOCATION_ID) or null, and with "settings"
// the configured `location_id`.
[[nodiscard]] nlohmann::ordered_json kds_setup_reply(const config::Settings& settings,
                                                     bool has_active_connection);

// The text that asks for a reconnection when the kitchen tells Square its
// orders are ready but the token may not: GET /kds/setup's `write_problem`
// and GET /square/connection's `orders_write` false, each last.
inline constexpr std::string_view RECONNECT_FOR_READY =
    "Reconnect Square to let Mirevo tell guests their order is ready";

// `write_blocked` (may be empty) tells whether the writes to Square stop for
// want of the permission.
void register_kds_setup_routes(http::RouteTable& table, std::shared_ptr<SquareClient> client,
                               std::function<bool()> write_blocked = {});

}  // namespace mirevo
