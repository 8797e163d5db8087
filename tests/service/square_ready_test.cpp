// Telling Square that the kitchen finished an order, against a fake Square
// that keeps orders with versions, enforces them and keeps idempotency keys:
// the steps after the grace, what cancels or skips them, and how failures
// are retried without losing or doubling a write.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "kds/kitchen.h"
#include "support/fake_square.h"
#include "support/scoped_env.h"
#include "support/service_fixture.h"
#include "support/test_settings.h"
#include "text/utc_time.h"

namespace mirevo::test {
namespace {
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A "second" of the grace and of the retries' waits lasts 5 ms here.
constexpr const char* SECOND_MS = "5";

// `version` as nullopt leaves the key out altogether, which is how the "no_version" case is built;
// `state` is the order's own state, separate from the state of each fulfilment.
Json pickup_order(const std::string& id, Json fulfillments, std::optional<int> version = 1,
                  const std::string& state = "OPEN") {
  const std::string created = utc_timestamp_text(system_now() - 2min);
  Json order{{"id", id},
             {"location_id", "L1"},
             {"state", state},
             {"created_at", created},
             {"updated_at", created},
             {"line_items", {{{"uid", id + "-1"}, {"name", "Soup"}, {"quantity", "1"}}}},
             {"fulfillments", std::move(fulfillments)}};
  if (version) order["version"] = *version;
  return order;
}

// An empty `uid` leaves the key out instead of sending an empty string, so the order has a
// fulfilment that no write can name.
Json fulfillment(const std::string& uid, const std::string& state) {
  Json f{{"type", "PICKUP"}, {"state", state}};
  if (!uid.empty()) f["uid"] = uid;
  return f;
}

// Looks first and checks the clock afterwards, so a condition that already holds passes whatever
// the timeout. The clock is read only between looks: a slow `done` can run past the timeout, and
// one that turns true late still counts.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class SquareReadyTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the shortened second is in the environment and the
  // fake exists before the service starts.
  SquareReadyTest() {
    service = std::make_unique<RunningService>(
        ServiceOptions{.settings = with_configured_credentials(fake_square_settings(fake))});
  }
  // The service goes first, while the fake it calls and the environment value are still there.
  ~SquareReadyTest() override { service.reset(); }

  // Hands back the raw result, so that tests can check refusals as well as accepted values.
  HttpResult put_sync(const std::string& body) const {
    return service->call(json_call("PUT", "/kds/square-sync", body));
  }
  // Leaves out complete_on_handoff, which therefore keeps whatever value it had. The grace is in
  // the shortened seconds: 20 here lasts 100 ms. A failed assertion leaves only this helper; the
  // calling test is marked failed but runs on.
  void turn_on(int grace_seconds) const {
    ASSERT_EQ(put_sync(Json{{"mark_ready", true}, {"grace_seconds", grace_seconds}}.dump()).status,
              200);
  }
  // The kitchen learns the orders' versions and fulfilments from a listing.
  Json listing() const {
    const HttpResult listed = service->get("/kds/orders");
    EXPECT_EQ(listed.status, 200) << listed.body;
    return Json::parse(listed.body);
  }
  // Each call makes a fresh listing, so looking at a ticket can also bring the kitchen newer
  // versions from the fake. Null when the order is not listed.
  Json ticket(const std::string& id) const {
    const Json listed = listing();
    for (const Json& t : listed["orders"]) {
      if (t["id"] == "square:" + id) return t;
    }
    return nullptr;
  }
  // Null both when the ticket is missing and when it has no square_ready. The first case is tested
  // apart because value() throws on a JSON null.
  Json ready_of(const std::string& id) const {
    const Json t = ticket(id);
    return t.is_null() ? Json() : t.value("square_ready", Json());
  }
  bool ready_is(const std::string& id, const std::string& status) const {
    return eventually([&] { return ready_of(id).value("status", "") == status; });
  }
  void complete(const std::string& id) const {
    ASSERT_EQ(service->call(post_json("/kds/complete", Json{{"order_id", "square:" + id}}.dump()))
                  .status,
              200);
  }
  // The writes that took effect at the fake, in order, as "uid:state". Requests are counted
  // separately with requests_to, which also sees the tries that failed: four PUTs may leave a
  // single entry here.
  std::vector<std::string> applied(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& write : fake.applied_writes()) {
      if (write.order_id == id) out.push_back(write.uid + ":" + write.state);
    }
    return out;
  }
  // Distinct keys over all PUTs for the order. Fewer keys than PUTs means that retries reused
  // theirs; one key for each step is what the tests expect.
  std::set<std::string> keys_sent(const std::string& id) const {
    std::set<std::string> keys;
    for (const auto& put : fake.requests_to("PUT", "/v2/orders/" + id)) {
      keys.insert(Json::parse(put.body)["idempotency_key"].get<std::string>());
    }
    return keys;
  }

