// The ticket listing on a fixed clock: which Square orders it leaves out, how
// it merges the kitchen's state, sorts and counts. The routes are tested
// through the running service in tests/service/kds_orders_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kds/listing.h"
#include "routes/kds_orders.h"
#include "routes/square_failure.h"
#include "support/service_fixture.h"
#include "support/square_orders.h"

namespace mirevo::test {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Feeds hand-written Square orders and a kitchen state store to the listing and checks the JSON
// that comes back: which orders appear, in what sequence, with what counts and item statuses. This
// one instant drives both the listing's clock and the store's, so timestamps and the age cut-off
// can be compared exactly. KdsListingTest::listing() is the common path, and state is changed
// through the store between calls. The last two tests need no store: they cover the not-connected
// reply and how Square failures become HTTP errors.
const TimePoint NOW = std::chrono::sys_days{std::chrono::year{2026} / 12 / 20} + 12h;

std::vector<std::string> ticket_ids(const OrderedJson& reply) {
  std::vector<std::string> ids;
  for (const auto& ticket : reply["orders"]) ids.push_back(ticket["id"]);
  return ids;
}

// Works on ordered JSON, which keeps members as written; the plain json type sorts its keys and
// would hide a change of order.
std::vector<std::string> keys(const OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class KdsListingTest : public ::testing::Test {
 protected:
  // Each call builds the reply again from the orders and the store, so a status set between two
  // calls shows in the second.
  OrderedJson listing(const std::vector<Json>& orders, KdsOrdersQuery query = {}) {
    return OrderedJson::parse(kds_orders_reply(square_orders(orders), query, store, fixed_clock(NOW)));
  }

  // Must stay above store, whose path lies in it: members are built in this order and destroyed in
  // reverse. Each test gets its own folder and so starts with no kitchen state.
  TempDir dir{"mirevo-listing"};
  KdsStateStore store{dir.path() / "kds_square_state.json", fixed_clock(NOW)};
};

TEST_F(KdsListingTest, LeavesOutCancelledTooOldAndIdlessOrders) {
  struct Case {
    const char* name;
    Json order;
    std::string listed_as;  // empty: left out
  };
  // The default query reaches back 12 hours from noon, so the cut-off is midnight UTC and still
  // included; 02:00+02:00 is that same instant. An order whose time is missing or unreadable
  // stays. Only CANCELED with one L leaves an order out, in any letter case. Ids are trimmed
  // before the empty check and then get the square: prefix.
  const Case cases[] = {
      {"CANCELED", {{"id", "a"}, {"state", "CANCELED"}}, ""},
      {"canceled in lower case", {{"id", "a"}, {"state", "canceled"}}, ""},
      {"Canceled", {{"id", "a"}, {"state", "Canceled"}}, ""},
      {"CANCELLED with two Ls", {{"id", "a"}, {"state", "CANCELLED"}}, "square:a"},
      {"no state", {{"id", "a"}}, "square:a"},
      {"null state", {{"id", "a"}, {"state", nullptr}}, "square:a"},
      {"created exactly at the cut-off",
       {{"id", "a"}, {"created_at", "2026-12-20T00:00:00Z"}},
       "square:a"},
      {"the cut-off with an offset",
       {{"id", "a"}, {"created_at", "2026-12-20T02:00:00+02:00"}},
       "square:a"},
      {"a microsecond before", {{"id", "a"}, {"created_at", "2026-12-19T23:59:59.999999Z"}}, ""},
      {"no created_at", {{"id", "a"}}, "square:a"},
      {"unreadable created_at", {{"id", "a"}, {"created_at", "yesterday"}}, "square:a"},
      {"no id", {{"state", "OPEN"}}, ""},
      {"empty id", {{"id", ""}}, ""},
      {"blank id", {{"id", " \t "}}, ""},
      {"null id", {{"id", nullptr}}, ""},
      {"id with blanks", {{"id", " b7 "}}, "square:b7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> expected =
        c.listed_as.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.listed_as};
    EXPECT_EQ(ticket_ids(listing({c.order})), expected);
  }
  // With 24 hours the cut-off moves to noon on the 19th, so an order from 23:00 that evening is
  // listed; the default would drop it.
  KdsOrdersQuery a_day{.max_age_hours = 24};
  EXPECT_EQ(ticket_ids(listing({{{"id", "a"}, {"created_at", "2026-12-19T23:00:00Z"}}}, a_day)),
            std::vector<std::string>{"square:a"});
}

TEST_F(KdsListingTest, SortsByTheCreatedAtTextAndKeepsSquaresOrderForEqualKeys) {
  // Newest first, as Square gives them; the sort compares text, not instants.
  const std::vector<Json> orders = {
      {{"id", "a"}, {"created_at", "2026-12-20T11:00:00Z"}},
      {{"id", "b"}},
      {{"id", "c"}, {"created_at", "2026-12-20T10:00:00Z"}},
      {{"id", "d"}, {"created_at", "2026-12-20T11:00:00Z"}},
      {{"id", "e"}, {"created_at", ""}},
      {{"id", "f"}, {"created_at", "2026-12-20T10:30:00+05:00"}},
      {{"id", "g"}, {"created_at", nullptr}},
  };
  // Missing, null and empty times sort as empty text, so b, e and g come first in their given
  // order. Then 10:00:00Z goes before 10:30:00+05:00, although the latter is the earlier instant,
  // 05:30 UTC. The equal keys a and d keep their order, which needs a stable sort.
  EXPECT_EQ(ticket_ids(listing(orders)),
            (std::vector<std::string>{"square:b", "square:e", "square:g", "square:c", "square:f",
                                      "square:a", "square:d"}));
}

TEST_F(KdsListingTest, CountsTheTicketsByTheirOwnStatus) {
  const std::vector<Json> orders = {{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}};
  (void)store.set_order_status("square:b", "completed");
  (void)store.set_order_status("square:c", "active");

  const OrderedJson all = listing(orders);
  // Order a has no entry in the store and c is stored as active; both count as active.
  EXPECT_EQ(all["active_count"], 2);
  EXPECT_EQ(all["completed_count"], 1);
  EXPECT_EQ(all["orders"][1]["kds_status"], "completed");
  EXPECT_EQ(all["orders"][1]["kds_updated_at"], "2026-12-20T12:00:00+00:00");

  const OrderedJson open_only = listing(orders, {.include_completed = false});
  EXPECT_EQ(ticket_ids(open_only), (std::vector<std::string>{"square:a", "square:c"}));
  EXPECT_EQ(open_only["active_count"], 2);
  // Completed tickets are dropped before counting, so this is 0 even though b is still completed
  // in the store.
  EXPECT_EQ(open_only["completed_count"], 0);

  // The flag changes nothing in the reply. Comparing whole replies works because the fixed clock
  // gives both the same fetched_at.
  EXPECT_EQ(listing(orders, {.pos_only = true}), all);
  EXPECT_EQ(keys(all), (std::vector<std::string>{"ok", "fetched_at", "active_count",
                                                 "completed_count", "orders"}));
  EXPECT_EQ(all["fetched_at"], "2026-12-20T12:00:00+00:00");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "kds_square_state.json") << "no temporary file is left";
  }
}

