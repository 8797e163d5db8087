// A ticket the kitchen completed that gains items at Square comes back to
// the board: active, with only the new lines to make, the earlier ones shown
// as done. Seen by the shared poll, from its previous view of each order.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kds/order_changes.h"
#include "kds/state_store.h"
#include "square/orders.h"

namespace mirevo {

// Brings back the completed tickets whose orders grew, remembering which
// lines did it: one line reopens a ticket at most once, so a copy of an
// order that keeps coming back cannot keep reopening it.
class GrownOrders {
 public:
  explicit GrownOrders(KdsStateStore& store) : store_(store) {}

  // For each changed order of `orders` that gained or changed lines the
  // kitchen cooks and that the kitchen had completed: reopened in the state
  // store (those lines to make, the others done), unless each of them has
  // reopened it before. A state file that cannot be changed is logged and
  // the order left as it is. An order that left is forgotten.
  void bring_back(const SquareOrders& orders, const std::vector<OrderChange>& changes);

 private:
  KdsStateStore& store_;
  // By order id, the lines that reopened it.
  std::unordered_map<std::string, std::set<std::string>> reopened_by_;
};

}  // namespace mirevo
