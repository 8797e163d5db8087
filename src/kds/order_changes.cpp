/*
 * Turns Square orders into comparable snapshots and tells two polls' views apart. orders_view
 * keeps one snapshot per order, snapshot_of flattens the order into texts, and diff_views pairs
 * two views by id for diff_order to name the change. Comparison is by text alone, so a member not
 * written into a snapshot can change without any event, and adding one to it widens what counts as
 * a change.
 */
#include "kds/order_changes.h"

#include "json/writer.h"
#include "kds/listing.h"
#include "kds/tickets.h"
#include "square/datetime.h"

namespace mirevo {
namespace {

std::string json_text(JsonValue value) {
  JsonWriter out;
  write_json(out, value);
  return std::move(out).take();
}

// A line as the kitchen cooks it: a change of its price alone is none.
std::string kitchen_text(JsonValue line) {
  // Values are written without their names, so their fixed order is what tells them apart.
  JsonWriter out;
  out.begin_array();
  for (const char* member :
       {"name", "variation_name", "catalog_object_id", "quantity", "quantity_unit", "note"}) {
    write_json(out, json_member(line, member));
  }
  out.begin_array();
  const JsonValue modifiers = json_member(line, "modifiers");
  if (modifiers.is_array()) {
    // All modifiers go flat into one inner array, three values each, in Square's order: the same
    // modifiers in another order make another text, and so a changed line.
    for (JsonValue modifier : simdjson::dom::array(modifiers)) {
      for (const char* member : {"name", "catalog_object_id", "quantity"}) {
        write_json(out, json_member(modifier, member));
      }
    }
  }
  out.end_array();
  out.end_array();
  return std::move(out).take();
}

}  // namespace

OrderSnapshot snapshot_of(const SquareOrder& order) {
  OrderSnapshot snapshot;
  snapshot.cancelled = is_cancelled(order.json);
  const JsonValue lines = json_member(order.json, "line_items");
  if (lines.is_array()) {
    std::size_t position = 0;
    for (JsonValue line : simdjson::dom::array(lines)) {
      std::string key{json_string(json_member(line, "uid")).value_or("")};
      // The position counts every line, so a third line without a uid is "#2" even when the first
      // two have one.
      if (key.empty()) key = '#' + std::to_string(position);
      snapshot.lines[key] = kitchen_text(line);
      ++position;
    }
  }
  for (const char* member : {"state", "version", "updated_at", "fulfillments", "ticket_name",
                             "reference_id", "total_money"}) {
    // With version among the members, a new version alone is enough for an update.
    snapshot.rest += json_text(json_member(order.json, member));
    snapshot.rest += '\n';
  }
  snapshot.receipt_number = order.receipt_number.value_or("");
  return snapshot;
}

OrdersView orders_view(const SquareOrders& orders, UtcMicros cutoff) {
  OrdersView view;
  for (const SquareOrder& order : orders) {
    const auto created = parse_square_datetime(json_member(order.json, "created_at"));
    if (created && *created < cutoff) continue;
    const std::string id = square_order_id(order.json);
    if (id.empty()) continue;
    // Newest first: a duplicate further down (a page that shifted) is older news.
    view.emplace(kds_order_id(id), snapshot_of(order));
  }
  return view;
}

std::string_view change_name(OrderChange::Kind kind) {
  switch (kind) {
    case OrderChange::Kind::added: return "added";
    case OrderChange::Kind::changed: return "changed";
    case OrderChange::Kind::updated: return "updated";
    case OrderChange::Kind::cancelled: return "cancelled";
    case OrderChange::Kind::removed: return "removed";
  }
  return "updated";
}

std::optional<OrderChange> diff_order(const std::string& id, const OrderSnapshot* before,
                                      const OrderSnapshot* after) {
  // A cancelled snapshot counts as not shown: cancelled then gone gives no change, cancelled then
  // open again gives added.
  const bool shown_before = before != nullptr && !before->cancelled;
  if (after == nullptr) {
    if (!shown_before) return std::nullopt;
    return OrderChange{.kind = OrderChange::Kind::removed, .order_id = id};
  }
  if (after->cancelled) {
    if (!shown_before) return std::nullopt;
    return OrderChange{.kind = OrderChange::Kind::cancelled, .order_id = id};
  }
  if (!shown_before) return OrderChange{.kind = OrderChange::Kind::added, .order_id = id};
  OrderChange change{.kind = OrderChange::Kind::changed, .order_id = id};
  // Past the checks above neither pointer is null and neither order is cancelled.
  for (const auto& [uid, text] : after->lines) {
    const auto old = before->lines.find(uid);
    if (old == before->lines.end()) {
      change.added_lines.push_back(uid);
    } else if (old->second != text) {
      change.changed_lines.push_back(uid);
    }
  }
  for (const auto& [uid, text] : before->lines) {
    if (!after->lines.contains(uid)) change.removed_lines.push_back(uid);
  }
  const bool lines_differ = !change.added_lines.empty() || !change.changed_lines.empty() ||
                            !change.removed_lines.empty();
  // Line changes win: a quantity going from 1 to 2 that also raises the version gives one changed,
  // with the uid in changed_lines, and no updated beside it.
  if (!lines_differ) {
    if (after->rest == before->rest && after->receipt_number == before->receipt_number) {
      return std::nullopt;
    }
    change.kind = OrderChange::Kind::updated;
  }
  return change;
}

std::vector<OrderChange> diff_views(const OrdersView& before, const OrdersView& after) {
  std::vector<OrderChange> changes;
  for (const auto& [id, now] : after) {
    const auto was = before.find(id);
    auto change = diff_order(id, was == before.end() ? nullptr : &was->second, &now);
    if (change) changes.push_back(std::move(*change));
  }
  // Only ids missing from the newer view are left, so removals come after all other changes.
  for (const auto& [id, was] : before) {
    if (after.contains(id)) continue;
    auto change = diff_order(id, &was, nullptr);
    if (change) changes.push_back(std::move(*change));
  }
  return changes;
}

}  // namespace mirevo
