// What a successful connection stores, on SQLite and, under
// scripts/with-test-postgres, PostgreSQL: the location and the redirect
// target, reuse of a returning merchant's row, the expiry, the environment,
// the rollback of a failing store and the one active connection throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "square_test_support.h"

namespace mirevo::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using SquareOAuthStoreTest = SquareBackendFixture;

// Exactly one active location is stored and replaces an earlier one. With none or several, a
// returning merchant keeps what its row held and a new one gets no location. The redirect target
// follows from the result: connected when a location is stored, location required when not.
TEST_P(SquareOAuthStoreTest, ActiveLocationsDecideTheStoredLocationAndTheTarget) {
  struct Row {
    const char* name;
    std::optional<std::vector<Loc>> earlier;  // nullopt: a new merchant
    std::vector<Loc> now;
    std::optional<std::string> location_id;
    std::optional<std::string> location_name;
    const char* target;
  };
  const std::vector<Loc> old{{"OLD", "Old place", "ACTIVE"}};
  // Neither entry counts as active, since "active" in lower case is not the status Square uses.
  const std::vector<Loc> none{{"L1", "One", "INACTIVE"}, {"L2", "Two", "active"}};
  // The inactive entry comes first, so code that simply took the first location would store L0 and
  // fail.
  const std::vector<Loc> one{{"L0", "Zero", "INACTIVE"}, {"L1", "One", "ACTIVE"}};
  const std::vector<Loc> two{{"L1", "One", "ACTIVE"}, {"L2", "Two", "ACTIVE"}};
  // In the last row the earlier connection already saw two active locations and so stored none.
  // Connecting again with the same two has nothing to keep, and a choice is still required.
  const Row rows[] = {
      {"new, none active", std::nullopt, none, std::nullopt, std::nullopt,
       SQUARE_LOCATION_REQUIRED},
      {"new, no locations", std::nullopt, {}, std::nullopt, std::nullopt, SQUARE_LOCATION_REQUIRED},
      {"new, one active", std::nullopt, one, "L1", "One", SQUARE_CONNECTED},
      {"new, two active", std::nullopt, two, std::nullopt, std::nullopt, SQUARE_LOCATION_REQUIRED},
      {"returning, none active", old, none, "OLD", "Old place", SQUARE_CONNECTED},
      {"returning, one active", old, one, "L1", "One", SQUARE_CONNECTED},
      {"returning, two active", old, two, "OLD", "Old place", SQUARE_CONNECTED},
      {"returning without location, two active", two, two, std::nullopt, std::nullopt,
       SQUARE_LOCATION_REQUIRED},
  };
  // Grows by one for each row of the table, also where the merchant connects twice, because the
  // second connection reuses the first one's record.
  long expected_rows = 0;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A merchant of its own for each row keeps the records of earlier rows from being taken for a
    // returning merchant.
    const std::string merchant = "MERCHANT_" + std::to_string(++n);
    // The token "early" differs from the one sent next, so the check of the stored token shows
    // that a returning merchant's tokens are replaced.
    if (row.earlier) ASSERT_EQ(connect_merchant(merchant, "early", *row.earlier).status, 307);
    const HttpResult r = connect_merchant(merchant, "token-" + merchant, row.now);
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.header("location"), row.target);
    const SquareConnection stored = *row_of(merchant);
    EXPECT_EQ(stored.location_id, row.location_id);
    EXPECT_EQ(stored.location_name, row.location_name);
    EXPECT_EQ(stored.access_token, "token-" + merchant);
    EXPECT_EQ(stored.refresh_token, "refresh-token-" + merchant);
    EXPECT_EQ(stored.environment, "sandbox");
    // The merchants of earlier rows are still in the table, so this also shows that the newest one
    // took over.
    EXPECT_EQ(active()->merchant_id, merchant);
    EXPECT_EQ(row_count(), ++expected_rows);
  }
}

