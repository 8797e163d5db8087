// The Square connection as the front end works with it: its status, the
// merchant's active locations, the choice of the location whose orders the
// kitchen sees, and disconnecting.
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/catalog_facts.h"
#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "routes/square_failure.h"
#include "routes/square_routes.h"
#include "square/connection_store.h"
#include "square/locations.h"

namespace mirevo {
namespace {

using OrderedJson = nlohmann::ordered_json;

struct SquareLocationQuery {
  std::string location_id;
};

// An empty location_id is refused while the query is read and never reaches select_location.
const auto LOCATION_QUERY = http::Query<SquareLocationQuery>().text(
    "location_id", &SquareLocationQuery::location_id, {.min_length = 1},
    "The Square location whose orders the kitchen sees");

// Keeps the member in the reply as null, so clients find the same members whether or not a value
// is known.
OrderedJson text_or_null(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Only while a station routes by item or category and the catalog learnt
// that the token cannot read it, so the page can ask for a reconnection;
// last, after every other member.
void add_catalog_access(OrderedJson& body, const CatalogFacts* catalog) {
  if (catalog != nullptr && !catalog->available()) body["catalog_available"] = false;
}

http::Response square_connection_status(const SquareClient& client, const CatalogFacts* catalog,
                                        bool write_blocked) {
  const std::optional<SquareConnection> active = client.active_connection();
  OrderedJson body;
  body["ok"] = true;
  body["connected"] = active.has_value();
  if (!active) {
    add_catalog_access(body, catalog);
    return http::json_ok(body);
  }
  body["merchant_id"] = active->merchant_id;
  body["location_id"] = text_or_null(active->location_id);
  body["location_name"] = text_or_null(active->location_name);
  body["environment"] = active->environment;
  body["token_expires_at"] = active->token_expires_at
                                 ? OrderedJson(utc_timestamp_text(*active->token_expires_at))
                                 : OrderedJson(nullptr);
  // Only when the stored tokens cannot be used: the connection is there, but
  // nothing can be fetched with it until the key file is fixed.
  if (const auto problem = client.connections().token_key_problem()) body["token_problem"] = *problem;
  add_catalog_access(body, catalog);
  // Only while the kitchen tells Square its orders are ready and the token
  // may not: the page asks for a reconnection.
  if (write_blocked) body["orders_write"] = false;
  return http::json_ok(body);
}

http::Response square_locations(const SquareClient& client) {
  OrderedJson locations = OrderedJson::array();
  // May throw a SquareError; the wrapper given at registration answers it, so no partial list is
  // sent.
  for (const SquareLocationChoice& location : list_active_locations(client)) {
    OrderedJson entry;
    entry["id"] = text_or_null(location.id);
    entry["name"] = text_or_null(location.name);
    // Fixed text, because list_active_locations returns only active locations.
    entry["status"] = "ACTIVE";
    locations.push_back(std::move(entry));
  }
  OrderedJson body;
  body["ok"] = true;
  body["locations"] = std::move(locations);
  return http::json_ok(body);
}

http::Response square_select_location(const SquareClient& client, const http::Request& request) {
  const SquareLocationQuery query = LOCATION_QUERY.read(request);
  // Runs before the reply is begun: a choice that fails leaves by exception and is answered by the
  // wrapper, so ok is sent only for a location that was accepted.
  const SquareLocationChoice choice = select_location(client, query.location_id);
  OrderedJson body;
  body["ok"] = true;
  // Read without a test, so select_location must return a choice that has an id. The name may be
  // missing and then becomes null.
  body["location_id"] = *choice.id;
  body["location_name"] = text_or_null(choice.name);
  return http::json_ok(body);
}

http::Response square_disconnect(const SquareClient& client) {
  // Ends the active connection but keeps its record, which a later reconnection can use. The fixed
  // reply below is reached only when this did not throw.
  deactivate_active_connection(client.engine(), client.connections());
  OrderedJson body;
  body["ok"] = true;
  body["connected"] = false;
  return http::json_ok(body);
}

}  // namespace

void register_square_location_routes(http::RouteTable& table, const SquareRouteDeps& deps) {
  http::RouteGroup group{table, "/square", SQUARE_TAG};
  const std::shared_ptr<SquareClient> client = deps.client;
  const std::shared_ptr<const CatalogFacts> catalog = deps.catalog;
  const auto wants_catalog = deps.wants_catalog;
  const auto write_blocked = [wants = deps.wants_orders_write,
                              permission = deps.orders_write_permission] {
    return wants && wants() && permission && permission() == false;
  };

  // Reads only the database and the token key: the settings page keeps
  // showing it while listings are stuck on Square.
  http::Route& status = group.add(
      http::LOCAL_WORKER, "GET", "/connection",
      [client, catalog, wants_catalog, write_blocked](const http::Request&) {
        const bool in_use = wants_catalog && wants_catalog();
        return square_connection_status(*client, in_use ? catalog.get() : nullptr,
                                        write_blocked());
      },
      "square_connection_status");
  status.summary = "The active Square connection, without its tokens";
  group.add_waiting_on(client, "GET", "/locations",
                       answering_square_failures([](SquareClient& square, const http::Request&) {
                         return square_locations(square);
                       }),
                       "square_locations")
      .summary = "The merchant's active Square locations";
  http::Route& select = group.add_waiting_on(
      client, "POST", "/location",
      answering_square_failures([](SquareClient& square, const http::Request& request) {
        return square_select_location(square, request);
      }),
      "square_select_location");
  select.summary = "Choose the location whose orders the kitchen sees";
  select.params = LOCATION_QUERY.params();
  // Marks the stored connection inactive; Square is not told.
  group.add(http::LOCAL_WORKER, "POST", "/disconnect",
            [client](const http::Request&) { return square_disconnect(*client); },
            "square_disconnect")
      .summary = "Disconnect Square, keeping the record for a reconnection";
}

}  // namespace mirevo