TEST_F(KdsListingTest, EachItemCarriesItsOwnKitchenStatus) {
  const Json order = {{"id", "o"},
                      {"line_items",
                       {{{"uid", "i1"}, {"name", "Soup"}},
                        {{"uid", "i2"}, {"name", "Bread"}},
                        {{"uid", "i3"}, {"name", "Tea"}},
                        {{"name", "No uid"}}}}};
  // Takes a fresh listing on each call, so every check below sees the store as it is at that
  // moment.
  const auto item_statuses = [&] {
    std::vector<std::string> out;
    const OrderedJson reply = listing({order});
    for (const auto& item : reply["orders"][0]["items"]) {
      // The ninth member, after the eight every item has (id to
      // variant_id); the conversion's optional members follow it.
      EXPECT_EQ(keys(item).at(8), "kds_status");
      out.push_back(item["kds_status"]);
    }
    return out;
  };
  using Statuses = std::vector<std::string>;
  // Without stored state each item is active, including the one that has no uid to look up.
  EXPECT_EQ(item_statuses(), (Statuses{"active", "active", "active", "active"}));

  (void)store.set_item_status("square:o", "i1", "completed");
  EXPECT_EQ(item_statuses(), (Statuses{"completed", "active", "active", "active"}));
  (void)store.set_order_status("square:o", "completed");
  // Completing the order leaves its items alone: i2 and i3 stay active, and only i1, completed by
  // itself, shows as such.
  EXPECT_EQ(item_statuses(), (Statuses{"completed", "active", "active", "active"}));
  (void)store.recall_order("square:o");
  // Recalling the order clears the items' statuses too, so i1 is active again.
  EXPECT_EQ(item_statuses(), (Statuses{"active", "active", "active", "active"}));

  // Entries written by hand: only an object whose status is exactly "completed" counts.
  write_file(store.state_file(), R"({"orders":{"square:o":{"status":"active","item_statuses":{
      "i1":{"status":"completed"},"i2":"completed","i3":{"status":"COMPLETED"},
      "":{"status":"completed"}}}}})");
  // i2 is a bare string and i3 has the wrong letter case, so neither counts. The entry under the
  // empty key must not reach the item without a uid. The file was written behind the store's back,
  // so the listing has to pick up outside edits.
  EXPECT_EQ(item_statuses(), (Statuses{"completed", "active", "active", "active"}));
}