TEST_P(SquareOAuthStoreTest, AnotherMerchantDeactivatesAndTheFirstComesBackToItsRow) {
  ASSERT_EQ(connect_merchant("A", "token-a1", {{"LA", "A's", "ACTIVE"}}).status, 307);
  const SquareConnection a = *row_of("A");
  std::this_thread::sleep_for(5ms);  // so that a rewritten timestamp would show
  ASSERT_EQ(connect_merchant("B", "token-b", {}).status, 307);
  const SquareConnection a_inactive = *row_of("A");
  EXPECT_FALSE(a_inactive.is_active);
  EXPECT_EQ(a_inactive.access_token, "token-a1");
  // Being displaced by another merchant clears only the active flag. The timestamp stays, unlike
  // after a disconnect through the route, which moves it.
  EXPECT_EQ(a_inactive.updated_at, a.updated_at);
  EXPECT_EQ(active()->merchant_id, "B");

  // A again, now in production and with two active locations at Square.
  config::Settings in_production = settings();
  // Written in capitals here and expected in lower case in the stored row below.
  in_production.square_environment = "PRODUCTION";
  restart(in_production);
  production.script("POST", "/oauth2/token", FakeReply::json(200, token_reply("A", "token-a2")));
  production.script(
      "GET", "/v2/locations",
      FakeReply::json(200, locations_reply({{"X", "x", "ACTIVE"}, {"Y", "y", "ACTIVE"}})));
  const HttpResult again = callback({{"code", "c"}, {"state", connect().state}});
  EXPECT_EQ(again.header("location"), SQUARE_CONNECTED);
  const SquareConnection a_again = *row_of("A");
  // The same id and creation time show that the old row was updated and not replaced by a new one.
  EXPECT_EQ(a_again.id, a.id);
  EXPECT_EQ(a_again.created_at, a.created_at);
  EXPECT_GT(a_again.updated_at, a.updated_at);
  EXPECT_TRUE(a_again.is_active);
  EXPECT_EQ(a_again.access_token, "token-a2");
  // Neither X nor Y is the stored location, but with two active ones there is no single choice, so
  // LA is kept even though Square no longer lists it.
  EXPECT_EQ(a_again.location_id, "LA");
  EXPECT_EQ(a_again.environment, "production");
  EXPECT_FALSE(row_of("B")->is_active);
  EXPECT_EQ(active()->merchant_id, "A");
  EXPECT_EQ(row_count(), 2);
}

