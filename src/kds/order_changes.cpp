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

OrderSnapshot snapshot_of(const SquareOrder& order) {
  OrderSnapshot snapshot;
  snapshot.cancelled = is_cancelled(order.json);
  const JsonValue lines = json_member(order.json, "line_items");
  if (lines.is_array()) {
    std::size_t position = 0;
    for (JsonValue line : simdjson::dom::array(lines)) {
      std::string key{json_string(json_member(line, "uid")).value_or("")};
      if (key.empty()) key = '#' + std::to_string(position);
      snapshot.lines[key] = json_text(line);
      ++position;
    }
  }
  for (const char* member : {"state", "version", "updated_at", "fulfillments", "ticket_name",
                             "reference_id", "total_money"}) {
    snapshot.rest += json_text(json_member(order.json, member));
    snapshot.rest += '\n';
  }
  snapshot.rest += order.receipt_number.value_or("");
  return snapshot;
}

}  // namespace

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

std::vector<OrderChange> diff_views(const OrdersView& before, const OrdersView& after) {
  std::vector<OrderChange> changes;
  for (const auto& [id, now] : after) {
    const auto was = before.find(id);
    const bool shown_before = was != before.end() && !was->second.cancelled;
    if (now.cancelled) {
      if (shown_before) changes.push_back({.kind = OrderChange::Kind::cancelled, .order_id = id});
      continue;
    }
    if (!shown_before) {
      changes.push_back({.kind = OrderChange::Kind::added, .order_id = id});
      continue;
    }
    OrderChange change{.kind = OrderChange::Kind::changed, .order_id = id};
    for (const auto& [uid, text] : now.lines) {
      const auto old = was->second.lines.find(uid);
      if (old == was->second.lines.end()) {
        change.added_lines.push_back(uid);
      } else if (old->second != text) {
        change.changed_lines.push_back(uid);
      }
    }
    for (const auto& [uid, text] : was->second.lines) {
      if (!now.lines.contains(uid)) change.removed_lines.push_back(uid);
    }
    const bool lines_differ = !change.added_lines.empty() || !change.changed_lines.empty() ||
                              !change.removed_lines.empty();
    if (!lines_differ) {
      if (now.rest == was->second.rest) continue;
      change.kind = OrderChange::Kind::updated;
    }
    changes.push_back(std::move(change));
  }
  for (const auto& [id, was] : before) {
    if (!was.cancelled && !after.contains(id)) {
      changes.push_back({.kind = OrderChange::Kind::removed, .order_id = id});
    }
  }
  return changes;
}

}  // namespace mirevo