  // Must stay above `service`: members are built in this order and destroyed in reverse, so the
  // value outlives the service that depends on it.
  ScopedEnv second{"MIREVO_TEST_READY_SECOND_MS", SECOND_MS};
  FakeSquare fake;
  std::unique_ptr<RunningService> service;
};

TEST_F(SquareReadyTest, TheSettingKeepsItsValuesAndRefusesOthers) {
  const Json defaults = Json::parse(service->get("/kds/square-sync").body);
  EXPECT_EQ(defaults, Json::parse(R"({"mark_ready":false,"grace_seconds":10,
      "complete_on_handoff":true,"write_permission":null})"));
  // Reading the defaults must not create the file; it appears with the first accepted change.
  EXPECT_FALSE(std::filesystem::exists(service->data_dir() / "kds_square_sync.json"));

  // Two partial changes in a row: the second names only complete_on_handoff, and the 30 from the
  // first must survive it.
  ASSERT_EQ(put_sync(R"({"grace_seconds":30})").status, 200);
  const HttpResult partial = put_sync(R"({"complete_on_handoff":false})");
  ASSERT_EQ(partial.status, 200);
  const Json kept = Json::parse(partial.body);
  EXPECT_EQ(kept["grace_seconds"], 30);
  EXPECT_EQ(kept["complete_on_handoff"], false);
  EXPECT_EQ(kept["mark_ready"], false);
  // The file holds the three choices only. write_permission is in the reply but is not stored with
  // them.
  EXPECT_EQ(Json::parse(read_file(service->data_dir() / "kds_square_sync.json")),
            Json::parse(R"({"mark_ready":false,"grace_seconds":30,"complete_on_handoff":false})"));

  // One fault each: just above the range, just below it, a number as text, a boolean as text, and
  // a body that is not an object. The accepted grace ends at 60, which the handoff test uses.
  for (const char* bad : {R"({"grace_seconds":61})", R"({"grace_seconds":-1})",
                          R"({"grace_seconds":"5"})", R"({"mark_ready":"yes"})", R"([])"}) {
    const HttpResult refused = put_sync(bad);
    EXPECT_EQ(refused.status, 422) << bad;
    EXPECT_TRUE(Json::parse(refused.body)["detail"].is_array()) << refused.body;
  }
  // None of the refused bodies may have changed the stored grace.
  EXPECT_EQ(Json::parse(service->get("/kds/square-sync").body)["grace_seconds"], 30);
}

TEST_F(SquareReadyTest, WithMarkReadyOffNothingIsWrittenAndTicketsCarryNothingNew) {
  fake.put_order(pickup_order("O1", {fulfillment("F1", "PROPOSED")}));
  const std::string before = service->get("/kds/orders").body;
  // Searches the raw text, so even a square_ready of null would be noticed.
  EXPECT_EQ(before.find("square_ready"), std::string::npos);
  complete("O1");
  EXPECT_FALSE(ticket("O1").contains("square_ready"));
  // With the setting off, the service has no reason to ask what the token may do, so not even that
  // call is made.
  EXPECT_EQ(fake.requests_to("POST", "/oauth2/token/status").size(), 0U);
  std::this_thread::sleep_for(100ms);  // 20 graces: nothing may be sent meanwhile
  EXPECT_EQ(fake.requests_to("PUT", "/v2/orders/O1").size(), 0U);
}

