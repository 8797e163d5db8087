// Every route under /square, in three modules: connecting an account
// (square_oauth.cpp), the connection and its location (square_location.cpp),
// and the point-of-sale hand-off (square_pos.cpp). Those that call Square
// run on the remote workers, the others on the local ones; their Square
// failures are answered by square_failure_reply.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/types.h"

namespace mirevo {

class SquareClient;
class PendingPkce;
class CatalogFacts;

inline constexpr const char* SQUARE_TAG = "Square";

// What the /square routes share for the life of the process.
struct SquareRouteDeps {
  std::shared_ptr<SquareClient> client;  // carries the settings as well
  // Authorisations waiting for their callback, in memory only, so a restart
  // loses them.
  std::shared_ptr<PendingPkce> pending;
  // Which device on the network a request comes from, for its own share of
  // the pending authorisations: "" for this PC (and when not set).
  std::function<std::string(const http::Request&)> device_of;
  // Whether a station routes by item or category: connecting then asks
  // Square for ITEMS_READ too. Not set: never.
  std::function<bool()> wants_catalog{};
  // The kitchen's catalog. While a station routes by item or category and
  // the catalog cannot be read, the connection status says so
  // (catalog_available false, after every other member). May be null.
  std::shared_ptr<const CatalogFacts> catalog{};
  // Whether the kitchen tells Square its orders are ready: connecting then
  // asks for ORDERS_WRITE too, and the connection status says when the
  // token lacks it. Not set: never.
  std::function<bool()> wants_orders_write{};
  // What the kitchen learnt of the token's ORDERS_WRITE; none when unknown.
  std::function<std::optional<bool>()> orders_write_permission{};
};

// connect, oauth/callback, in this order.
void register_square_oauth_routes(http::RouteTable& table, const SquareRouteDeps& deps);
// connection, locations, location, disconnect, in this order.
void register_square_location_routes(http::RouteTable& table, const SquareRouteDeps& deps);
// pos-config, pos-callback, in this order.
void register_square_pos_routes(http::RouteTable& table, const SquareRouteDeps& deps);

}  // namespace mirevo
