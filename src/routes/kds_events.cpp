/*
 * Serves the kitchen's live event stream and lets screens read and change the shared board
 * settings. Request rules are declared once as static Body and Query objects, which both parse
 * requests and describe them in the route table. A stream request is checked for its view, opened
 * through the hub with that view's source, and only then announced to the feed. A settings change
 * is validated in full before it reaches the kitchen.
 */
#include "routes/kds_events.h"

#include <string>
#include <utility>

#include "http/errors.h"
#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "kds/board_settings.h"
#include "kds/kitchen.h"
#include "routes/kds_orders.h"

namespace mirevo {
using OrderedJson = nlohmann::ordered_json;

namespace {

struct BoardSettingsUpdate {
  std::int64_t amber_minutes = 0;
  std::int64_t red_minutes = 0;
  std::int64_t scheduled_lead_minutes = 0;
};

// Must stay above BOARD_BODY, which reads these defaults while it is built: statics in one source
// file are initialised in the order they are defined.
const BoardSettings BOARD_DEFAULTS;
constexpr http::IntRule MINUTES{.ge = BOARD_MINUTES_MIN, .le = BOARD_MINUTES_MAX};
// Red comes after amber, so never at the least minute.
constexpr http::IntRule RED_MINUTES{.ge = BOARD_MINUTES_MIN + 1, .le = BOARD_MINUTES_MAX};
const auto BOARD_BODY =
    http::Body<BoardSettingsUpdate>("BoardSettingsUpdate")
        .integer("amber_minutes", &BoardSettingsUpdate::amber_minutes,
                 BOARD_DEFAULTS.amber_minutes, MINUTES)
        .integer("red_minutes", &BoardSettingsUpdate::red_minutes, BOARD_DEFAULTS.red_minutes,
                 RED_MINUTES)
        .integer("scheduled_lead_minutes", &BoardSettingsUpdate::scheduled_lead_minutes,
                 BOARD_DEFAULTS.scheduled_lead_minutes, {.ge = 0, .le = LEAD_MINUTES_MAX});

// Absent members take their defaults; red must come after amber.
BoardSettings read_board_settings(const http::Request& request) {
  const BoardSettingsUpdate body = BOARD_BODY.read(request);
  // The field rules check each number alone, so the comparison between the two is made here. Amber
  // 10 with red 10 is refused, red 11 passes. Defaults are already filled in, so a body that gives
  // only an amber at or above the default red is refused too.
  if (body.red_minutes <= body.amber_minutes) {
    OrderedJson entry;
    entry["type"] = "greater_than";
    entry["loc"] = {"body", "red_minutes"};
    entry["msg"] = "Input should be greater than " + std::to_string(body.amber_minutes) +
                   " (amber_minutes)";
    entry["input"] = body.red_minutes;
    entry["ctx"] = {{"gt", body.amber_minutes}};
    throw http::ValidationError(OrderedJson::array({entry}));
  }
  // The values go in by position, so this order must match that of BoardSettings.
  return {body.amber_minutes, body.red_minutes, body.scheduled_lead_minutes};
}

http::Response board_reply(const BoardSettings& settings) {
  OrderedJson body;
  body["ok"] = true;
  // Held in a named variable because items() refers to the object it walks; a temporary could be
  // gone before the loop runs.
  const OrderedJson members = board_settings_json(settings);
  for (const auto& [key, value] : members.items()) body[key] = value;
  return http::json_ok(body);
}

struct EventsQuery {
  std::optional<std::string> view;
};
const auto EVENTS_QUERY = http::Query<EventsQuery>().optional_text(
    "view", &EventsQuery::view, {},
    "\"pickup\": only the guests' pickup board (pickup events); absent: the kitchen's events");

// The stream's view: "" for the kitchen's, or "pickup".
std::string events_view(const http::Request& request) {
  const EventsQuery query = EVENTS_QUERY.read(request);
  // An absent view becomes the empty string, which the rest of this code reads as the kitchen's
  // own stream. Any other value than PICKUP_EVENT ends in a validation error.
  if (!query.view || *query.view == PICKUP_EVENT) return query.view.value_or("");
  OrderedJson entry;
  entry["type"] = "literal_error";
  entry["loc"] = {"query", "view"};
  entry["msg"] = "Input should be 'pickup'";
  entry["input"] = *query.view;
  entry["ctx"] = {{"expected", "'pickup'"}};
  throw http::ValidationError(OrderedJson::array({entry}));
}

// Opens a stream for one screen and tells the feed about it. The view is read first, so a bad one
// throws before the hub or the feed is touched.
http::Response open_events(Kitchen& kitchen, http::EventHub& hub, const std::string& device,
                           const http::Request& request) {
  const std::string view = events_view(request);
  std::string resume;
  // The hub receives a null pointer when the header is absent, which keeps "no header" distinct
  // from a header with an empty value.
  const std::string* last_id = request.header("Last-Event-ID");
  if (last_id != nullptr) resume = *last_id;
  Feed& feed = kitchen.feed();
  // Only the kitchen's view supplies current events; the pickup view supplies an empty set and has
  // its own whole-list source.
  const auto current = [&feed, &view] { return view.empty() ? feed.current() : FeedEvents{}; };
  http::Response reply = hub.open(last_id != nullptr ? &resume : nullptr, current,
                                  view.empty() ? feed.whole_source() : feed.pickup_whole_source(), device, view);
  // Without a stream the hub's reply goes back as it is, and the feed does not count a screen that
  // never opened.
  if (!reply.stream) return reply;
  feed.screen_opened();
  // Its Ready names' time-outs are watched from now on.
  if (!view.empty()) feed.pickup().changed();
  return reply;
}

http::Response put_board_settings(Kitchen& kitchen, const http::Request& request) {
  const BoardSettings settings = read_board_settings(request);
  // Reached only with valid settings, since reading them throws otherwise and leaves the kitchen's
  // settings as they were.
  kitchen.set_board_settings(settings);
  return board_reply(settings);
}

}  // namespace

// The handlers hold shared pointers to the kitchen and the hub, keeping both alive with the
// routes. `device_of` may be empty: it is tested before each call, as calling an empty
// std::function throws, and the device name is then the empty string.
void register_kds_event_routes(http::RouteTable& table, std::shared_ptr<Kitchen> kitchen,
                               std::shared_ptr<http::EventHub> hub,
                               std::function<std::string(const http::Request&)> device_of) {
  http::RouteGroup group{table, "/kds", KDS_TAG};
  // Its whole list reads only the kitchen's files.
  http::Route& route = group.add(
      http::LOCAL_WORKER, "GET", "/events",
      [kitchen, hub, device_of = std::move(device_of)](const http::Request& request) {
        return open_events(*kitchen, *hub, device_of ? device_of(request) : std::string{}, request);
      },
      "kds_events");
  route.summary = "The kitchen's changes as Server-Sent Events";
  route.params = EVENTS_QUERY.params();
  route.reply_type = "text/event-stream";

  http::Route& get_board = group.add(
      http::LOCAL_WORKER, "GET", "/board-settings",
      [kitchen](const http::Request&) { return board_reply(kitchen->board_settings()); },
      "get_board_settings");
  get_board.summary = "The board's thresholds and lead time, the same on every screen";
  http::Route& put_board = group.add(
      http::LOCAL_WORKER, "PUT", "/board-settings",
      [kitchen](const http::Request& request) { return put_board_settings(*kitchen, request); },
      "update_board_settings");
  put_board.summary = "Change the board's thresholds and lead time for every screen";
  put_board.body_schema = BOARD_BODY.schema();
}

}  // namespace mirevo
