// What the kitchen's record makes of its inputs: the events of each kind of
// saved change, a ticket's first sighting, what the state file shows for
// the reconciliation at start, and the recorder's queue while its store
// fails (bounded, retried, said by its health).
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kds/kitchen_record.h"

namespace mirevo {
namespace {
using Json = nlohmann::json;

constexpr const char* AT = "2027-01-02T03:04:05.123456+00:00";
constexpr std::int64_t AT_MS = 1798859045123;

KdsStateChange change_of(KdsStateChange::Kind kind, const char* status) {
  KdsStateChange c{.kind = kind, .order_id = "square:a"};
  c.record.status = status;
  c.record.updated_at = AT;
  c.updated_at = AT;
  return c;
}

std::vector<std::string> kinds(const std::vector<KitchenEvent>& events) {
  std::vector<std::string> out;
  for (const KitchenEvent& e : events) out.push_back(e.kind + (e.subject.empty() ? "" : ":" + e.subject));
  return out;
}

TEST(KitchenRecord, TheEventsOfEachSavedChange) {
  using Kind = KdsStateChange::Kind;
  KdsStateChange reopened = change_of(Kind::order_status, "active");
  reopened.record.added_item_ids = {"new"};
  KdsStateChange item = change_of(Kind::item_status, "active");
  item.item_id = "l1";
  item.item_status = "completed";
  KdsStateChange station = change_of(Kind::station, "completed");
  station.station_id = "grill";
  station.item_status = "completed";
  station.completed = true;
  KdsStateChange handed = change_of(Kind::order_status, "completed");
  handed.handed_off_at = AT;
  struct Case {
    const char* what;
    KdsStateChange change;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"a bump", change_of(Kind::order_status, "completed"), {"completed"}},
      {"a bump taken back", change_of(Kind::order_status, "active"), {"undo"}},
      {"Square's added items bring it back: no undo", reopened, {}},
      {"a recall", change_of(Kind::recall, "active"), {"recalled"}},
      {"an item mark", item, {"item:l1"}},
      {"a station's finish that completes the ticket", station, {"station:grill", "completed"}},
      {"an entry that carries its handoff", handed, {"completed", "handoff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<KitchenEvent> events = events_of_change(c.change, 600);
    EXPECT_EQ(kinds(events), c.kinds);
    for (const KitchenEvent& e : events) {
      EXPECT_EQ(e.at_ms, AT_MS);
      EXPECT_EQ(e.red_seconds.has_value(), e.kind == "completed");
    }
  }
  // The same event twice has one key; a sighting has one key per order.
  const KitchenEvent done = events_of_change(cases[0].change, 600).at(0);
  EXPECT_EQ(event_key(done), "completed||" + std::to_string(AT_MS));
  EXPECT_EQ(event_key(KitchenEvent{.kind = "seen", .order_id = "x", .at_ms = 1}),
            event_key(KitchenEvent{.kind = "seen", .order_id = "x", .at_ms = 2}));
}

TEST(KitchenRecord, ASightingKeepsWhatTheTicketSays) {
  const Json ticket = Json::parse(R"({"id":"square:a","name":"Ann","fulfillment_method":"pickup",
      "created_at":"2027-01-02T03:00:00Z","due_at":"2027-01-02T04:00:00Z","schedule":"SCHEDULED",
      "prep_minutes":null,"location":"L1","items":[{"id":"l1","name":"Burger"},{"id":null,"name":"Fries"}]})");
  const std::optional<KitchenEvent> seen = sighting_of_ticket(ticket, AT_MS, 900);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->created_ms, 1798858800000);
  EXPECT_EQ(seen->due_ms, 1798862400000);
  EXPECT_EQ(seen->lead_seconds, 900) << "no prep time: the kitchen's lead";
  EXPECT_EQ(seen->label, "pickup");
  EXPECT_EQ(seen->location_id, "L1");
  EXPECT_EQ(seen->lines, R"([["l1","Burger"],["","Fries"]])");
  Json prepped = ticket;
  prepped["prep_minutes"] = 20;
  EXPECT_EQ(sighting_of_ticket(prepped, AT_MS, 900)->lead_seconds, 1200);
  Json asap = ticket;
  asap["schedule"] = "ASAP";
  EXPECT_FALSE(sighting_of_ticket(asap, AT_MS, 900)->lead_seconds.has_value());
  Json unreadable = ticket;
  unreadable["created_at"] = "yesterday";
  EXPECT_FALSE(sighting_of_ticket(unreadable, AT_MS, 900).has_value());
}

TEST(KitchenRecord, TheStateFileShowsItsRecentCompletionsAndRecalls) {
  const Json orders = Json::parse(std::string(R"({
      "square:done":{"status":"completed","updated_at":")") + AT + R"("},
      "square:recalled":{"status":"active","updated_at":")" + AT + R"(","item_statuses":{}},
      "square:marked":{"status":"active","updated_at":")" + AT + R"(","item_statuses":{"l1":{}}},
      "square:old":{"status":"completed","updated_at":"2026-12-01T00:00:00+00:00"},
      "square:odd":{"status":"completed","updated_at":7},
      "square:none":"not an entry"})");
  const ReconcileRows rows = reconcile_rows(orders, AT_MS - 48LL * 3600 * 1000, 600);
  ASSERT_EQ(rows.completions.size(), 1U);
  EXPECT_EQ(rows.completions[0].order_id, "square:done");
  EXPECT_EQ(rows.completions[0].red_seconds, 600);
  ASSERT_EQ(rows.recalls.size(), 1U);
  EXPECT_EQ(rows.recalls[0].order_id, "square:recalled");
}

// A store that refuses until told otherwise, and keeps what it was given.
class Refusing final : public KitchenRecordStore {
 public:
  void write(const std::vector<KitchenEvent>& events) override {
    const std::lock_guard hold{mutex};
    if (refusing) throw std::runtime_error("refused");
    kept.insert(kept.end(), events.begin(), events.end());
  }
  void reconcile(const std::vector<KitchenEvent>&, const std::vector<KitchenEvent>&) override {}
  void prune(std::int64_t) override {}
  std::mutex mutex;
  bool refusing = true;
  std::vector<KitchenEvent> kept;
};

TEST(KitchenRecord, WhileTheStoreFailsTheEventsWaitBoundedAndGoInLater) {
  auto store = std::make_shared<Refusing>();
  KitchenRecorder recorder(store, {}, RecorderOptions{.capacity = 3, .retry = std::chrono::hours(1)});
  for (int i = 0; i < 5; ++i) {
    KdsStateChange bump = change_of(KdsStateChange::Kind::order_status, "completed");
    bump.order_id = "square:" + std::to_string(i);
    recorder.changed(bump);
    recorder.batch_saved();
  }
  EXPECT_EQ(recorder.health().dump(), R"({"ok":false,"pending":3,"dropped":2})");
  EXPECT_FALSE(recorder.flush());
  {
    const std::lock_guard hold{store->mutex};
    store->refusing = false;
  }
  EXPECT_TRUE(recorder.flush());
  EXPECT_EQ(recorder.health().dump(), R"({"ok":true,"pending":0,"dropped":2})");
  ASSERT_EQ(store->kept.size(), 3U);
  EXPECT_EQ(store->kept[0].order_id, "square:2") << "the oldest are dropped";
}

}  // namespace
}  // namespace mirevo
