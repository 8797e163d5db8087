// What the shared poll reports between two views of the window's orders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kds/order_changes.h"
#include "support/square_orders.h"

namespace mirevo::test {
namespace {
using Json = nlohmann::json;

// Midnight UTC on 1 January 2026. The default creation time in order(), 10:00 that day, falls
// inside the window, while the "too old" case at 23:59:59 the day before misses it by one second.
const UtcMicros CUTOFF = std::chrono::floor<std::chrono::microseconds>(
    std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});

Json line(const std::string& uid, const std::string& quantity = "1") {
  return {{"uid", uid}, {"name", "Soup"}, {"quantity", quantity}};
}
Json order(const std::string& id, std::vector<Json> lines, const std::string& state = "OPEN",
           const std::string& created = "2026-01-01T10:00:00Z") {
  return {{"id", id}, {"state", state}, {"created_at", created}, {"line_items", lines}};
}

// Flattens the changes into one string in the order diff_views gives them, so a wrong order fails
// as well as a wrong kind. Within a change, added lines come first (+), then changed (~), then
// removed (-).
std::string summary(const std::vector<OrderChange>& changes) {
  std::string out;
  for (const OrderChange& c : changes) {
    out += std::string(change_name(c.kind)) + " " + c.order_id;
    for (const auto& uid : c.added_lines) out += " +" + uid;
    for (const auto& uid : c.changed_lines) out += " ~" + uid;
    for (const auto& uid : c.removed_lines) out += " -" + uid;
    out += ";";
  }
  return out;
}

TEST(OrderChanges, EachKindOfChangeIsToldOnce) {
  struct Case {
    const char* name;
    std::vector<Json> before;
    std::vector<Json> after;
    std::string changes;
  };
  // Lines are matched by uid. In the mixed case uid 2 stays but its quantity goes from 1 to 2, so
  // it is ~2, while 4 is new and 3 is gone. A change that touches no line reads "updated" rather
  // than "changed".
  const Case cases[] = {
      {"nothing changed", {order("a", {line("1")})}, {order("a", {line("1")})}, ""},
      {"a new order", {}, {order("a", {line("1")})}, "added square:a;"},
      {"a line added, one changed, one removed",
       {order("a", {line("1"), line("2"), line("3")})},
       {order("a", {line("1"), line("2", "2"), line("4")})},
       "changed square:a +4 ~2 -3;"},
      {"only the state changed", {order("a", {line("1")})},
       {order("a", {line("1")}, "COMPLETED")}, "updated square:a;"},
      {"cancelled, in any case of letters", {order("a", {line("1")})},
       {order("a", {line("1")}, "canceled")}, "cancelled square:a;"},
      {"cancelled before it was ever shown", {}, {order("a", {line("1")}, "CANCELED")}, ""},
      {"left the window", {order("a", {line("1")})}, {}, "removed square:a;"},
      {"too old for the window", {},
       {order("a", {line("1")}, "OPEN", "2025-12-31T23:59:59Z")}, ""},
      {"no id", {}, {order(" ", {line("1")})}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both views use the same cutoff, so a difference can come only from the orders.
    const OrdersView before = orders_view(square_orders(c.before), CUTOFF);
    const OrdersView after = orders_view(square_orders(c.after), CUTOFF);
    EXPECT_EQ(summary(diff_views(before, after)), c.changes);
  }
}

}  // namespace
}  // namespace mirevo::test
