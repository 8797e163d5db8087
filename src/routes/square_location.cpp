#include "routes/square_location.h"

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "http/errors.h"
#include "http/fields.h"
#include "http/replies.h"
#include "square/client.h"
#include "square/connection.h"
#include "square/http_client.h"
#include "text/form.h"
#include "text/unicode.h"

namespace mirevo {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using http::HttpError;

constexpr std::string_view LOCATIONS_FAILED = "Could not load Square locations: ";
constexpr std::string_view VERIFY_FAILED = "Could not verify Square location: ";
constexpr std::string_view LOCATION_NOT_ACTIVE = "Square location is not active.";

const auto LOCATION_QUERY = http::Query<SquareLocationQuery>().text(
    "location_id", &SquareLocationQuery::location_id, {.min_length = 1},
    "The Square location whose orders the kitchen sees");

std::optional<std::string> text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

OrderedJson text_or_null(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// What a call on the active connection needs; the record is not read again.
struct CallTarget {
  std::int64_t connection_id = 0;
  std::string access_token;
  std::string base_url;
};

CallTarget active_call_target(const SquareClient& client) {
  db::Session session = SessionLocal(client.engine());
  const std::optional<SquareConnection> active = client.connections().find_active(session);
  session.commit();
  if (!active) throw HttpError(404, std::string(SQUARE_NOT_CONNECTED));
  return {active->id, std::string{trim_white_space(active->access_token)},
          base_url(normalize_environment(active->environment))};
}

// A reply with a status below 400, or the 502 of `prefix`.
HttpClientReply square_get(const CallTarget& target, const std::string& path,
                           std::string_view prefix) {
  HttpClientRequest request;
  request.method = "GET";
  request.url = target.base_url + path;
  request.headers = headers(target.access_token);
  HttpClientResult result = http_send(request);
  if (!result) throw HttpError(502, std::string(prefix) + result.error());
  if (result.reply().status >= 400) throw HttpError(502, std::string(prefix) + result.reply().body);
  return std::move(result).reply();
}

http::Response square_connection_status(const SquareClient& client) {
  db::Session session = SessionLocal(client.engine());
  const std::optional<SquareConnection> active = client.connections().find_active(session);
  session.commit();
  OrderedJson body;
  body["ok"] = true;
  body["connected"] = active.has_value();
  if (!active) return http::json_ok(body);
  body["merchant_id"] = active->merchant_id;
  body["location_id"] = text_or_null(active->location_id);
  body["location_name"] = text_or_null(active->location_name);
  body["environment"] = active->environment;
  body["token_expires_at"] = active->token_expires_at
                                 ? OrderedJson(utc_timestamp_text(*active->token_expires_at))
                                 : OrderedJson(nullptr);
  return http::json_ok(body);
}

http::Response square_locations(const SquareClient& client) {
  const CallTarget target = active_call_target(client);
  const HttpClientReply reply = square_get(target, "/v2/locations", LOCATIONS_FAILED);
  OrderedJson locations = OrderedJson::array();
  for (const SquareLocationChoice& location : active_square_locations(reply.body)) {
    OrderedJson entry;
    entry["id"] = text_or_null(location.id);
    entry["name"] = text_or_null(location.name);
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
  const CallTarget target = active_call_target(client);
  const HttpClientReply reply =
      square_get(target, "/v2/locations/" + text::percent_encode_opaque_segment(query.location_id), VERIFY_FAILED);

  const Json parsed = square_reply_object(reply.body, "location");
  const auto found = parsed.find("location");
  Json location = Json::object();
  if (found != parsed.end() && !found->is_null()) {
    if (!found->is_object()) throw SquareReplyError("Square's location reply has no object");
    location = *found;
  }
  if (text_member(location, "status") != "ACTIVE") {
    throw HttpError(400, std::string(LOCATION_NOT_ACTIVE));
  }
  // Stored as asked for, not Square's `id`: "main" names the main location.
  const SquareLocationChoice choice{query.location_id, text_member(location, "name")};
  store_square_location(client.engine(), client.connections(), target.connection_id, choice);

  OrderedJson body;
  body["ok"] = true;
  body["location_id"] = *choice.id;
  body["location_name"] = text_or_null(choice.name);
  return http::json_ok(body);
}

http::Response square_disconnect(const SquareClient& client) {
  deactivate_active_connection(client.engine(), client.connections());
  OrderedJson body;
  body["ok"] = true;
  body["connected"] = false;
  return http::json_ok(body);
}

}  // namespace

std::vector<SquareLocationChoice> active_square_locations(std::string_view body) {
  const Json reply = square_reply_object(body, "locations");
  const auto list = reply.find("locations");
  if (list == reply.end() || list->is_null()) return {};
  if (!list->is_array()) throw SquareReplyError("Square's locations reply has no list");
  std::vector<SquareLocationChoice> active;
  for (const Json& location : *list) {
    if (!location.is_object()) throw SquareReplyError("Square's locations list holds a non-object");
    if (text_member(location, "status") != "ACTIVE") continue;
    active.push_back({text_member(location, "id"), text_member(location, "name")});
  }
  return active;
}

void add_square_location_routes(http::RouteGroup& group, ServiceContext& context) {
  const std::shared_ptr<SquareClient> client = context.square_client;

  group.add("GET", "/connection",
            [client](const http::Request&) { return square_connection_status(*client); },
            "square_connection_status")
      .summary = "The active Square connection, without its tokens";
  group.add("GET", "/locations",
            [client](const http::Request&) { return square_locations(*client); },
            "square_locations")
      .summary = "The merchant's active Square locations";
  http::Route& select = group.add(
      "POST", "/location",
      [client](const http::Request& request) { return square_select_location(*client, request); },
      "square_select_location");
  select.summary = "Choose the location whose orders the kitchen sees";
  select.params = LOCATION_QUERY.params();
  group.add("POST", "/disconnect",
            [client](const http::Request&) { return square_disconnect(*client); },
            "square_disconnect")
      .summary = "Disconnect Square, keeping the record for a reconnection";
}

}  // namespace mirevo
