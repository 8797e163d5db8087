/*
 * Asks Square for locations through SquareClient and turns the JSON replies into pairs of id and
 * name. Listing and selecting begin with the active connection, read once into a CallTarget; the
 * lookup after an authorization is handed its token and environment instead. Selecting a location
 * is the one path that writes, and it does so after Square's reply has passed the status check.
 */
#include "square/locations.h"

#include <nlohmann/json.hpp>

#include "text/form.h"
#include "text/unicode.h"

namespace mirevo {
namespace {

using Json = nlohmann::json;

// An absent member and one of another type both give nullopt, which compares unequal to "ACTIVE",
// so callers need no separate test.
std::optional<std::string> text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What a call on the active connection needs; the record is not read again.
struct CallTarget {
  // select_location stores its choice on this row, so the choice stays with the token that
  // verified it even if another connection becomes active during the call.
  std::int64_t connection_id = 0;
  text::Secret access_token;
  std::string environment;
};

CallTarget active_call_target(const SquareClient& client) {
  const std::optional<SquareConnection> active = client.active_connection();
  if (!active) throw SquareError(SquareFailure::not_connected, square_message::NOT_CONNECTED);
  // The white space is trimmed from the copy used for the call; the stored token is not changed.
  return {active->id, text::Secret{trim_white_space(active->access_token.view())},
          normalize_environment(active->environment)};
}

// `failed` is passed twice so that a missing reply and a refusal begin with the same words.
HttpClientReply location_get(const SquareClient& client, const CallTarget& target,
                             std::string path, std::string_view failed) {
  return client.send_accepted({.method = "GET",
                               .environment = target.environment,
                               .path = std::move(path),
                               .access_token = target.access_token},
                              {failed, failed, SquareCallTexts::Refusal::raw_body});
}

}  // namespace

std::vector<SquareLocationChoice> active_square_locations(std::string_view body) {
  const Json reply = square_reply_object(body, "locations");
  const auto list = reply.find("locations");
  if (list == reply.end() || list->is_null()) return {};
  if (!list->is_array()) throw SquareReplyError("Square's locations reply has no list");
  std::vector<SquareLocationChoice> active;
  for (const Json& location : *list) {
    // One malformed element fails the whole list, even when active locations were already
    // collected.
    if (!location.is_object()) throw SquareReplyError("Square's locations list holds a non-object");
    // The comparison is exact: "active" and a missing status are both passed over.
    if (text_member(location, "status") != "ACTIVE") continue;
    active.push_back({text_member(location, "id"), text_member(location, "name")});
  }
  return active;
}

std::vector<SquareLocationChoice> list_active_locations(const SquareClient& client) {
  const CallTarget target = active_call_target(client);
  const HttpClientReply reply =
      location_get(client, target, "/v2/locations", square_message::LOCATIONS_FAILED);
  return active_square_locations(reply.body);
}

SquareLocationChoice select_location(const SquareClient& client, const std::string& location_id) {
  const CallTarget target = active_call_target(client);
  const HttpClientReply reply =
      location_get(client, target,
                   "/v2/locations/" + text::percent_encode_opaque_segment(location_id),
                   square_message::VERIFY_FAILED);

  const Json parsed = square_reply_object(reply.body, "location");
  const auto found = parsed.find("location");
  // An absent or null `location` leaves this object empty, so it ends below as a location that is
  // not active rather than as a malformed reply.
  Json location = Json::object();
  if (found != parsed.end() && !found->is_null()) {
    if (!found->is_object()) throw SquareReplyError("Square's location reply has no object");
    location = *found;
  }
  if (text_member(location, "status") != "ACTIVE") {
    throw SquareError(SquareFailure::location_inactive, square_message::LOCATION_NOT_ACTIVE);
  }
  // The name may be nullopt here, as Square's reply need not hold one that is text.
  SquareLocationChoice choice{location_id, text_member(location, "name")};
  store_square_location(client.engine(), client.connections(), target.connection_id, choice);
  return choice;
}

std::optional<SquareLocationChoice> single_active_location(const SquareClient& client,
                                                           const text::Secret& access_token,
                                                           const std::string& environment) {
  const HttpClientReply reply = client.send_accepted(
      {.method = "GET", .environment = environment, .path = "/v2/locations",
       .access_token = access_token},
      {square_message::LOCATIONS_NO_REPLY, square_message::LOCATIONS_REFUSED,
       SquareCallTexts::Refusal::raw_body});
  std::vector<SquareLocationChoice> active = active_square_locations(reply.body);
  // The count is taken after the status filter: one active location among three listed is still
  // selected. The test also keeps front() from being called on an empty list.
  if (active.size() != 1) return std::nullopt;
  return std::move(active.front());
}

}  // namespace mirevo
