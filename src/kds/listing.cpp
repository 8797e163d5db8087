/*
 * Writes orders from Square as the kitchen's ticket JSON. kds_orders_reply filters through
 * listed_orders, reads the state of what remains in one store call, sorts and counts, then has
 * write_kds_ticket write each ticket into one JsonWriter. The orders, ids and states are parallel
 * by index, so they must be kept in step. write_kds_ticket adds station routing and the Square
 * mark through callbacks given to write_square_ticket, and leaves either out when it does not
 * apply.
 */
#include "kds/listing.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "json/writer.h"
#include "kds/ready_writer.h"
#include "kds/tickets.h"
#include "square/datetime.h"
#include "text/unicode.h"

namespace mirevo {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A line's uid as the state file keys it.
std::string id_text(JsonValue uid) {
  // An integer uid is keyed by its number text; a missing uid or one of any other type gives "",
  // which item_status takes as no id.
  if (const auto text = json_string(uid)) return std::string{*text};
  if (uid.type() == simdjson::dom::element_type::INT64 ||
      uid.type() == simdjson::dom::element_type::UINT64) {
    return json_value_number_text(uid);
  }
  return {};
}

// An item is done only when its entry is an object whose status is exactly
// "completed"; an item without an id never is.
std::string_view item_status(JsonValue line, const Json& item_statuses) {
  const std::string key = item_state_key(line);
  if (key.empty()) return STATUS_ACTIVE;
  const auto entry = item_statuses.find(key);
  if (entry == item_statuses.end() || !entry->is_object()) return STATUS_ACTIVE;
  const auto status = entry->find("status");
  return status != entry->end() && is_text(*status, STATUS_COMPLETED) ? STATUS_COMPLETED
                                                                      : STATUS_ACTIVE;
}

}  // namespace

std::string item_state_key(JsonValue line) { return id_text(json_member(line, "uid")); }

// Case is ignored, so "canceled" matches too, while a missing or non-text state counts as not
// cancelled.
bool is_cancelled(JsonValue order) {
  const auto state = json_string(json_member(order, "state"));
  if (!state) return false;
  const auto upper = upper_ascii(*state);
  return upper && *upper == "CANCELED";
}