// F1 needs two steps, PROPOSED to RESERVED to PREPARED, and F2 only the last, which makes three
// writes. F1 is finished before F2 begins.
TEST_F(SquareReadyTest, ABumpMovesEachFulfilmentToPreparedOnceAfterTheGrace) {
  turn_on(1);
  fake.put_order(pickup_order("O1", {fulfillment("F1", "PROPOSED"), fulfillment("F2", "RESERVED")}));
  // This look is also the listing that teaches the kitchen the order before it is completed.
  EXPECT_EQ(ready_of("O1"), Json::parse(R"({"status":"idle","reason":null,"at":null})"));
  complete("O1");
  ASSERT_TRUE(ready_is("O1", "sent")) << ready_of("O1");
  EXPECT_EQ(applied("O1"), (std::vector<std::string>{"F1:RESERVED", "F1:PREPARED", "F2:PREPARED"}));
  // One call a step, each with the version the previous reply gave.
  const auto puts = fake.requests_to("PUT", "/v2/orders/O1");
  ASSERT_EQ(puts.size(), 3U);
  for (std::size_t i = 0; i < puts.size(); ++i) {
    const Json body = Json::parse(puts[i].body);
    // The order starts at version 1 and each applied write raises it by one, so the three calls
    // carry 1, 2 and 3.
    EXPECT_EQ(body["order"]["version"], static_cast<int>(i) + 1);
    EXPECT_EQ(body["order"]["location_id"], "L1");
    EXPECT_EQ(body["order"]["fulfillments"].size(), 1U);
  }
  EXPECT_EQ(keys_sent("O1").size(), 3U);
  // The version comes from each reply, so the order need not be fetched between steps.
  EXPECT_EQ(fake.requests_to("GET", "/v2/orders/O1").size(), 0U);
  // This was null in the defaults; it is true once the permission is known.
  EXPECT_EQ(Json::parse(service->get("/kds/square-sync").body)["write_permission"], true);
  // Completing it again writes nothing more.
  complete("O1");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.requests_to("PUT", "/v2/orders/O1").size(), 3U);
}

TEST_F(SquareReadyTest, AnUndoInsideTheGraceSendsNothing) {
  turn_on(20);  // 100 ms
  fake.put_order(pickup_order("O1", {fulfillment("F1", "PROPOSED")}));
  (void)listing();
  complete("O1");
  ASSERT_EQ(service->call(post_json("/kds/recall", R"({"order_id":"square:O1"})")).status, 200);
  ASSERT_TRUE(ready_is("O1", "idle"));
  // The reason tells a recalled ticket from one never completed, which is also idle but has a null
  // reason.
  EXPECT_EQ(ready_of("O1")["reason"], "recalled");
  // Well past the 100 ms grace, so a write that was merely delayed would show up.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(fake.requests_to("PUT", "/v2/orders/O1").size(), 0U);
}

