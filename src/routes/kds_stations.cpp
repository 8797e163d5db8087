/*
 * Reads, replaces and tries out the document that routes order lines to kitchen stations, and
 * marks one station's share of an order done or not done. PUT and preview read their body through
 * the same function, so a document the preview accepts passes the same checks on saving. The
 * kitchen does the routing and keeps the state; the handlers here check the input and shape the
 * replies.
 */
#include "routes/kds_stations.h"

#include <string>
#include <utility>
#include <vector>

#include "http/errors.h"
#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "kds/kitchen.h"
#include "kds/stations.h"
#include "kds/tickets.h"
#include "routes/kds_orders.h"

namespace mirevo {
using OrderedJson = nlohmann::ordered_json;

namespace {

struct StationDoneAction {
  std::string order_id;
  std::string station_id;
  std::string status;
};

// Status takes just the two values listed: completed marks the station's lines done, active takes
// that back.
const auto STATION_DONE_BODY =
    http::Body<StationDoneAction>("StationDoneAction")
        .text("order_id", &StationDoneAction::order_id, {.min_length = 1, .max_length = 200})
        .text("station_id", &StationDoneAction::station_id, {.min_length = 1, .max_length = 200})
        .one_of("status", &StationDoneAction::status,
                {std::string{STATUS_COMPLETED}, std::string{STATUS_ACTIVE}});

// The document's shape for the API description.
OrderedJson stations_schema() {
  // This describes the body but does not check it; read_stations_body does that. The limits come
  // from shared constants, so changing a constant changes the description with it.
  OrderedJson rule{{"type", "object"},
                   {"properties",
                    {{"match", {{"enum", OrderedJson(RULE_MATCHES)}}},
                     {"value", {{"type", "string"}, {"minLength", 1}, {"maxLength", MAX_RULE_VALUE}}}}},
                   {"required", {"match", "value"}}};
  // Rules may be left out, as just id and name are required of a station.
  OrderedJson station{
      {"type", "object"},
      {"properties",
       {{"id", {{"type", "string"}, {"pattern", STATION_ID_PATTERN}}},
        {"name", {{"type", "string"}, {"minLength", 1}, {"maxLength", MAX_STATION_NAME}}},
        {"rules", {{"type", "array"}, {"maxItems", MAX_STATION_RULES}, {"items", rule}}}}},
      {"required", {"id", "name"}}};
  return {{"title", "StationsDocument"},
          {"type", "object"},
          {"properties",
           {{"stations", {{"type", "array"}, {"maxItems", MAX_STATIONS}, {"items", station}}},
            // "all", or the id of one of the stations.
            {"unrouted", {{"type", "string"}, {"default", UNROUTED_ALL}, {"examples", {UNROUTED_ALL}}}},
            {"auto_complete", {{"type", "boolean"}, {"default", false}}}}},
          {"required", {"stations"}}};
}

// Failures are thrown at two points. The first stops a body that is not a JSON object, before it
// is dereferenced; the second comes after the whole document has been read, so the caller gets all
// its problems in one reply. The document is handed on just when there are none.
StationsDocument read_stations_body(const http::Request& request) {
  http::Failures failures;
  const auto body = http::fields_detail::parse_body_object(request.body, failures);
  failures.throw_if_any();
  StationsReading reading = read_stations_document(*body);
  // Each problem is moved from, so reading.problems must not be used after this loop.
  for (StationsProblem& problem : reading.problems) {
    failures.add(problem.type, std::move(problem.loc), std::move(problem.msg),
                 std::move(problem.input), std::move(problem.ctx));
  }
  failures.throw_if_any();
  return std::move(reading.document);
}

http::Response stations_reply(Kitchen& kitchen) {
  // The routing is fetched once, so that the document and the catalog in a reply come from the
  // same call and not from before and after another screen's PUT.
  const TicketRouting routing = kitchen.stations().routing();
  return http::json_ok(stations_reply_json(routing.router->document(), routing.catalog));
}

http::Response put_stations(Kitchen& kitchen, const http::Request& request) {
  // The body is read before set_stations is called, so a rejected document leaves the stations
  // unchanged. The reply then reads the routing back from the kitchen rather than echoing the
  // body.
  kitchen.set_stations(read_stations_body(request));
  return stations_reply(kitchen);
}

// Where the newest tickets' lines would go under the posted document; the
// document is read as a PUT reads it, and nothing is saved or sent.
http::Response preview_stations(const Kitchen& kitchen, const http::Request& request) {
  const std::vector<PreviewTicket> tickets = kitchen.preview_stations(read_stations_body(request));
  OrderedJson listed = OrderedJson::array();
  for (const PreviewTicket& ticket : tickets) {
    OrderedJson lines = OrderedJson::array();
    for (const PreviewLine& line : ticket.lines) {
      // Each inner pair starts with a text, which makes the JSON library build an object here and
      // not an array of arrays.
      lines.push_back({{"uid", line.uid},
                       {"name", line.name},
                       {"stations", line.stations},
                       {"unrouted", line.unrouted}});
    }
    // The lines are moved, not copied; the next ticket starts with a new array.
    listed.push_back({{"order_id", ticket.order_id}, {"name", ticket.name}, {"lines", std::move(lines)}});
  }
  OrderedJson body;
  body["ok"] = true;
  body["tickets"] = std::move(listed);
  return http::json_ok(body);
}

// The checks run from cheap to costly: the body's shape, then the id's prefix with 400, then the
// kitchen, whose empty result becomes a 404. On success the reply lists the item ids the kitchen
// returned, so a screen can update those lines without loading the listing again.
http::Response station_done(Kitchen& kitchen, const http::Request& request) {
  const StationDoneAction action = STATION_DONE_BODY.read(request);
  if (!action.order_id.starts_with(KDS_ORDER_PREFIX)) {
    throw http::HttpError(400, std::string(SQUARE_ONLY_DETAIL));
  }
  const auto finish = kitchen.finish_station(action.order_id, action.station_id, action.status);
  if (!finish) throw http::HttpError(404, "Unknown station");
  OrderedJson body;
  body["ok"] = true;
  body["order_id"] = action.order_id;
  body["station_id"] = action.station_id;
  body["status"] = action.status;
  body["item_ids"] = finish->item_ids;
  body["updated_at"] = finish->updated_at;
  // The completed member appears just when it is true, so a client has to treat its absence as
  // false.
  if (finish->completed) body["completed"] = true;
  return http::json_ok(body);
}

}  // namespace

void register_kds_station_routes(http::RouteTable& table, std::shared_ptr<Kitchen> kitchen) {
  http::RouteGroup group{table, "/kds", KDS_TAG};
  // The stations live in the kitchen's files; a finish reads the tickets the
  // kitchen has already seen. Nothing here waits on Square.
  http::Route& get = group.add(
      http::LOCAL_WORKER, "GET", "/stations",
      [kitchen](const http::Request&) { return stations_reply(*kitchen); }, "get_stations");
  get.summary = "The kitchen's stations and how lines are routed to them";
  http::Route& put = group.add(
      http::LOCAL_WORKER, "PUT", "/stations",
      [kitchen](const http::Request& request) { return put_stations(*kitchen, request); },
      "update_stations");
  put.summary = "Replace the kitchen's stations for every screen";
  // PUT and preview publish the same schema, in keeping with the reading they share; a change to
  // the document's shape belongs in both stations_schema and read_stations_document.
  put.body_schema = stations_schema();
  http::Route& preview = group.add(
      http::LOCAL_WORKER, "POST", "/stations/preview",
      [kitchen](const http::Request& request) { return preview_stations(*kitchen, request); },
      "preview_stations");
  preview.summary = "Where the newest tickets' lines would go under a stations document, unsaved";
  preview.body_schema = stations_schema();
  http::Route& done = group.add(
      http::LOCAL_WORKER, "POST", "/station-done",
      [kitchen](const http::Request& request) { return station_done(*kitchen, request); },
      "kds_station_done");
  done.summary = "Mark every line of one station on a Square order done or not done";
  done.body_schema = STATION_DONE_BODY.schema();
}

}  // namespace mirevo
