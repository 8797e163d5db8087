// GET /kds/events, and GET/PUT /kds/board-settings: the kitchen's changes pushed to every screen as
// Server-Sent Events, fed by one shared poll of Square and by the ticket
// state store's saved changes.
//
// Events (the data of each is one line of JSON):
//   orders      the whole ticket list, as GET /kds/orders gives it with its
//               defaults (or its not-connected reply); on connect, after the
//               poll (re)starts, and when Square is connected again
//   order       {change, id, ticket, added_lines, changed_lines, removed_lines}
//               change: added, changed, updated, cancelled, removed; ticket
//               is null for cancelled and removed. A ticket the kitchen had
//               completed that gains items comes back active, its
//               added_item_ids naming the new items (after a "status" event)
//   kitchen     {change, order_id, ...}: "status" and "recall" with the order
//               state record, "item" with item_id, status and updated_at
//   board-settings  the kitchen-wide board settings
//   connection  {square, message, last_good_poll, time}, square being
//               "reachable", "unreachable" or "not_connected"; after every
//               poll and on connect, without an id
#pragma once

#include <filesystem>
#include <memory>

#include "http/event_stream.h"
#include "http/types.h"

namespace mirevo {

class KdsEvents;
class SquareClient;

struct KdsEventDeps {
  std::shared_ptr<SquareClient> client;
  std::filesystem::path state_file;  // kds_square_state.json; the board settings sit beside it
};

// Registers GET /kds/events and the board settings pair; the returned object lives as long as the routes
// (tests and benchmarks may look at it).
std::shared_ptr<KdsEvents> register_kds_event_routes(http::RouteTable& table,
                                                     const KdsEventDeps& deps);

// For tests and benchmarks.
[[nodiscard]] const http::EventHub& event_hub(const KdsEvents& events);
[[nodiscard]] std::uint64_t event_polls(const KdsEvents& events);

}  // namespace mirevo
