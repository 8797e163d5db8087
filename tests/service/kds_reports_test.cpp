// The kitchen's record and its reports through the running service, on
// SQLite and (under scripts/with-test-postgres) PostgreSQL: the reports'
// figures equal those the test works out from the kitchen routes' replies;
// two locations in one PostgreSQL report together; a database that refuses
// writes for a while fails no bump and gets the events once it answers; a
// completion lost with the memory is reconciled from the state file at
// start; the refusals of the reports' queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "kds/kitchen_record.h"
#include "platform/platform.h"
#include "record/record_store.h"
#include "square_test_support.h"
#include "support/fake_square.h"
#include "support/pg_schema.h"
#include "support/service_fixture.h"
#include "support/sse_client.h"
#include "support/test_settings.h"
#include "text/utc_time.h"

namespace mirevo::test {
namespace {
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Builds one open order as the search reply lists it. created_at is the clock less `age`, so with
// 11min the ticket is already eleven minutes old at its first sighting and no test has to wait.
// The line uids follow from the id: order "c" has the lines "c-1" and "c-2".
Json order(const std::string& id, std::chrono::seconds age, const std::string& location,
           const char* fulfilment = nullptr) {
  Json out{{"id", id},
           {"state", "OPEN"},
           {"location_id", location},
           {"created_at", utc_timestamp_text(system_now() - age)},
           {"line_items", {{{"uid", id + "-1"}, {"name", "Burger"}, {"quantity", "1"}},
                           {{"uid", id + "-2"}, {"name", "Fries"}, {"quantity", "1"}}}}};
  // Without a fulfilment the key is left out altogether; order b of the first test needs that to
  // be counted under the channel "none".
  if (fulfilment) out["fulfillments"] = {{{"type", fulfilment}, {"state", "PROPOSED"}}};
  return out;
}

// A missing or unreadable time throws here and fails the test, instead of entering the sums as
// zero.
std::int64_t ms_of(const Json& text) { return utc_ms_of(text.get<std::string>()).value(); }

// The local day of now plus `days`, as the service's PC counts days.
std::string local_day(int days) {
  using namespace std::chrono;
  const auto now = system_now();
  // The offset is added before the floor, so the day turns at local midnight: at +120 minutes,
  // 23:30 UTC is 01:30 and counts as the next day. `days` is added to whole days afterwards and so
  // crosses month and year ends correctly.
  const auto offset = minutes(platform::utc_offset_minutes(
      duration_cast<seconds>(now.time_since_epoch()).count()));
  const year_month_day date{floor<std::chrono::days>(now + offset) + std::chrono::days(days)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// Milliseconds to whole seconds, halves away from zero: 1500 gives 2. The parameter is a double so
// that the mean of two odd and even counts keeps its half until the rounding.
std::int64_t rounded(double ms) { return static_cast<std::int64_t>(std::llround(ms / 1000.0)); }

// One kitchen PC on a database of the test's choosing.
struct Pc {
  // The orders are scripted before the service starts, so its first poll already finds them.
  Pc(const std::string& url, const std::string& location, std::vector<Json> orders,
          RecorderOptions recording = {})
      : settings(with_configured_credentials(fake_square_settings(fake), "tok", location)) {
    fake.script("POST", "/v2/orders/search", FakeReply::json(200, Json{{"orders", orders}}.dump()));
    // A retry left at its default becomes 50ms, which lets an event that was refused reach the
    // database within a test's wait. Another value, such as the hour in the reconcile test, stands
    // as given.
    recording.retry = recording.retry == RecorderOptions{}.retry ? 50ms : recording.retry;
    service = std::make_unique<RunningService>(ServiceOptions{
        .database_url = url, .settings = settings, .recording = recording});
  }
  // Opens a screen's stream, so the poll runs, and waits for its first list.
  void watch() {
    stream = std::make_unique<SseClient>(service->port(), SseOptions{});
    // ASSERT leaves watch() only; the calling test runs on with the failure noted.
    ASSERT_TRUE(stream->next_named("orders", 10s)) << "no whole list";
  }
  Json post(const char* path, Json body) const {
    const HttpResult r = service->call(post_json(path, body.dump()));
    EXPECT_EQ(r.status, 200) << path << ' ' << r.body;
    // Parsing without exceptions: a body that is not JSON gives a discarded value, so the status
    // check above has already reported the reply itself.
    return Json::parse(r.body, nullptr, false);
  }
  Json get(const std::string& target) const {
    const HttpResult r = service->get(target);
    EXPECT_EQ(r.status, 200) << target << ' ' << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  Json record_health() const { return get("/kds/health")["record"]; }

  // The order of these members matters. The settings are made from the fake, so it comes first; on
  // the way out the stream closes before the service stops, and the fake goes last.
  FakeSquare fake;
  config::Settings settings;
  std::unique_ptr<RunningService> service;
  std::unique_ptr<SseClient> stream;
};

// Runs each test on a database of its own: a file in a fresh directory, or a PostgreSQL schema
// held for the length of the test. `url_` is what the tests hand to a Pc or open themselves.
class KdsReportsTest : public ::testing::TestWithParam<db::Backend> {
 protected:
  KdsReportsTest() : dir_("mirevo-reports") {}
  void SetUp() override {
    url_ = "sqlite:///" + (dir_.path() / "kds.db").generic_string();
    if (GetParam() == db::Backend::postgresql) {
      pg_ = std::make_unique<PgSchema>();
      if (pg_->url().empty()) {
        // A skip in SetUp also keeps the test's body from running, so no test sees an empty url.
        GTEST_SKIP() << "MIREVO_TEST_DATABASE_URL is not set; run the tests through "
                        "scripts/with-test-postgres to include PostgreSQL";
      }
      url_ = pg_->url();
    }
  }
  // The body's own objects, services and engines among them, are already destroyed here, so the
  // schema is released after its users.
  void TearDown() override { pg_.reset(); }

  // From the day before yesterday to tomorrow, so that orders a few minutes old stay inside the
  // range when a run starts just after local midnight or passes it.
  std::string range() const { return "from=" + local_day(-2) + "&to=" + local_day(1); }

  // Makes the database refuse every new row of the record, or take them again.
  void refuse_writes(bool refuse) const {
    // A connection apart from the service's. The refusal lives in the database itself, so it meets
    // the service's inserts too, while reads go on working.
    db::Database engine(url_);
    db::Session session = engine.session();
    if (GetParam() == db::Backend::sqlite) {
      session.exec(refuse ? "CREATE TRIGGER refuse_events BEFORE INSERT ON kds_events "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"
                          : "DROP TRIGGER refuse_events");
    } else {
      // NOT VALID leaves the rows already stored unchecked. Without it CHECK (false) could not be
      // added once the sighting of an order is in the table.
      session.exec(refuse ? "ALTER TABLE kds_events ADD CONSTRAINT refuse_events CHECK (false) NOT VALID"
                          : "ALTER TABLE kds_events DROP CONSTRAINT refuse_events");
    }
    // The service's connections see the change only once it is committed.
    session.commit();
  }

  TempDir dir_;
  std::unique_ptr<PgSchema> pg_;
  std::string url_;
};

TEST_P(KdsReportsTest, TheReportsEqualWhatTheKitchenRoutesSaid) {
  // Three ages around the red threshold: a is past it, b and c are not. Only a has a fulfilment,
  // and c is never completed, so it must stay out of the closed tickets.
  Pc k(url_, "L1",
            {order("a", 11min, "L1", "PICKUP"), order("b", 8min, "L1"), order("c", 3min, "L1")});
  // `before` and `after` enclose the poll that first sees the orders. The test cannot know that
  // moment exactly, so the screen delay is checked against both ends.
  const std::int64_t before = utc_ms_of(system_now());
  k.watch();
  const std::int64_t after = utc_ms_of(system_now());
  const Json listing = k.get("/kds/orders");
  std::map<std::string, Json> tickets;
  for (const Json& t : listing["orders"]) tickets[t["id"].get<std::string>()] = t;
  ASSERT_EQ(tickets.size(), 3U) << listing.dump();

  // Marks a single line of c and leaves the ticket open, so that the item report below can show
  // whether lines of open tickets are counted.
  k.post("/kds/item-status", {{"order_id", "square:c"}, {"item_id", "c-1"}, {"status", "completed"}});
  const Json a_done = k.post("/kds/complete", {{"order_id", "square:a"}});
  k.post("/kds/recall", {{"order_id", "square:a"}});
  // The second completion's reply is dropped on purpose: a ticket is timed to its first
  // completion, which is the one in `a_done`.
  k.post("/kds/complete", {{"order_id", "square:a"}});
  const Json b_done = k.post("/kds/complete", {{"order_id", "square:b"}});

  // The reference: each closed ticket from its created_at to its first completion.
  const std::int64_t a_ms = ms_of(a_done["updated_at"]) - ms_of(tickets["square:a"]["created_at"]);
  const std::int64_t b_ms = ms_of(b_done["updated_at"]) - ms_of(tickets["square:b"]["created_at"]);
  const std::int64_t red_ms = k.get("/kds/board-settings")["red_minutes"].get<std::int64_t>() * 60000;
  const int late = (a_ms > red_ms ? 1 : 0) + (b_ms > red_ms ? 1 : 0);
  // Guards the ages chosen above: were the default threshold moved below 8 or above 11 minutes,
  // the test would stop here and not at a puzzling figure later.
  ASSERT_EQ(late, 1) << "a is past the red threshold, b is not";

  const Json summary = k.get("/kds/reports/summary?group=channel&" + range());
  ASSERT_TRUE(summary.is_object());
  const Json& totals = summary["totals"];
  EXPECT_EQ(totals["tickets"], 2) << summary.dump();
  // With two tickets the median is their mean and the 90th percentile the longer one: 11 and 8
  // minutes give about 570 and 660 seconds.
  EXPECT_EQ(totals["median_seconds"], rounded((a_ms + b_ms) / 2.0));
  EXPECT_EQ(totals["p90_seconds"], rounded(static_cast<double>(std::max(a_ms, b_ms))));
  EXPECT_EQ(totals["late"], 1);
  EXPECT_EQ(totals["recalls"], 1);
  EXPECT_EQ(summary["excluded"], 0);
  // Square's created_at to the poll that first saw each.
  const double delay_low = ((before - ms_of(tickets["square:a"]["created_at"])) +
                            (before - ms_of(tickets["square:b"]["created_at"]))) / 2.0;
  const double delay_high = ((after - ms_of(tickets["square:a"]["created_at"])) +
                             (after - ms_of(tickets["square:b"]["created_at"]))) / 2.0;
  EXPECT_GE(totals["screen_delay_seconds"].get<std::int64_t>(), rounded(delay_low) - 1);
  EXPECT_LE(totals["screen_delay_seconds"].get<std::int64_t>(), rounded(delay_high) + 1);
  // By channel: the fulfilment label, "none" without one.
  std::map<std::string, std::int64_t> channels;
  for (const Json& g : summary["groups"]) channels[g["key"].get<std::string>()] = g["tickets"].get<std::int64_t>();
  const Json& label = tickets["square:a"]["fulfillment_method"];
  ASSERT_TRUE(label.is_string()) << tickets["square:a"].dump();
  EXPECT_EQ(channels, (std::map<std::string, std::int64_t>{{label.get<std::string>(), 1}, {"none", 1}}));
  EXPECT_EQ(summary["utc_offset_minutes"],
            platform::utc_offset_minutes(utc_ms_of(system_now()) / 1000));

  // Item: the lines by name, each timed to its mark or its ticket's completion.
  const Json items = k.get("/kds/reports/summary?group=item&" + range());
  std::map<std::string, std::int64_t> lines;
  for (const Json& g : items["groups"]) lines[g["key"].get<std::string>()] = g["tickets"].get<std::int64_t>();
  // Two of each and not three Burgers: the line marked on c does not count while its ticket is
  // open.
  EXPECT_EQ(lines, (std::map<std::string, std::int64_t>{{"Burger", 2}, {"Fries", 2}})) << items.dump();

  const Json live = k.get("/kds/reports/live");
  EXPECT_EQ(live["window_minutes"], 60);
  EXPECT_EQ(live["done"], 2);
  // Both completions happened moments ago, so the last hour holds the same two tickets as the
  // whole range and the medians must agree.
  EXPECT_EQ(live["median_seconds"], totals["median_seconds"]);
  EXPECT_EQ(live["late_done"], 1);
  EXPECT_EQ(live["late_open"], 0);
  const std::int64_t c_age = utc_ms_of(system_now()) - ms_of(tickets["square:c"]["created_at"]);
  // The age is worked out after the reply has come, hence the five seconds of tolerance.
  EXPECT_NEAR(live["oldest_open_seconds"].get<double>(), c_age / 1000.0, 5.0);

  const HttpResult csv = k.service->get("/kds/reports/tickets.csv?" + range());
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
  // The header and three more lines, as many as there are tickets, although the summary counts
  // just the two closed ones.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 4) << csv.body;
  // rfind from position 0 can match at the very start only, so this checks a prefix.
  EXPECT_EQ(csv.body.rfind("order_id,name,label,location,created,seen,completed,", 0), 0U);
}

TEST_P(KdsReportsTest, ARefusingDatabaseFailsNoBumpAndGetsTheEventsLater) {
  Pc k(url_, "L1", {order("a", 4min, "L1")});
  k.watch();
  // Nothing may be waiting before the refusal starts, so that the one pending event below is the
  // completion of a.
  EXPECT_EQ(k.record_health(), Json({{"ok", true}, {"pending", 0}, {"dropped", 0}}));
  refuse_writes(true);
  const Json done = k.post("/kds/complete", {{"order_id", "square:a"}});
  EXPECT_EQ(done["status"], "completed");
  const Json waiting = k.record_health();
  EXPECT_EQ(waiting["ok"], false);
  EXPECT_EQ(waiting["pending"], 1);
  // The report reads the database, not the kitchen's memory: while the event waits, the finished
  // ticket is not in it.
  EXPECT_EQ(k.get("/kds/reports/summary?" + range())["totals"]["tickets"], 0);
  refuse_writes(false);
  // Waits for the retry, up to 200 rounds of 20ms or about four seconds. Running out is not a
  // failure here; the check that follows reports it.
  for (int i = 0; i < 200 && k.record_health()["pending"] != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(k.record_health(), Json({{"ok", true}, {"pending", 0}, {"dropped", 0}}));
  EXPECT_EQ(k.get("/kds/reports/summary?" + range())["totals"]["tickets"], 1);
}

TEST_P(KdsReportsTest, ACompletionLostWithTheMemoryIsReconciledAtStart) {
  // An hour between retries keeps the waiting events from being written once the database answers
  // again. With the usual 50ms they could arrive before the restart and leave nothing to
  // reconcile.
  Pc k(url_, "L1", {order("a", 4min, "L1"), order("b", 3min, "L1")},
            RecorderOptions{.retry = std::chrono::hours(1)});
  k.watch();
  k.post("/kds/complete", {{"order_id", "square:b"}});
  // This completion and recall of b do reach the database. They are why b counts as a ticket at
  // the end and why one recall is expected.
  k.post("/kds/recall", {{"order_id", "square:b"}});
  refuse_writes(true);
  // Neither reaches the database before the service goes: as a crash between
  // the state file's save and the commit.
  const Json done = k.post("/kds/complete", {{"order_id", "square:a"}});
  k.post("/kds/recall", {{"order_id", "square:b"}});
  k.stream.reset();
  // Writes are allowed again before the restart, because the new start has to store what it finds
  // in the state file.
  refuse_writes(false);
  k.service->restart(k.settings);
  const std::string target = "/kds/reports/summary?" + range();
  for (int i = 0; i < 200 && k.get(target)["totals"]["tickets"] != 2; ++i) std::this_thread::sleep_for(20ms);
  const Json summary = k.get(target);
  // b from the database and a from the state file.
  EXPECT_EQ(summary["totals"]["tickets"], 2) << summary.dump();
  EXPECT_EQ(summary["totals"]["recalls"], 1) << "b's second recall follows no completion of its own";
  EXPECT_EQ(done["status"], "completed");
}

TEST_P(KdsReportsTest, TheQueriesRefusedAndWhy) {
  Pc k(url_, "L1", {});
  struct Refusal {
    std::string query;
    std::string field;
  };
  // A day must exist and have two-digit parts, and a range turned round is blamed on "to". Both
  // ends count towards the length: 2025 has 365 days, January 31, and five in February make 401.
  // One day less, 400, is accepted further down.
  const std::vector<Refusal> refusals = {
      {"from=2027-02-30", "from"},
      {"to=yesterday", "to"},
      {"to=2027-1-1", "to"},
      {"from=2027-01-05&to=2027-01-04", "to"},
      {"from=2025-01-01&to=2026-02-05", "to"},  // 401 days
      {"group=minute", "group"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.query);
    const HttpResult got = k.service->get("/kds/reports/summary?" + r.query);
    ASSERT_EQ(got.status, 422) << got.body;
    const Json detail = Json::parse(got.body)["detail"];
    ASSERT_EQ(detail.size(), 1U) << got.body;
    EXPECT_EQ(detail[0]["loc"], Json({"query", r.field}));
  }
  EXPECT_EQ(k.service->get("/kds/reports/tickets.csv?from=2027-01-05&to=2027-01-04").status, 422);
  EXPECT_EQ(k.service->get("/kds/reports/summary?from=2025-01-01&to=2026-02-04").status, 200)
      << "400 days";
  const std::string empty =
      k.service->get("/kds/reports/summary?group=hour&from=2027-01-04&to=2027-01-04").body;
  // Compared as text, so the order of the members and the nulls of an empty report are checked
  // too. The offset depends on the PC and is taken from the reply itself.
  EXPECT_EQ(empty,
            R"({"ok":true,"from":"2027-01-04","to":"2027-01-04","group":"hour","utc_offset_minutes":)" +
                std::to_string(Json::parse(empty)["utc_offset_minutes"].get<int>()) +
                R"(,"groups":[],"totals":{"tickets":0,"median_seconds":null,"p90_seconds":null,)"
                R"("late":0,"recalls":0,"screen_delay_seconds":null,"undos":0},"excluded":0})");
}

// Works on the record directly, without a service, so that each row's fate can be followed.
TEST_P(KdsReportsTest, TheRecordKeepsAnEventOnceAndForgetsTheOldOnes) {
  db::Database engine(url_);
  create_kitchen_events_table(engine);
  create_kitchen_events_table(engine);  // at every start
  SqlKitchenRecord record(engine);
  const std::int64_t now = utc_ms_of(system_now());
  KitchenEvent seen{.kind = "seen", .order_id = "square:a", .at_ms = now, .location_id = "L1"};
  seen.created_ms = now - 60000;
  KitchenEvent later_sighting = seen;
  later_sighting.at_ms = now + 5000;
  const KitchenEvent done{.kind = "completed", .order_id = "square:a", .at_ms = now + 90000, .location_id = "L1"};
  KitchenEvent old = done;
  old.order_id = "square:old";
  // 401LL makes the product 64 bits wide; 34,646,400,000 ms would overflow an int.
  old.at_ms = now - 401LL * 24 * 3600 * 1000;
  record.write({seen, done, old});
  // Neither event adds a row: the order already has a sighting, which keeps its earlier time, and
  // `done` is the same event again. Three rows remain: seen, done and old.
  record.write({later_sighting, done});
  // An hour either way takes in the completion 90 seconds ahead and leaves out the old event, so
  // two of the three rows are read.
  const RecordQuery ask{.from_ms = now - 3600000, .to_ms = now + 3600000};
  const std::vector<KitchenEvent> kept = record.read(ask);
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_EQ(kept[0].at_ms, now) << "the first sighting stays";
  EXPECT_EQ(kept[1], done);
  // A recall the state file shows is kept only after a completion of the order.
  KitchenEvent recall{.kind = "recalled", .order_id = "square:a", .at_ms = now + 95000, .location_id = "L1"};
  KitchenEvent stray = recall;
  stray.order_id = "square:never-done";
  // The completion is already stored and adds nothing, the recall follows it and is kept, and the
  // stray one has no completion and is dropped. The next call repeats the recall and must not add
  // it twice, so the read gives three.
  record.reconcile({done}, {recall, stray});
  record.reconcile({}, {recall});
  EXPECT_EQ(record.read(ask).size(), 3U);
  db::Session session = engine.session();
  const auto count = [&session] {
    return session.query("SELECT COUNT(*) FROM kds_events").at(0).at(0).value_or("");
  };
  // seen, done, recall and the old event, which the reads above did not show.
  EXPECT_EQ(count(), "4");
  // The limit lies 400 days back, so only the event 401 days old goes.
  record.prune(now - 400LL * 24 * 3600 * 1000);
  EXPECT_EQ(count(), "3");
}

// Two restaurants' PCs on one PostgreSQL report together with location=all.
TEST_P(KdsReportsTest, TwoLocationsInOneDatabaseReportTogether) {
  if (GetParam() != db::Backend::postgresql) GTEST_SKIP() << "a shared database is PostgreSQL";
  Pc one(url_, "L1", {order("a", 5min, "L1"), order("b", 4min, "L1")});
  Pc two(url_, "L2", {order("z", 6min, "L2")});
  one.watch();
  two.watch();
  one.post("/kds/complete", {{"order_id", "square:a"}});
  one.post("/kds/complete", {{"order_id", "square:b"}});
  two.post("/kds/complete", {{"order_id", "square:z"}});
  // Without a location in the query a PC reports its own, although the database holds the orders
  // of both.
  EXPECT_EQ(one.get("/kds/reports/summary?" + range())["totals"]["tickets"], 2);
  EXPECT_EQ(two.get("/kds/reports/summary?" + range())["totals"]["tickets"], 1);
  const Json all = one.get("/kds/reports/summary?group=location&location=all&" + range());
  EXPECT_EQ(all["totals"]["tickets"], 3) << all.dump();
  ASSERT_EQ(all["groups"].size(), 2U);
  EXPECT_EQ(all["groups"][0]["key"], "L1");
  EXPECT_EQ(all["groups"][0]["tickets"], 2);
  EXPECT_EQ(all["groups"][1]["key"], "L2");
  // A PC may also name the other's location: L2's service gives the two tickets of L1.
  EXPECT_EQ(two.get("/kds/reports/summary?location=L1&" + range())["totals"]["tickets"], 2);
}

// The tests above do not run without this line. Each runs once per backend, and the PostgreSQL
// runs show as skipped when no database is set.
INSTANTIATE_TEST_SUITE_P(Backends, KdsReportsTest, SQUARE_BACKENDS, backend_name);

}  // namespace
}  // namespace mirevo::test
