// A ticket the kitchen completed that gains items at Square comes back to
// the board: active, with only the new lines to make, the earlier ones shown
// as done. Seen by the shared poll, from its previous view of each order.
#pragma once

#include <string>
#include <vector>

#include "kds/order_changes.h"
#include "kds/state_store.h"
#include "square/orders.h"

namespace mirevo {

// For each changed order of `orders` that gained or changed lines and that
// the kitchen had completed: reopened in the state store (added and changed
// lines to make, the others done). A state file that cannot be changed is
// logged and the order left as it is.
void bring_back_grown_orders(KdsStateStore& store, const SquareOrders& orders,
                             const std::vector<OrderChange>& changes);

}  // namespace mirevo
