// What changed in the location's orders between two polls: orders that
// came, whose lines changed, that were cancelled or that left the window.
// Pure: no I/O.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "square/orders.h"
#include "text/utc_time.h"

namespace mirevo {

// What a poll remembers of one order of the window.
struct OrderSnapshot {
  bool cancelled = false;
  // What the kitchen cooks of each line (name, variation, quantity and its
  // unit, modifiers, note; no price), as one text, by its uid
  // ("#{position}" for a line without one).
  std::map<std::string, std::string> lines;
  // Everything else of the order that shows on its ticket, as one text.
  std::string rest;
  std::string receipt_number;
};

[[nodiscard]] OrderSnapshot snapshot_of(const SquareOrder& order);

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

// What changed in one order; none when nothing the screens show did. Null
// for an order not in that view.
[[nodiscard]] std::optional<OrderChange> diff_order(const std::string& id,
                                                    const OrderSnapshot* before,
                                                    const OrderSnapshot* after);

// In the order of the ids.
[[nodiscard]] std::vector<OrderChange> diff_views(const OrdersView& before, const OrdersView& after);

}  // namespace mirevo
