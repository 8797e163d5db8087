// The ticket listing: the Square orders of a search, filtered, each with its
// state, as the display's tickets, counted and sorted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "kds/state_store.h"
#include "kds/stations.h"
#include "square/orders.h"
#include "text/utc_time.h"

namespace mirevo {

class ReadyWriter;

struct KdsOrdersQuery {
  std::int64_t first = 50;
  std::int64_t max_age_hours = 12;
  bool include_completed = true;
  bool pos_only = false;  // accepted and validated; changes nothing
};

// The listing reply for orders as the Square client gave them (newest
// first): cancelled, too old and id-less orders dropped, the states read in
// one go, tickets built, items marked, sorted by created_at text (stable),
// counted. The clock is read for the cut-off and again for fetched_at.
// Written as JSON text: the reply's size makes building a document first its
// main cost. With `routing` active, every ticket carries its routing; with
// `ready` telling Square, its square_ready.
[[nodiscard]] std::string kds_orders_reply(const SquareOrders& orders, const KdsOrdersQuery& query,
                                           const KdsStateStore& store,
                                           const Clock& clock = system_now,
                                           const TicketRouting& routing = {},
                                           const ReadyWriter* ready = nullptr);
// The orders a listing shows, in the orders' order, with their kitchen ids:
// cancelled, id-less and more than `max_age_hours` old ones left out.
struct ListedOrders {
  std::vector<const SquareOrder*> orders;
  std::vector<std::string> ids;
};
[[nodiscard]] ListedOrders listed_orders(const SquareOrders& orders, std::int64_t max_age_hours,
                                         TimePoint now);

// The key of a line item's entry in the state file: its uid as text, or
// "" for a line that has none (such an item is never marked).
[[nodiscard]] std::string item_state_key(JsonValue line);

// Any case: "canceled", "Canceled" and "CANCELED" are all gone from Square's view.
[[nodiscard]] bool is_cancelled(JsonValue order);

// One ticket as the listing writes it: the order's ticket with its state,
// each item with its kds_status. With `routing` active, after every other
// member: on each item `stations` (the ids of the stations it goes to, in the
// document's order) and `unrouted` (no rule matched it), on the ticket
// `stations`, [{id, done, total, done_at}] for each station with lines on it.
// Last, while `ready` (may be null) tells Square: `square_ready`, {status,
// reason, at}.
void write_kds_ticket(JsonWriter& out, const SquareOrder& order, const OrderStateRecord& state,
                      TimePoint now, const TicketRouting& routing = {},
                      const ReadyWriter* ready = nullptr);
// The ticket's `stations` member as JSON, for the events of a station's change.
[[nodiscard]] nlohmann::ordered_json station_progress_json(const StationRouter& router,
                                                           const std::vector<StationProgress>& progress);

// ok, connected false, fetched_at, both counts 0, no orders, the message.
[[nodiscard]] nlohmann::ordered_json kds_not_connected_reply(const std::string& message,
                                                             const Clock& clock = system_now);

}  // namespace mirevo