TEST(KdsNotConnected, AnswersWithTheMessageAndNoTickets) {
  const OrderedJson reply =
      kds_not_connected_reply("Square is not connected and so on.", fixed_clock(NOW));
  // Comparing the dumped text also fixes the order of the members. ok stays true, so a client has
  // to look at connected.
  EXPECT_EQ(reply.dump(),
            R"({"ok":true,"connected":false,"fetched_at":"2026-12-20T12:00:00+00:00",)"
            R"("active_count":0,"completed_count":0,"orders":[],)"
            R"("message":"Square is not connected and so on."})");
}

// Every kind of Square failure and its one reply; only "not connected" and
// "no location" make the listing say not connected. The message decides
// nothing: a Square reply quoting "Square is not connected" is a fault.
TEST(SquareFailureReply, EachKindHasItsStatus) {
  struct Row {
    SquareFailure kind;
    int status;
    bool not_connected;
  };
  // The status alone does not tell the cases apart: no_location and location_inactive both give
  // 400, but only the first means not connected.
  const Row rows[] = {
      {SquareFailure::not_connected, 404, true},     {SquareFailure::no_location, 400, true},
      {SquareFailure::location_inactive, 400, false}, {SquareFailure::callback_rejected, 400, false},
      {SquareFailure::no_token, 502, false},          {SquareFailure::expired, 502, false},
      {SquareFailure::not_configured, 502, false},    {SquareFailure::refresh_failed, 502, false},
      {SquareFailure::unreachable, 502, false},       {SquareFailure::refused, 502, false},
      {SquareFailure::incomplete, 502, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    // Each row carries the same message, so a difference between replies can come only from the
    // kind.
    const SquareError failure{row.kind, "Square is not connected and so on."};
    const http::HttpError reply = square_failure_reply(failure);
    EXPECT_EQ(reply.status(), row.status);
    EXPECT_EQ(reply.detail(), "Square is not connected and so on.");
    // The prefix is put in front of the message exactly as given, so it has to bring its own colon
    // and space.
    EXPECT_EQ(square_failure_reply(failure, "Square: ").detail(),
              "Square: Square is not connected and so on.");
    EXPECT_EQ(means_not_connected(row.kind), row.not_connected);
  }
}

}  // namespace
}  // namespace mirevo::test
