/*
 * Works out which lines of each changed order are new work and has the state store reopen the
 * ticket with those to make and the rest as earlier ones. A line is remembered as used only when
 * the store reports that it reopened the ticket, so lines whose attempt failed still count as new
 * work at the order's next change.
 */
#include "kds/added_items.h"

#include <exception>
#include <set>
#include <unordered_map>

#include "kds/listing.h"
#include "kds/tickets.h"
#include "log/log.h"

namespace mirevo {

void GrownOrders::bring_back(const SquareOrders& orders, const std::vector<OrderChange>& changes) {
  std::unordered_map<std::string, const OrderChange*> grown;
  for (const OrderChange& change : changes) {
    if (change.kind == OrderChange::Kind::removed || change.kind == OrderChange::Kind::cancelled) {
      // Forgetting the order lets the same line ids reopen it if it comes back later.
      reopened_by_.erase(change.order_id);
    }
    if (change.kind != OrderChange::Kind::changed) continue;
    if (change.added_lines.empty() && change.changed_lines.empty()) continue;
    grown.emplace(change.order_id, &change);
  }
  if (grown.empty()) return;
  for (const SquareOrder& order : orders) {
    const std::string id = kds_order_id(square_order_id(order.json));
    const auto found = grown.find(id);
    if (found == grown.end()) continue;
    const OrderChange& change = *found->second;
    std::set<std::string> to_make(change.added_lines.begin(), change.added_lines.end());
    to_make.insert(change.changed_lines.begin(), change.changed_lines.end());
    std::set<std::string>& used = reopened_by_[id];
    // With u2 and u3 in the change and u2 already used, just u3 stays to make, and u2 is listed
    // below among the earlier lines.
    std::erase_if(to_make, [&used](const std::string& uid) { return used.contains(uid); });
    std::vector<std::string> earlier;
    std::vector<std::string> added;
    const JsonValue lines = json_member(order.json, "line_items");
    if (!lines.is_array()) continue;
    for (JsonValue line : simdjson::dom::array(lines)) {
      const std::string key = item_state_key(line);
      if (key.empty()) continue;
      (to_make.contains(key) ? added : earlier).push_back(key);
    }
    if (added.empty()) continue;  // only lines without an id, or only removals
    try {
      if (store_.reopen_with_added_items(id, earlier, added)) used.insert(added.begin(), added.end());
    } catch (const std::exception& failure) {
      log::warning("Could not bring back order " + id + " with its added items: " + failure.what());
    }
    grown.erase(found);
  }
}

}  // namespace mirevo