// One order for each reason to skip. In the last, a COMPLETED fulfilment counts as ready just like
// a PREPARED one, so nothing is left to move.
TEST_F(SquareReadyTest, OrdersSquareDoesNotLetUsUpdateAreSkippedWithTheReason) {
  turn_on(0);
  const struct {
    const char* id;
    Json order;
    const char* reason;
  } cases[] = {
      {"POS", pickup_order("POS", {fulfillment("F1", "PROPOSED")}, std::nullopt), "no_version"},
      {"DONE", pickup_order("DONE", {fulfillment("F1", "PROPOSED")}, 3, "COMPLETED"), "not_open"},
      {"NOUID", pickup_order("NOUID", {fulfillment("", "PROPOSED")}), "no_fulfillment"},
      {"NONE", pickup_order("NONE", Json::array()), "no_fulfillment"},
      {"READY", pickup_order("READY", {fulfillment("F1", "PREPARED"), fulfillment("F2", "COMPLETED")}),
       "already_ready"},
  };
  for (const auto& row : cases) fake.put_order(row.order);
  (void)listing();
  for (const auto& row : cases) complete(row.id);
  for (const auto& row : cases) {
    ASSERT_TRUE(ready_is(row.id, "skipped")) << row.id << " " << ready_of(row.id);
    EXPECT_EQ(ready_of(row.id)["reason"], row.reason) << row.id;
    const HttpResult again = service->call(
        post_json("/kds/square-ready/retry", Json{{"order_id", std::string{"square:"} + row.id}}.dump()));
    // A skipped order cannot be retried: the answer is a conflict that carries the same reason as
    // the ticket.
    EXPECT_EQ(again.status, 409) << row.id;
    EXPECT_EQ(Json::parse(again.body), (Json{{"detail", row.reason}})) << row.id;
  }
  EXPECT_TRUE(fake.applied_writes().empty());
  // Stricter than the check above: no write may even have been tried, for any of the orders.
  for (const auto& request : fake.requests()) EXPECT_NE(request.method, "PUT") << request.path;
}

TEST_F(SquareReadyTest, AStaleVersionIsReadAgainOnceAndTheStepSentAgain) {
  turn_on(0);
  fake.put_order(pickup_order("O1", {fulfillment("F1", "RESERVED")}, 4));
  (void)listing();
  // Square's own work raises the version after the kitchen saw it.
  Json moved = fake.order("O1");
  // The kitchen saw version 4 and the fake now holds 6, so the first PUT is bound to be refused as
  // stale.
  moved["version"] = 6;
  fake.put_order(moved);
  complete("O1");
  // Watched at the fake: a listing meanwhile would show the writer the new
  // version before its first try.
  ASSERT_TRUE(eventually([&] { return applied("O1").size() == 1; }));
  ASSERT_TRUE(ready_is("O1", "sent")) << ready_of("O1");
  // One read only: it brings version 6, which the second PUT then carries.
  EXPECT_EQ(fake.requests_to("GET", "/v2/orders/O1").size(), 1U);
  const auto puts = fake.requests_to("PUT", "/v2/orders/O1");
  ASSERT_EQ(puts.size(), 2U);
  EXPECT_EQ(Json::parse(puts[0].body)["order"]["version"], 4);
  EXPECT_EQ(Json::parse(puts[1].body)["order"]["version"], 6);
  EXPECT_EQ(applied("O1"), (std::vector<std::string>{"F1:PREPARED"}));
}

TEST_F(SquareReadyTest, LostRepliesAndBusySquareAreRetriedWithTheSameKeyAndAppliedOnce) {
  turn_on(0);
  // The faults are used up one write at a time, so the fourth PUT is the first to get a good
  // reply. After a dropped reply the sender cannot know whether the write was applied, which is
  // why every retry must carry the same key.
  fake.fail_writes({{.drop_reply = true}, {.status = 429}, {.status = 500}});
  fake.put_order(pickup_order("O1", {fulfillment("F1", "RESERVED")}));
  (void)listing();
  complete("O1");
  ASSERT_TRUE(ready_is("O1", "sent")) << ready_of("O1");
  EXPECT_EQ(fake.requests_to("PUT", "/v2/orders/O1").size(), 4U);
  EXPECT_EQ(keys_sent("O1").size(), 1U);
  EXPECT_EQ(applied("O1"), (std::vector<std::string>{"F1:PREPARED"}));
}

