// What changed in the location's orders between two polls: orders that
// came, whose lines changed, that were cancelled or that left the window.
// Pure: no I/O.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "square/orders.h"
#include "text/utc_time.h"

namespace mirevo {

// What a poll remembers of one order of the window.
struct OrderSnapshot {
  bool cancelled = false;
  // Each line item's JSON text, by its uid ("#{position}" for a line without one).
  std::map<std::string, std::string> lines;
  // Everything else of the order that shows on its ticket, as one text.
  std::string rest;
};

// By kds_order_id. Holds the orders the listing would consider: created at
// or after `cutoff` (or without a readable created_at) and with an id;
// cancelled ones are kept, marked, so that a cancellation is seen.
using OrdersView = std::map<std::string, OrderSnapshot>;
[[nodiscard]] OrdersView orders_view(const SquareOrders& orders, UtcMicros cutoff);

struct OrderChange {
  enum class Kind {
    added,      // a new order
    changed,    // lines added, removed or changed (quantity, modifiers, ...)
    updated,    // only something besides its lines (state, receipt number, ...)
    cancelled,  // cancelled at Square
    removed,    // left the window
  };
  Kind kind = Kind::added;
  std::string order_id;  // the kds_order_id
  // changed: the line uids, by what happened to them.
  std::vector<std::string> added_lines{};
  std::vector<std::string> changed_lines{};
  std::vector<std::string> removed_lines{};
};

// "added", "changed", "updated", "cancelled", "removed".
[[nodiscard]] std::string_view change_name(OrderChange::Kind kind);

// In the order of the ids.
[[nodiscard]] std::vector<OrderChange> diff_views(const OrdersView& before, const OrdersView& after);

}  // namespace mirevo
