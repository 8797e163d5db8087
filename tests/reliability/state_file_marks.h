// Whether the state file kept a ticket change that was answered 200: the
// mark the change left on its order, or on one item of it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace mirevo::test {

struct StateMark {
  std::string order_id;
  std::string item_id;  // empty for a change of the order itself
  std::string status;
  std::string updated_at;
};

// The member `key` of `object` when both are there; null otherwise, so a
// damaged file reads as missing marks rather than throwing.
inline const nlohmann::json& member(const nlohmann::json& object, const std::string& key) {
  static const nlohmann::json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// What the file's "orders" lack of `mark`, or "" when they hold it.
inline std::string missing(const nlohmann::json& orders, const StateMark& mark) {
  const nlohmann::json& entry = member(orders, mark.order_id);
  if (!entry.is_object()) return "no entry";
  const nlohmann::json& kept =
      mark.item_id.empty() ? entry : member(member(entry, "item_statuses"), mark.item_id);
  if (!kept.is_object()) return "no item entry";
  if (kept.value("status", "") != mark.status) return "status " + kept.value("status", "?");
  if (kept.value("updated_at", "") != mark.updated_at) {
    return "updated_at " + kept.value("updated_at", "?") + " for " + mark.updated_at;
  }
  return "";
}

}  // namespace mirevo::test