TEST_F(SquareReadyTest, EightBusyRepliesGiveUpAndTryAgainStartsOver) {
  turn_on(0);
  // Exactly as many faults as there are tries: the service gives up after the eighth, and the next
  // write, made by the retry request, succeeds.
  fake.fail_writes(std::vector<FakeSquare::WriteFault>(8, {.status = 503}));
  fake.put_order(pickup_order("O1", {fulfillment("F1", "RESERVED")}));
  (void)listing();
  complete("O1");
  // Longer than the usual 5 s because the waits between eight tries add up.
  ASSERT_TRUE(eventually([&] { return ready_of("O1").value("status", "") == "failed"; }, 30s))
      << ready_of("O1");
  EXPECT_NE(ready_of("O1")["reason"].get<std::string>().find("INTERNAL_SERVER_ERROR"),
            std::string::npos);
  EXPECT_EQ(fake.requests_to("PUT", "/v2/orders/O1").size(), 8U);
  const HttpResult again =
      service->call(post_json("/kds/square-ready/retry", R"({"order_id":"square:O1"})"));
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_TRUE(ready_is("O1", "sent")) << ready_of("O1");
  EXPECT_EQ(applied("O1"), (std::vector<std::string>{"F1:PREPARED"}));
}

TEST_F(SquareReadyTest, ARefusedPermissionStopsTheWritesAndAsksForAReconnection) {
  turn_on(0);
  // Only one refusal is set up. A write for O2 would succeed if it were sent, so the absence of
  // any PUT for O2 shows that the service itself stopped writing.
  fake.fail_writes({{.status = 403}});
  fake.put_order(pickup_order("O1", {fulfillment("F1", "RESERVED")}));
  fake.put_order(pickup_order("O2", {fulfillment("F1", "RESERVED")}));
  (void)listing();
  complete("O1");
  ASSERT_TRUE(ready_is("O1", "failed"));
  EXPECT_EQ(ready_of("O1")["reason"], "no_permission");
  EXPECT_EQ(Json::parse(service->get("/kds/square-sync").body)["write_permission"], false);
  EXPECT_EQ(Json::parse(service->get("/kds/setup").body)["write_problem"],
            "Reconnect Square to let Mirevo tell guests their order is ready");
  complete("O2");
  ASSERT_TRUE(ready_is("O2", "failed"));
  EXPECT_EQ(fake.requests_to("PUT", "/v2/orders/O2").size(), 0U);
  EXPECT_EQ(fake.requests_to("PUT", "/v2/orders/O1").size(), 1U);
}

TEST_F(SquareReadyTest, ATokenWithoutTheWritePermissionIsNeverUsedToWrite) {
  // Set before mark_ready is turned on, so the service finds ORDERS_WRITE missing from the token's
  // scopes and not from a refused write.
  fake.token_scopes({"ORDERS_READ", "PAYMENTS_READ", "MERCHANT_PROFILE_READ"});
  turn_on(0);
  fake.put_order(pickup_order("O1", {fulfillment("F1", "RESERVED")}));
  (void)listing();
  complete("O1");
  // The value may still be null before the token has been checked, so the test waits for an
  // explicit false.
  ASSERT_TRUE(eventually([&] {
    return Json::parse(service->get("/kds/square-sync").body)["write_permission"] == false;
  }));
  ASSERT_TRUE(ready_is("O1", "failed"));
  EXPECT_EQ(fake.requests_to("PUT", "/v2/orders/O1").size(), 0U);
  const Json setup = Json::parse(service->get("/kds/setup").body);
  EXPECT_EQ(setup["write_problem"], "Reconnect Square to let Mirevo tell guests their order is ready");
}

TEST_F(SquareReadyTest, AHandoffEndsTheGraceAndCompletesThePreparedFulfilments) {
  turn_on(60);  // 300 ms: the handoff comes well before its end
  fake.put_order(pickup_order("O1", {fulfillment("F1", "RESERVED")}));
  (void)listing();
  complete("O1");
  const auto start = std::chrono::steady_clock::now();
  const auto hand_off = [this] {
    return service->call(post_json("/kds/handoff", Json{{"order_id", "square:O1"}}.dump())).status;
  };
  ASSERT_EQ(hand_off(), 200);
  ASSERT_TRUE(eventually([&] { return applied("O1").size() == 2; }));
  // The bound lies below the 300 ms grace, so passing means the handoff cut it short. PREPARED is
  // still written before COMPLETED.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "the grace ran on";
  EXPECT_EQ(applied("O1"), (std::vector<std::string>{"F1:PREPARED", "F1:COMPLETED"}));
  // A second handoff of the same order asks nothing more.
  ASSERT_EQ(hand_off(), 200);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.requests_to("PUT", "/v2/orders/O1").size(), 2U);
}

