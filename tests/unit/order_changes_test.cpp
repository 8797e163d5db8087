// What the shared poll reports between two views of the window's orders.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kds/order_changes.h"
#include "kds/tickets.h"
#include "kds/window_view.h"
#include "support/square_orders.h"

namespace mirevo::test {
namespace {
using Json = nlohmann::json;

// Checks how two views of an order window are compared, using small Square-shaped orders built in
// JSON. One test builds both views from scratch and compares them; the others feed a single
// WindowView, whose state carries from each merge to the next publish. Expected changes are
// written as one compact string, made by summary. CUTOFF, midnight UTC on 1 January 2026, starts
// the window, so the default creation time of 10:00 that day is inside and 23:59:59 the evening
// before is one second too old.
const UtcMicros CUTOFF = std::chrono::floor<std::chrono::microseconds>(
    std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});

// Quantity is text because Square sends it as a string. The name is the same on each line, so only
// the uid tells lines apart.
Json line(const std::string& uid, const std::string& quantity = "1") {
  return {{"uid", uid}, {"name", "Soup"}, {"quantity", quantity}};
}
// Works on its own copy, so the caller's order or line can be used again unchanged.
Json with(Json copy, const std::string& key, Json value) {
  copy[key] = std::move(value);
  return copy;
}
// Sets the unit price and the line total together, as a real price change would move both; the
// order's own total has to be set separately.
Json priced(Json copy, int cents) {
  copy["base_price_money"] = {{"amount", cents}, {"currency", "USD"}};
  copy["total_money"] = {{"amount", cents}, {"currency", "USD"}};
  return copy;
}
// Leaves out version and updated_at, which the WindowView tests add through copy.
Json order(const std::string& id, std::vector<Json> lines, const std::string& state = "OPEN",
           const std::string& created = "2026-01-01T10:00:00Z") {
  return {{"id", id}, {"state", state}, {"created_at", created}, {"line_items", lines}};
}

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
      {"only a price changed: the total shows, no line does", {order("a", {line("1")})},
       {with(order("a", {priced(line("1"), 900)}), "total_money", {{"amount", 900}, {"currency", "USD"}})},
       "updated square:a;"},
      {"a note, a variation, a modifier each change what is cooked",
       {order("a", {line("1"), line("2"), line("3")})},
       {order("a", {with(line("1"), "note", "no salt"), with(line("2"), "variation_name", "Large"),
                    with(line("3"), "modifiers", Json::array({{{"name", "Extra cheese"}}}))})},
       "changed square:a ~1 ~2 ~3;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both views use the same cutoff, so an order can't seem to arrive or leave merely because the
    // window moved.
    const OrdersView before = orders_view(square_orders(c.before), CUTOFF);
    const OrdersView after = orders_view(square_orders(c.after), CUTOFF);
    EXPECT_EQ(summary(diff_views(before, after)), c.changes);
  }
}

// Without a version the key is absent, not null, which is the shape that makes updated_at decide
// between copies.
Json copy(Json order, std::optional<int> version, const std::string& updated) {
  if (version) order["version"] = *version;
  order["updated_at"] = updated;
  return order;
}