nlohmann::ordered_json station_progress_json(const StationRouter& router,
                                             const std::vector<StationProgress>& progress) {
  OrderedJson out = OrderedJson::array();
  for (const StationProgress& station : progress) {
    OrderedJson entry;
    // station.station is an index into the document's stations, so the progress must come from
    // this same router.
    entry["id"] = router.document().stations[station.station].id;
    entry["done"] = station.done;
    entry["total"] = station.total;
    entry["done_at"] = station.done_at ? OrderedJson(*station.done_at) : OrderedJson(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

void write_kds_ticket(JsonWriter& out, const SquareOrder& order, const OrderStateRecord& state,
                      TimePoint now, const TicketRouting& routing, const ReadyWriter* ready) {
  const auto kds_status = [&state](JsonWriter& item, JsonValue line) {
    item.key("kds_status").text(item_status(line, state.item_statuses));
  };
  // Last of all, and only while the kitchen tells Square.
  const std::optional<ReadyMark> mark =
      ready != nullptr ? ready->mark_of(kds_order_id(square_order_id(order.json))) : std::nullopt;
  const auto ready_member = [&mark](JsonWriter& ticket) {
    if (!mark) return;
    ticket.key("square_ready").begin_object();
    ticket.key("status").text(mark->status);
    ticket.key("reason");
    if (mark->reason) {
      ticket.text(*mark->reason);
    } else {
      ticket.null();
    }
    ticket.key("at");
    if (mark->at) {
      ticket.text(*mark->at);
    } else {
      ticket.null();
    }
    ticket.end_object();
  };
  // Without active routing the ticket carries no stations or unrouted members, and routing.router
  // is not dereferenced.
  if (!routing.active()) {
    if (mark) {
      write_square_ticket(out, order, state, now, kds_status, {}, ready_member);
    } else {
      write_square_ticket(out, order, state, now, kds_status);
    }
    return;
  }
  const StationRouter& router = *routing.router;
  const TicketFacts facts = ticket_facts(order);
  const std::vector<LineRoute> routes = router.route(facts, routing.catalog);
  const auto& stations = router.document().stations;
  std::size_t line = 0;
  const auto item_routing = [&](JsonWriter& item, JsonValue) {
    // Routes are matched to lines by a running count, so this relies on being called once per
    // line, in the order of the facts. A line beyond the routes gets an empty route.
    const LineRoute route = line < routes.size() ? routes[line] : LineRoute{};
    ++line;
    item.key("stations").begin_array();
    for (std::size_t s = 0; s < stations.size(); ++s) {
      // Bit s stands for the station at index s: a value of 5, binary 101, lists the stations at 0
      // and 2.
      if ((route.stations >> s) & 1U) item.text(stations[s].id);
    }
    item.end_array();
    item.key("unrouted").boolean(route.unrouted);
  };
  const auto ticket_routing = [&](JsonWriter& ticket) {
    ticket.key("stations").begin_array();
    for (const StationProgress& station :
         router.progress(facts, routes, state.item_statuses, state.station_done)) {
      ticket.begin_object();
      ticket.key("id").text(stations[station.station].id);
      ticket.key("done").integer(static_cast<std::int64_t>(station.done));
      ticket.key("total").integer(static_cast<std::int64_t>(station.total));
      ticket.key("done_at");
      if (station.done_at) {
        ticket.text(*station.done_at);
      } else {
        ticket.null();
      }
      ticket.end_object();
    }
    ticket.end_array();
    // Called here because ticket_routing is the one ticket callback passed below; the mark
    // therefore follows the stations.
    ready_member(ticket);
  };
  write_square_ticket(out, order, state, now, kds_status, item_routing, ticket_routing);
}

// The result holds pointers into orders, which must outlive it. Each kept order adds one entry to
// both lists, so equal indexes belong together.
ListedOrders listed_orders(const SquareOrders& orders, std::int64_t max_age_hours, TimePoint now) {
  using namespace std::chrono;
  const UtcMicros cutoff = floor<microseconds>(now) - hours{max_age_hours};
  ListedOrders listed;
  for (const SquareOrder& order : orders) {
    if (is_cancelled(order.json)) continue;
    const auto created = parse_square_datetime(json_member(order.json, "created_at"));
    // An unreadable created_at keeps the order, since its age is unknown. With 24 hours, an order
    // exactly 24 hours old stays and an older one goes.
    if (created && *created < cutoff) continue;
    const std::string id = square_order_id(order.json);
    if (id.empty()) continue;
    listed.orders.push_back(&order);
    listed.ids.push_back(kds_order_id(id));
  }
  return listed;
}

std::string kds_orders_reply(const SquareOrders& orders, const KdsOrdersQuery& query,
                             const KdsStateStore& store, const Clock& clock,
                             const TicketRouting& routing, const ReadyWriter* ready) {
  using namespace std::chrono;
  // One time serves the age cutoff and all the tickets, so they agree with each other.
  const TimePoint now = clock();
  const ListedOrders listed_now = listed_orders(orders, query.max_age_hours, now);
  const std::vector<const SquareOrder*>& kept = listed_now.orders;
  const std::vector<std::string>& ids = listed_now.ids;
  // One read of the state file for the whole listing, under one hold of its lock.
  const std::vector<OrderStateRecord> states = store.get_order_states(ids);

  struct Listed {
    std::string_view created_at;  // the sort key: the text, or "" for any other value
    std::size_t index;            // into kept and states
  };
  std::vector<Listed> listed;
  std::int64_t active = 0;
  std::int64_t completed = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Dropped before counting, so without include_completed a stored completion is missing from
    // completed_count too. The counts go by ticket_kds_status, and a ticket with any other status
    // is listed but adds to neither.
    if (!query.include_completed && states[i].status == STATUS_COMPLETED) continue;
    const std::string_view status = ticket_kds_status(states[i]);
    if (status == STATUS_ACTIVE) ++active;
    if (status == STATUS_COMPLETED) ++completed;
    // created_at is a view of text inside the parsed orders, and i keeps the link to kept and
    // states through the sort.
    listed.push_back({json_string(json_member(kept[i]->json, "created_at")).value_or(""), i});
  }
  // Byte order of UTF-8 is code-point order; equal keys keep Square's order.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.created_at < b.created_at; });

  JsonWriter out{1024 + 1536 * listed.size()};
  out.begin_object();
  out.key("ok").boolean(true);
  out.key("fetched_at").text(iso_now(clock));
  out.key("active_count").integer(active);
  out.key("completed_count").integer(completed);
  out.key("orders").begin_array();
  for (const Listed& entry : listed) {
    write_kds_ticket(out, *kept[entry.index], states[entry.index], now, routing, ready);
  }
  out.end_array();
  out.end_object();
  return std::move(out).take();
}

// Has the members of a normal listing, with connected and message added and no orders. ok stays
// true: not being connected is reported as a state, not as a failed request.
OrderedJson kds_not_connected_reply(const std::string& message, const Clock& clock) {
  OrderedJson body;
  body["ok"] = true;
  body["connected"] = false;
  body["fetched_at"] = iso_now(clock);
  body["active_count"] = 0;
  body["completed_count"] = 0;
  body["orders"] = OrderedJson::array();
  body["message"] = message;
  return body;
}

}  // namespace mirevo