TEST_F(SquareReadyTest, AHandoffWithCompleteOnHandoffOffLeavesTheOrderPrepared) {
  turn_on(0);
  ASSERT_EQ(put_sync(R"({"complete_on_handoff":false})").status, 200);
  fake.put_order(pickup_order("O1", {fulfillment("F1", "RESERVED")}));
  (void)listing();
  complete("O1");
  // Waits for PREPARED first, so that COMPLETED is the only write the handoff could still cause.
  ASSERT_TRUE(eventually([&] { return applied("O1").size() == 1; }));
  ASSERT_EQ(service->call(post_json("/kds/handoff", Json{{"order_id", "square:O1"}}.dump())).status, 200);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(applied("O1"), (std::vector<std::string>{"F1:PREPARED"}));
}

// On SQLite and, when the test run has one, on PostgreSQL (whose database
// the other tests share: the order's id is this run's own).
TEST_F(SquareReadyTest, ARestartDuringTheRetriesContinuesWithTheSameKey) {
  for (const char* backend : {"sqlite", "postgresql"}) {
    SCOPED_TRACE(backend);
    std::optional<std::string> url;
    if (std::string_view{backend} == "postgresql") {
      const char* given = std::getenv("MIREVO_TEST_DATABASE_URL");
      // Without a server the PostgreSQL round is left out and the test still passes on SQLite
      // alone.
      if (given == nullptr) continue;
      url = given;
      // Stops the SQLite service before the second one starts, as both would talk to the same
      // fake.
      service.reset();
      service = std::make_unique<RunningService>(ServiceOptions{
          .database_url = url,
          .settings = with_configured_credentials(fake_square_settings(fake))});
    }
    const std::string id = std::string{"R"} + backend +
                           std::to_string(system_now().time_since_epoch().count());
    turn_on(0);
    // Four faults, so after the two PUTs awaited below there are still some left and the restart
    // falls among the retries of the first step.
    fake.fail_writes({{.drop_reply = true}, {.status = 500}, {.status = 500}, {.status = 500}});
    fake.put_order(pickup_order(id, {fulfillment("F1", "PROPOSED")}));
    (void)listing();
    complete(id);
    ASSERT_TRUE(eventually([&] { return fake.requests_to("PUT", "/v2/orders/" + id).size() >= 2; }));
    service->restart(with_configured_credentials(fake_square_settings(fake)));
    ASSERT_TRUE(ready_is(id, "sent")) << ready_of(id);
    EXPECT_EQ(applied(id), (std::vector<std::string>{"F1:RESERVED", "F1:PREPARED"}));
    // Two steps, two keys, however many PUTs were sent. A key made anew after the restart would be
    // a third, so the key has to survive in the database.
    EXPECT_EQ(keys_sent(id).size(), 2U);
  }
}

TEST_F(SquareReadyTest, TheAuthorizeUrlAsksForOrdersWriteOnlyWhileMarkReadyIsOn) {
  // Takes the text from "scope=" up to the next "&", or to the end of the URL if none follows. The
  // value stays encoded, with "+" for each space.
  const auto scope = [&] {
    const HttpResult connect = service->call({.method = "GET", .target = "/square/connect"});
    const std::string location = connect.header("location");
    const auto at = location.find("scope=");
    return location.substr(at, location.find('&', at) - at);
  };
  EXPECT_EQ(scope(), "scope=ORDERS_READ+PAYMENTS_READ+MERCHANT_PROFILE_READ");
  turn_on(10);
  EXPECT_EQ(scope(), "scope=ORDERS_READ+PAYMENTS_READ+MERCHANT_PROFILE_READ+ORDERS_WRITE");
}

}  // namespace
}  // namespace mirevo::test