// The poll's view across reads: which copy of an order counts, and when an
// order that a read did not bring leaves.
TEST(WindowView, KeepsTheNewestCopyAndDropsOrdersOnlyWhenSureTheyAreGone) {
  const Json a1 = copy(order("a", {line("1")}), 1, "2026-01-01T10:00:00Z");
  // Newer than a1 by both version and time, with a second line, so taking it in shows as "+2" and
  // falling back to a1 would show as "-2".
  const Json a2 = copy(order("a", {line("1"), line("2")}), 2, "2026-01-01T10:01:00Z");
  // Has the latest updated_at of the three copies but the lower version. It must lose to a2, which
  // proves that version outranks time.
  const Json stale = copy(order("a", {line("1")}), 1, "2026-01-01T10:05:00Z");
  const Json pos1 = copy(order("p", {line("1")}), std::nullopt, "2026-01-01T10:00:00Z");
  const Json pos2 = copy(order("p", {line("1"), line("2")}), std::nullopt, "2026-01-01T10:01:00Z");
  const Json b = copy(order("b", {line("1")}), 1, "2026-01-01T10:00:00Z");
  // Created at 09:00, before the 09:30 that after_nine stands for, so a whole read reaching back
  // only to 09:30 says nothing about it.
  const Json old = copy(order("old", {line("1")}, "OPEN", "2026-01-01T09:00:00Z"), 1,
                        "2026-01-01T09:00:00Z");
  const UtcMicros covered_all = CUTOFF;
  const UtcMicros after_nine = CUTOFF + std::chrono::hours(9) + std::chrono::minutes(30);
  struct Read {
    std::vector<Json> orders;
    // Without a value the read brings changes only, and an order's absence from it means nothing.
    // With one, absence counts as a miss for orders the read reached back to.
    std::optional<UtcMicros> covered_from = std::nullopt;  // a whole read
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;  // the first one given out unjudged
    std::string changes;      // of all the later reads together
  };
  // Traced for the removal case: the first read brings a and b, the second lacks b and only notes
  // the miss, the third lacks it again and b is removed. In the case before it, b comes back after
  // one miss, so nothing is reported.
  const Case cases[] = {
      {"a higher version replaces; an older one after it is ignored",
       {{{a1}}, {{a2, a1}}, {{a1}}, {{stale}}}, "changed square:a +2;"},
      {"two versions in one reply, whichever comes first", {{{a1}}, {{a1, a2}}, {{a2, a1}}},
       "changed square:a +2;"},
      {"without versions, the later updated_at", {{{pos1}}, {{pos2}}, {{pos1}}}, "changed square:p +2;"},
      {"a read of changes that lacks an order removes nothing", {{{a1, b}}, {{}}, {{a1}}, {{}}}, ""},
      {"one empty whole read removes nothing", {{{a1, b}}, {{}, covered_all}, {{a1, b}, covered_all}},
       ""},
      {"missing from two whole reads in a row, it leaves",
       {{{a1, b}}, {{a1}, covered_all}, {{a1}, covered_all}}, "removed square:b;"},
      {"an order older than a whole read reached is not missed",
       {{{a1, old}}, {{a1}, after_nine}, {{a1}, after_nine}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new view for each case, so no held copy or noted miss leaks into the next one.
    WindowView view;
    std::string changes;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      (void)view.merge(square_orders(c.reads[i].orders), CUTOFF, c.reads[i].covered_from);
      // Publishing after the first read too sets the base that later changes are measured from;
      // its own changes are left out of the string because they would only list the starting
      // orders.
      const WindowView::Published published = view.publish();
      if (i > 0) changes += summary(published.changes);
    }
    EXPECT_EQ(changes, c.changes);
    // By the end of each case a missed order has either come back or been removed, and one outside
    // the read's reach was never counted, so no miss may be left open.
    EXPECT_FALSE(view.awaits_another_whole_read()) << "an order missed once is still held";
  }
}

TEST(WindowView, OrdersAgeOutAndReceiptNumbersAreKept) {
  WindowView view;
  EXPECT_EQ(view.merge(square_orders({copy(order("a", {line("1")}), 1, "2026-01-01T10:00:00Z"),
                                       copy(order("b", {line("1")}, "OPEN", "2026-01-01T11:00:00Z"),
                                            1, "2026-01-01T11:00:00Z")}),
                       CUTOFF),
            2U);
  (void)view.publish();
  EXPECT_TRUE(view.lacks_receipt_numbers());
  // The later of the two updates, 10:00 for a and 11:00 for b.
  EXPECT_EQ(view.newest_update(), CUTOFF + std::chrono::hours(11));

  // Keyed by Square's plain order id, without the "square:" prefix that the reported changes
  // carry.
  view.add_receipt_numbers({{"a", "Rt5Y"}, {"b", "Kd9T"}});
  // A receipt number alone makes an order "updated", with no line listed.
  EXPECT_EQ(summary(view.publish().changes), "updated square:a;updated square:b;");
  EXPECT_FALSE(view.lacks_receipt_numbers());
  // A later list without them, and a newer copy of the order, keep the number.
  view.add_receipt_numbers({});
  (void)view.merge(square_orders({copy(order("a", {line("1")}, "COMPLETED"), 2, "2026-01-01T12:00:00Z")}),
                   CUTOFF);
  const WindowView::Published published = view.publish();
  // Only a appears, for its new state. Had the empty list cleared the numbers, b would be reported
  // as well.
  EXPECT_EQ(summary(published.changes), "updated square:a;");
  // Stops the test here on a wrong size, since the lines below index into the list.
  ASSERT_EQ(published.orders->size(), 2U);
  EXPECT_EQ(square_order_id((*published.orders)[0].json), "b") << "newest created first";
  EXPECT_EQ((*published.orders)[1].receipt_number, "Rt5Y");

  // Age goes by creation time: a was created at 10:00 and leaves at a limit of 10:30, although its
  // last update was at 12:00. One call is enough; the two-miss rule plays no part.
  view.age_out(CUTOFF + std::chrono::hours(10) + std::chrono::minutes(30));
  EXPECT_EQ(summary(view.publish().changes), "removed square:a;");
  EXPECT_EQ(view.size(), 1U);
}

}  // namespace
}  // namespace mirevo::test