TEST_P(SquareOAuthStoreTest, TheExpiryIsReadByTheSquareRuleAndAnUnreadableOneClearsIt) {
  using namespace std::chrono;
  // Also the expiry that an ordinary connection in these tests stores, as the first check inside
  // the loop confirms.
  const TimePoint ten = sys_days{2026y / 8 / 1} + 10h;
  struct Row {
    const char* name;
    // Separates a reply without the member from one that holds null, which is a value of its own
    // in the JSON library.
    std::optional<Json> expires_at;  // nullopt: absent
    std::optional<TimePoint> stored;
  };
  // Times are stored in UTC: 12:00 at +02:00 becomes 10:00, and a time without an offset is taken
  // as UTC already. The fraction .1234567 is cut to .123456, where rounding would give .123457.
  // What cannot be read, including a lower-case z and a number, stores no expiry.
  const Row rows[] = {
      {"Z", Json("2026-08-01T10:00:00Z"), ten},
      {"offset and long fraction", Json("2026-08-01T12:00:00.1234567+02:00"), ten + 123456us},
      {"no offset", Json("2026-08-01T10:00:00"), ten},
      {"absent", std::nullopt, std::nullopt},
      {"null", Json(nullptr), std::nullopt},
      {"empty", Json(""), std::nullopt},
      {"unreadable", Json("tomorrow"), std::nullopt},
      {"lower-case z", Json("2026-08-01T10:00:00z"), std::nullopt},
      {"a number", Json(1785578400), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A stored expiry first, so that clearing it shows.
    ASSERT_EQ(connect_merchant("A", "t1", {}).status, 307);
    ASSERT_EQ(row_of("A")->token_expires_at, ten);
    // An unreadable expiry does not fail the connection: the callback still redirects, and the old
    // expiry is cleared instead of being kept for the new token.
    ASSERT_EQ(complete(FakeReply::json(200, token_reply("A", "t2", row.expires_at)),
                       FakeReply::json(200, locations_reply({})))
                  .status,
              307);
    EXPECT_EQ(row_of("A")->token_expires_at, row.stored);
  }
  ASSERT_EQ(connect_merchant("A", "t1", {}).status, 307);
  EXPECT_EQ(Json::parse(s().get("/square/connection").body)["token_expires_at"],
            "2026-08-01T10:00:00+00:00");
}

// The setting is trimmed and put in lower case before it is stored. Only "production" leads to the
// production fake; a blank setting is stored as empty text and uses the sandbox, as does an
// unknown word.
TEST_P(SquareOAuthStoreTest, TheConfiguredEnvironmentPicksSquareAndIsStored) {
  struct Row {
    const char* setting;
    FakeSquare* square;
    const char* stored;
  };
  const Row rows[] = {
      {" Production ", &production, "production"},
      {"sandbox", &sandbox, "sandbox"},
      {"  ", &sandbox, ""},
      {"Staging", &sandbox, "staging"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    config::Settings configured = settings();
    configured.square_environment = row.setting;
    restart(configured);
    // The fakes outlive the restart, so their request lists are emptied for the counts below.
    production.clear();
    sandbox.clear();
    EXPECT_EQ(callback({{"code", "c"}, {"state", connect().state}}).status, 307);
    EXPECT_EQ(row.square->requests().size(), 2u);  // the exchange and the lookup
    EXPECT_EQ((row.square == &sandbox ? production : sandbox).requests().size(), 0u);
    // No reply is scripted here, so the merchant is the one in the fake's own token reply.
    EXPECT_EQ(row_of("3MYCJG5GVYQ8Q")->environment, row.stored);
  }
}

TEST_P(SquareOAuthStoreTest, AFailingDatabaseRollsTheWholeStoreBack) {
  ASSERT_EQ(connect_merchant("A", "token-a", {{"LA", "A's", "ACTIVE"}}).status, 307);
  // SQLite takes the trigger's action inline, while PostgreSQL needs a function for it. Both fire
  // only on an update that sets the location to BOOM, so the other writes of the same connection
  // go through and there is something to roll back.
  if (GetParam() == db::Backend::sqlite) {
    exec(
        "CREATE TRIGGER boom BEFORE UPDATE OF location_id ON square_connections "
        "WHEN NEW.location_id = 'BOOM' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  } else {
    exec(
        "CREATE FUNCTION boom() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'boom'; END $$");
    exec(
        "CREATE TRIGGER boom BEFORE UPDATE ON square_connections FOR EACH ROW "
        "WHEN (NEW.location_id = 'BOOM') EXECUTE FUNCTION boom()");
  }
  // Taken after the trigger exists and before the failing connections, as the state that both must
  // leave behind.
  const SquareConnection before = *row_of("A");
  for (const char* merchant : {"B", "A"}) {  // a new row, then the returning one
    SCOPED_TRACE(merchant);
    const HttpResult r = connect_merchant(merchant, "token-new", {{"BOOM", "Boom", "ACTIVE"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error");
    // A is still active with its old token, so neither the deactivation nor, for the returning
    // merchant, the new tokens survive. The count of one shows that B's insert is gone too.
    const SquareConnection a = *row_of("A");
    EXPECT_TRUE(a.is_active);
    EXPECT_EQ(a.access_token, "token-a");
    EXPECT_EQ(a.updated_at, before.updated_at);
    EXPECT_EQ(row_count(), 1);
  }
}

// The deactivation of every row shows only together with the new active one.
TEST_P(SquareOAuthStoreTest, ReadersNeverSeeNoActiveConnection) {
  // A connection is active before the reader starts, so a reply without one can only come from the
  // switching below.
  ASSERT_EQ(connect_merchant("A", "token-a", {}).status, 307);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, unconnected{0};
  std::thread reader([&] {
    while (!done) {
      const HttpResult r = s().get("/square/connection");
      ++reads;
      // Counted instead of asserted, so the reader goes on and the verdict is given once on the
      // main thread.
      if (r.status != 200 || r.body.find(R"("connected":true)") == std::string::npos) ++unconnected;
    }
  });
  // A is connected already, so beginning with B makes each of the ten rounds a switch of merchant.
  // The check must not leave the test early, since destroying a thread that was not joined ends
  // the program.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(connect_merchant(i % 2 == 0 ? "B" : "A", "token", {}).status, 307);
  }
  // Has to come before the join, or the reader would loop for ever and the join would never
  // return.
  done = true;
  reader.join();
  // With no reads at all, a count of zero failures would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(unconnected.load(), 0);
}

// Runs these tests on each listed backend; locking and visibility differ between them, which
// matters most for the reader test above.
INSTANTIATE_TEST_SUITE_P(Backends, SquareOAuthStoreTest, SQUARE_BACKENDS, backend_name);

}  // namespace
}  // namespace mirevo::test
