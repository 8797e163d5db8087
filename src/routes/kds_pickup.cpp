/*
 * Serves the guests' board from Square's newest orders joined with the kitchen's own ticket state,
 * and reads or replaces the number of minutes the board is built with. The board route needs
 * Square, so it is registered as waiting on the client, while both settings routes touch only the
 * kitchen and run on the local worker. A PUT stores the minutes in the kitchen, where the next
 * board request picks them up.
 */
#include "routes/kds_pickup.h"

#include <utility>

#include "http/errors.h"
#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "kds/kitchen.h"
#include "kds/pickup.h"
#include "routes/kds_orders.h"
#include "routes/square_failure.h"
#include "square/client.h"

namespace mirevo {
namespace {

struct PickupSettingsUpdate {
  std::int64_t ready_minutes = 0;
};

// A body without ready_minutes takes the default of a fresh PickupSettings, not the value in
// force, so an empty object resets the setting. Both bounds are themselves allowed.
const auto PICKUP_BODY =
    http::Body<PickupSettingsUpdate>("PickupSettingsUpdate")
        .integer("ready_minutes", &PickupSettingsUpdate::ready_minutes,
                 PickupSettings{}.ready_minutes,
                 {.ge = PICKUP_MINUTES_MIN, .le = PICKUP_MINUTES_MAX});

// The board of the location's newest orders, as the listing fetches them;
// while Square is not connected, an empty board (the guests see no error).
http::Response pickup_reply(SquareClient& client, Kitchen& kitchen) {
  const std::int64_t minutes = kitchen.pickup_settings().ready_minutes;
  SquareOrders orders;
  bool connected = true;
  try {
    orders = client.get_square_orders(KdsOrdersQuery{}.first);
  } catch (const SquareError& failure) {
    // Just the not-connected kinds end in an empty board; another Square failure is thrown on as
    // an error reply, so an outage does not look like a kitchen without orders.
    if (!means_not_connected(failure.kind())) throw square_failure_reply(failure, "Square: ");
    connected = false;
  }
  // The null pointer tells pickup_board that nothing was fetched, which differs from a fetch that
  // returned no orders.
  const PickupBoard board =
      pickup_board(connected ? &orders : nullptr, kitchen.store(), minutes, system_now());
  return http::json_ok(board.json);
}

http::Response put_pickup_settings(Kitchen& kitchen, const http::Request& request) {
  const PickupSettings settings{PICKUP_BODY.read(request).ready_minutes};
  kitchen.set_pickup_settings(settings);
  return http::json_ok(pickup_settings_json(settings));
}

}  // namespace

void register_kds_pickup_routes(http::RouteTable& table, std::shared_ptr<SquareClient> client,
                                std::shared_ptr<Kitchen> kitchen) {
  http::RouteGroup group{table, "/kds", KDS_TAG};
  http::Route& board = group.add_waiting_on(
      client, "GET", "/pickup",
      [kitchen](SquareClient& square, const http::Request&) { return pickup_reply(square, *kitchen); },
      "kds_pickup");
  board.summary = "The guests' pickup board: names Preparing and Ready, nothing else";

  http::Route& get_settings = group.add(
      http::LOCAL_WORKER, "GET", "/pickup-settings",
      [kitchen](const http::Request&) {
        return http::json_ok(pickup_settings_json(kitchen->pickup_settings()));
      },
      "get_pickup_settings");
  get_settings.summary = "How long a name stays Ready on the pickup screen";
  http::Route& put_settings = group.add(
      http::LOCAL_WORKER, "PUT", "/pickup-settings",
      [kitchen](const http::Request& request) { return put_pickup_settings(*kitchen, request); },
      "update_pickup_settings");
  put_settings.summary = "Change how long a name stays Ready on every pickup screen";
  put_settings.body_schema = PICKUP_BODY.schema();
}

}  // namespace mirevo
