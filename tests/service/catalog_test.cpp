// The kitchen's Square catalog against the fake Square, on SQLite and (under
// scripts/with-test-postgres) PostgreSQL: a variation looked up once, what
// is kept across a restart while Square is down, a token without
// ITEMS_READ, batches of 1,000 ids, the refresh every 15 minutes, and the
// routes that show it (the categories, the connection status, the
// authorize URL).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog/square_catalog.h"
#include "http/app.h"
#include "routes/kds_catalog.h"
#include "routes/square_routes.h"
#include "square/connection.h"
#include "square/oauth.h"
#include "square/pkce.h"
#include "square_test_support.h"

namespace mirevo::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the catalog, the Square client and the routes in the test process against a fake Square,
// with a clock that moves only when a test moves it. The usual path is: open a catalog on the
// test's database, report the ids of one poll, wait for the background work, then check both the
// requests the fake recorded and what the catalog now answers. Reopening the catalog on the same
// database stands for a restart. Request counts run from the fake's last clear, so the tests clear
// it before the step they measure.
const TimePoint T0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours{18};
constexpr const char* BATCH = "/v2/catalog/batch-retrieve";
constexpr const char* SEARCH = "/v2/catalog/search";

// Square's refusal for a missing permission. The tests expect it to turn the catalog unavailable,
// where a 503, 500 or 401 leaves it available.
FakeReply lacks_items_read() {
  return FakeReply::square_error(403, "AUTHENTICATION_ERROR", "INSUFFICIENT_SCOPES",
                                 "The merchant has not given your application sufficient "
                                 "permissions to do that. The merchant must authorize your "
                                 "application for the following scopes: ITEMS_READ");
}

// Throws when the body is not JSON or has no object_ids, so a malformed request fails the test
// instead of passing for an empty batch.
std::vector<std::string> ids_of(const RecordedRequest& request) {
  return Json::parse(request.body).at("object_ids").get<std::vector<std::string>>();
}

// Client and catalog read the same now_ through their lambdas, so one advance() moves both. It is
// atomic because the catalog may read it from its background work. The catalog is built on
// references to the client and the database, which must therefore outlive it.
class CatalogTest : public ::testing::TestWithParam<db::Backend> {
 protected:
  CatalogTest() : dir_("mirevo-catalog") {}

  void SetUp() override {
    std::string url = "sqlite:///" + (dir_.path() / "kds.db").generic_string();
    if (GetParam() == db::Backend::postgresql) {
      pg_ = std::make_unique<PgSchema>();
      if (pg_->url().empty()) {
        // Returns from SetUp with engine_, client_ and catalog_ still null. The test body does not
        // run then, but TearDown does, and resetting null pointers does nothing.
        GTEST_SKIP() << "MIREVO_TEST_DATABASE_URL is not set; run the tests through "
                        "scripts/with-test-postgres to include PostgreSQL";
      }
      url = pg_->url();
    }
    engine_ = std::make_unique<db::Database>(url);
    create_square_connections_table(*engine_);
    client_ = std::make_shared<SquareClient>(
        *engine_, dir_.path(), with_configured_credentials(fake_square_settings(square)),
        [this] { return now_.load(); });
  }
  void TearDown() override {
    // Users go before what they use: the catalog before the client and database it was built on,
    // and the PostgreSQL schema after the connection to it. Members left to their destructors
    // would go in reverse order of declaration, now_ before client_, whose clock reads it.
    catalog_.reset();
    client_.reset();
    engine_.reset();
    pg_.reset();
  }

  // A catalog on the database, as the service makes one at start.
  SquareCatalog& open(CatalogOptions options = {}) {
    // Ends the old catalog before the new one is built; assignment alone would have both alive on
    // one database for a moment. A reference from an earlier open() is invalid from here on.
    catalog_.reset();
    catalog_ = std::make_shared<SquareCatalog>(*client_, *engine_, [this] { return now_.load(); },
                                               options);
    return *catalog_;
  }
  // One poll's variations, and whatever the catalog does about them.
  void poll(const std::vector<std::string>& ids) {
    catalog_->variations_seen(ids);
    // The lookup runs in the background, so without this wait the checks after a poll would race
    // with it.
    catalog_->wait_idle();
  }
  // A load and a store, not one atomic step: only the test's own thread may move the clock.
  void advance(std::chrono::seconds by) { now_.store(now_.load() + by); }
  std::size_t calls(const char* path) const { return square.requests_to("POST", path).size(); }

  http::Response get(const http::RouteTable& table, const std::string& path) const {
    http::App app{table};
    return app.handle({.method = "GET", .path = path, .headers = {{"Host", "127.0.0.1:8003"}}});
  }
  // The scope of the authorize URL that GET /square/connect sends the browser to.
  std::string scope_of_connect(const http::RouteTable& table) const {
    const http::Response reply = get(table, "/square/connect");
    EXPECT_EQ(reply.status, 307);
    const std::string* location = reply.header("Location");
    // A missing header gives a text that matches no scope, so the comparison fails with a readable
    // message instead of dereferencing null.
    return location != nullptr ? url_param(*location, "scope") : std::string{"<no Location>"};
  }
  // Passes on catalog_ as it is at the call. Routes registered before a reopen stay with the
  // earlier catalog and have to be registered again.
  SquareRouteDeps square_deps(std::function<bool()> wants_catalog = {}) const {
    return SquareRouteDeps{client_, std::make_shared<PendingPkce>(), {}, std::move(wants_catalog),
                           catalog_};
  }

  TempDir dir_;
  FakeSquare square;
  std::unique_ptr<PgSchema> pg_;
  std::unique_ptr<db::Database> engine_;
  std::shared_ptr<SquareClient> client_;
  std::atomic<TimePoint> now_{T0};
  std::shared_ptr<SquareCatalog> catalog_;
};

TEST_P(CatalogTest, AnUnknownVariationCostsOneLookupAndTheNextPollNone) {
  SquareCatalog& catalog = open();
  EXPECT_FALSE(catalog.variation("V-BURGER"));
  // Six ids, three worth asking for: the repeated V-BURGER goes once, and the empty id and the one
  // of 300 characters are left out.
  poll({"V-BURGER", "V-FRIES", "MISSING-1", "V-BURGER", "", std::string(300, 'x')});

  const auto batches = square.requests_to("POST", BATCH);
  ASSERT_EQ(batches.size(), 1u);
  // Compared as JSON, so the order of the keys is free, but the order of the ids in the array
  // counts: they go out sorted.
  EXPECT_EQ(Json::parse(batches[0].body),
            Json::parse(R"({"object_ids":["MISSING-1","V-BURGER","V-FRIES"],"include_related_objects":true})"));
  EXPECT_EQ(*batches[0].header("Authorization"), "Bearer tok");
  const auto burger = catalog.variation("V-BURGER");
  ASSERT_TRUE(burger);
  EXPECT_EQ(burger->item_id, "ITEM-V-BURGER");
  EXPECT_EQ(burger->category_ids, std::vector<std::string>{"CAT-GRILL"});
  EXPECT_FALSE(catalog.variation("MISSING-1"));  // none Square has
  EXPECT_TRUE(catalog.available());
  // The first listing brought the categories, and the time it was made.
  EXPECT_EQ(calls(SEARCH), 1u);
  EXPECT_EQ(catalog.refreshed_at(), "2026-03-14T18:00:00Z");

  square.clear();
  advance(60s);
  poll({"V-FRIES", "V-BURGER", "MISSING-1"});
  // MISSING-1 is not asked for again either: that Square has no such variation is remembered like
  // a found one.
  EXPECT_TRUE(square.requests().empty());
  poll({"V-FRIES", "V-SHAKE"});
  ASSERT_EQ(calls(BATCH), 1u);
  EXPECT_EQ(ids_of(square.requests_to("POST", BATCH)[0]), std::vector<std::string>{"V-SHAKE"});
}

TEST_P(CatalogTest, ARestartWhileSquareIsDownKnowsWhatWasLearnt) {
  open();
  poll({"V-BURGER"});
  catalog_.reset();
  square.clear();

  for (const char* path : {BATCH, SEARCH}) {
    square.script("POST", path,
                  FakeReply::square_error(503, "API_ERROR", "SERVICE_UNAVAILABLE", "down"));
  }
  advance(20min);  // a refresh is due as well
  SquareCatalog& catalog = open();
  ASSERT_TRUE(catalog.variation("V-BURGER"));
  EXPECT_EQ(catalog.variation("V-BURGER")->category_ids, std::vector<std::string>{"CAT-GRILL"});
  EXPECT_EQ(catalog.refreshed_at(), "2026-03-14T18:00:00Z");
  poll({"V-BURGER", "V-NEW"});
  // Refresh and lookup were both due, yet one request went out: after the first failure the poll
  // gives up, and V-NEW is not tried against a Square that is down.
  EXPECT_EQ(calls(SEARCH) + calls(BATCH), 1u);  // the refresh failed first
  EXPECT_TRUE(catalog.variation("V-BURGER"));
  EXPECT_TRUE(catalog.available());

  // Tried again at a poll, never sooner than a minute after the failure.
  square.clear();
  // The failure was at 18:20:00. At 18:20:59 nothing may be sent; one second later the full minute
  // has passed, and the refresh and the lookup both go out.
  advance(59s);
  poll({"V-NEW"});
  EXPECT_TRUE(square.requests().empty());
  for (const char* path : {BATCH, SEARCH}) square.unscript("POST", path);
  advance(1s);
  poll({"V-NEW"});
  EXPECT_EQ(calls(SEARCH), 1u);
  EXPECT_EQ(calls(BATCH), 1u);
  EXPECT_TRUE(catalog.variation("V-NEW"));
}

TEST_P(CatalogTest, ABadReplyLeavesTheKeptCatalog) {
  open();
  poll({"V-BURGER"});
  const std::vector<FakeReply> bad{
      FakeReply::json(200, "not json"),
      FakeReply::json(200, R"({"objects": {"type": "ITEM_VARIATION"}})"),
      FakeReply::json(200, "[]"),
      FakeReply::square_error(500, "API_ERROR", "INTERNAL_SERVER_ERROR", "try later"),
      FakeReply::square_error(401, "AUTHENTICATION_ERROR", "UNAUTHORIZED", "expired"),
  };
  for (const FakeReply& reply : bad) {
    SCOPED_TRACE(reply.body);
    square.script("POST", BATCH, reply);
    // Just past the minute's wait after a failure, so each reply is really met. Five rounds make
    // 305 s, which ends at 18:05:05, before the refresh of 18:15 could add a search.
    advance(61s);
    poll({"V-BURGER", "V-OTHER"});
    EXPECT_TRUE(catalog_->variation("V-BURGER"));
    EXPECT_FALSE(catalog_->variation("V-OTHER"));
    EXPECT_TRUE(catalog_->available());
  }
}

TEST_P(CatalogTest, WithoutItemsReadTheCatalogIsUnavailableAndSaysSo) {
  square.script("POST", SEARCH, lacks_items_read());
  square.script("POST", BATCH, lacks_items_read());
  SquareCatalog& catalog = open();
  http::RouteTable table;
  register_square_location_routes(table, square_deps());
  const std::string connected = R"({"ok":true,"connected":false})";
  // Before any poll the catalog counts as available, and the status then has no catalog_available
  // field; it appears only with the value false.
  EXPECT_EQ(get(table, "/square/connection").body, connected);

  poll({"V-BURGER"});
  EXPECT_FALSE(catalog.available());
  EXPECT_FALSE(catalog.variation("V-BURGER"));
  EXPECT_EQ(get(table, "/square/connection").body,
            R"({"ok":true,"connected":false,"catalog_available":false})");
  // Reconnecting, as the page then asks, brings the permission.
  register_square_oauth_routes(table, square_deps());
  // No wants_catalog was given, so the added ITEMS_READ comes from the catalog being unavailable
  // alone.
  EXPECT_EQ(scope_of_connect(table), "ORDERS_READ PAYMENTS_READ MERCHANT_PROFILE_READ ITEMS_READ");

  // The token Square refused is not sent again until a refresh is due.
  square.clear();
  // Longer than the one minute that follows a 503, shorter than the 15 minutes of a refresh: a
  // refusal for permission waits for the latter.
  advance(5min);
  poll({"V-BURGER"});
  EXPECT_TRUE(square.requests().empty());

  // Known across a restart; a token that can read the catalog makes it available.
  catalog_.reset();
  // The refusal is kept in the database, so a new catalog starts out unavailable without asking
  // Square.
  EXPECT_FALSE(open().available());
  square.unscript("POST", SEARCH);
  square.unscript("POST", BATCH);
  // The clock still stands at 18:05, before a refresh is due: a newly opened catalog tries at its
  // first poll, whatever the one before it was waiting for.
  poll({"V-BURGER"});
  EXPECT_TRUE(catalog_->available());
  EXPECT_TRUE(catalog_->variation("V-BURGER"));
  // The old routes were registered with the catalog from before the restart, which would still
  // report itself unavailable.
  table.clear();
  register_square_location_routes(table, square_deps());
  register_square_oauth_routes(table, square_deps());
  EXPECT_EQ(get(table, "/square/connection").body, connected);
  EXPECT_EQ(scope_of_connect(table), "ORDERS_READ PAYMENTS_READ MERCHANT_PROFILE_READ");
}

TEST_P(CatalogTest, ThousandsOfNewVariationsGoInBatchesOfAThousand) {
  open();
  std::vector<std::string> ids;
  // V10000 to V12499: all with five digits, so sorted as text they keep their numeric order and
  // V12499 falls in the last, partial batch.
  for (int i = 0; i < 2500; ++i) ids.push_back("V" + std::to_string(10000 + i));
  poll(ids);
  const auto batches = square.requests_to("POST", BATCH);
  ASSERT_EQ(batches.size(), 3u);
  std::vector<std::size_t> sizes;
  std::set<std::string> asked;
  for (const RecordedRequest& batch : batches) {
    const auto batch_ids = ids_of(batch);
    sizes.push_back(batch_ids.size());
    asked.insert(batch_ids.begin(), batch_ids.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  // The sizes add up to 2,500 and so do the distinct ids, so none was left out or sent twice.
  EXPECT_EQ(asked.size(), 2500u);
  EXPECT_TRUE(catalog_->variation("V12499"));
}

TEST_P(CatalogTest, EveryFifteenMinutesWhatChangedSinceTheLastRefresh) {
  open();
  poll({"V-BURGER", "V-COLA"});
  const auto first = square.requests_to("POST", SEARCH);
  ASSERT_EQ(first.size(), 1u);
  // The first listing has no begin_time and asks for categories only; items are learnt by lookup
  // until a refresh brings their changes.
  EXPECT_EQ(Json::parse(first[0].body), Json::parse(R"({"object_types":["CATEGORY"],"limit":1000})"));

  square.clear();
  advance(14min + 59s);
  poll({"V-BURGER"});
  EXPECT_EQ(calls(SEARCH), 0u);

  // The cola moved to the bar, the grill category was removed, a new item came.
  const std::string changed = R"({"objects":[
    {"type":"ITEM","id":"ITEM-V-COLA","item_data":{"categories":[{"id":"CAT-BAR","ordinal":1}],
     "variations":[{"type":"ITEM_VARIATION","id":"V-COLA","item_variation_data":{"item_id":"ITEM-V-COLA"}}]}},
    {"type":"ITEM","id":"ITEM-SHAKE","item_data":{"category_id":"CAT-COLD","reporting_category":{"id":"CAT-BAR"},
     "variations":[{"type":"ITEM_VARIATION","id":"V-SHAKE"}]}},
    {"type":"CATEGORY","id":"CAT-GRILL","is_deleted":true},
    {"type":"CATEGORY","id":"CAT-COLD","category_data":{"name":"Cold"}}],
    "cursor":"page-2"})";
  // Two pages, answered in this order. The first carries a cursor, so the catalog has to ask
  // again, and latest_time comes with the last page only.
  square.script("POST", SEARCH,
                std::vector<FakeReply>{FakeReply::json(200, changed),
                                       FakeReply::json(200, R"({"objects":[],"latest_time":"2026-03-14T18:15:00.5Z"})")});
  // Reaches exactly 15:00 after the first listing, where the refresh is due; at 14:59 it was not.
  advance(1s);
  poll({"V-BURGER", "V-SHAKE"});  // the refresh teaches the shake: no lookup
  const auto searches = square.requests_to("POST", SEARCH);
  ASSERT_EQ(searches.size(), 2u);
  const Json asked = Json::parse(searches[0].body);
  // The first listing's reply time is not at hand here, so the refresh starts from 18:00:00, the
  // same time refreshed_at gave.
  EXPECT_EQ(asked.at("begin_time"), "2026-03-14T18:00:00Z");
  EXPECT_EQ(asked.at("object_types"), Json::parse(R"(["ITEM","CATEGORY"])"));
  EXPECT_EQ(asked.at("include_deleted_objects"), true);
  EXPECT_EQ(Json::parse(searches[1].body).at("cursor"), "page-2");
  EXPECT_EQ(calls(BATCH), 0u);

  EXPECT_EQ(catalog_->variation("V-COLA")->category_ids, std::vector<std::string>{"CAT-BAR"});
  // The older category_id comes first, then the reporting category. This variation names no
  // item_id of its own; it is learnt from the item it is nested in.
  EXPECT_EQ(catalog_->variation("V-SHAKE")->category_ids,
            (std::vector<std::string>{"CAT-COLD", "CAT-BAR"}));
  // This is the service's own clock, 18:00 plus 15 minutes, not Square's latest_time of
  // 18:15:00.5, which is kept apart for the next begin_time.
  EXPECT_EQ(catalog_->refreshed_at(), "2026-03-14T18:15:00Z");
  http::RouteTable table;
  register_kds_catalog_routes(table, catalog_);
  // Compared as text, so the order of keys counts. CAT-GRILL is gone, CAT-COLD is new, and CAT-BAR
  // keeps its name from the first listing, as the refresh did not mention it.
  EXPECT_EQ(get(table, "/kds/catalog/categories").body,
            R"({"categories":[{"id":"CAT-BAR","name":"bar drinks"},{"id":"CAT-COLD","name":"Cold"}],)"
            R"("refreshed_at":"2026-03-14T18:15:00Z"})");

  // The next one asks from Square's own time of the last change.
  square.clear();
  advance(15min);
  // A poll without any variation still sets off a refresh that is due.
  poll({});
  ASSERT_EQ(calls(SEARCH), 1u);
  EXPECT_EQ(Json::parse(square.requests_to("POST", SEARCH)[0].body).at("begin_time"),
            "2026-03-14T18:15:00.5Z");
}

TEST_P(CatalogTest, TheCategoriesBeforeAnyListingAndAnotherMerchantsCatalog) {
  open();
  http::RouteTable table;
  register_kds_catalog_routes(table, catalog_);
  const http::Response empty = get(table, "/kds/catalog/categories");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"categories":[],"refreshed_at":null})");
  // Asking for them brings the first listing in the background.
  catalog_->wait_idle();
  EXPECT_EQ(calls(SEARCH), 1u);
  EXPECT_EQ(calls(BATCH), 0u);
  poll({"V-BURGER"});

  // A merchant connected in place of the settings file's token: its own catalog.
  {
    // The block ends the session before the next poll, and the commit makes the new connection
    // visible to the client's own sessions.
    auto session = engine_->session();
    NewSquareConnection values;
    values.merchant_id = "MERCHANT_B";
    values.access_token = "token-b";
    values.refresh_token = "refresh-b";
    const SquareConnection row = client_->connections().insert(session, values);
    client_->connections().set_location(session, row.id, "L1", std::nullopt);
    session.commit();
  }
  square.clear();
  poll({"V-FRIES"});
  // The clock has not moved, so no refresh was due by time: the new merchant has no listing yet
  // and gets its first one at once.
  EXPECT_EQ(calls(SEARCH), 1u);
  ASSERT_EQ(calls(BATCH), 1u);
  EXPECT_EQ(*square.requests_to("POST", BATCH)[0].header("Authorization"), "Bearer token-b");
  // Learnt with the first merchant's token, so it must not answer for this one until it is looked
  // up again with token-b.
  EXPECT_FALSE(catalog_->variation("V-BURGER"));
  poll({"V-BURGER"});
  EXPECT_TRUE(catalog_->variation("V-BURGER"));

  square.clear();
  catalog_.reset();
  open();
  poll({"V-BURGER", "V-FRIES"});
  // Both variations and the listing were kept for the second merchant, so a restart on the same
  // clock needs nothing from Square.
  EXPECT_TRUE(square.requests().empty());
}

TEST_P(CatalogTest, TheAuthorizeUrlAsksForItemsReadOnlyWhenAStationNeedsIt) {
  open();
  // A fresh route table for each call, so each answer comes from its own wants_catalog. The
  // catalog stays available throughout, which leaves that function as the only reason for the
  // extra scope.
  const auto scope_of = [&](std::function<bool()> wants_catalog) {
    http::RouteTable table;
    register_square_oauth_routes(table, square_deps(std::move(wants_catalog)));
    return scope_of_connect(table);
  };
  EXPECT_EQ(scope_of({}), "ORDERS_READ PAYMENTS_READ MERCHANT_PROFILE_READ");
  EXPECT_EQ(scope_of([] { return false; }), "ORDERS_READ PAYMENTS_READ MERCHANT_PROFILE_READ");
  EXPECT_EQ(scope_of([] { return true; }),
            "ORDERS_READ PAYMENTS_READ MERCHANT_PROFILE_READ ITEMS_READ");

  // Byte for byte the same URL but for the one scope more.
  config::Settings settings = fake_square_settings(square, nullptr, "sq0idp-test");
  for (const char* environment : {"production", "sandbox"}) {
    SCOPED_TRACE(environment);
    settings.square_environment = environment;
    const std::string plain = square_authorization_url(settings, "state-1", "challenge-1");
    EXPECT_EQ(square_authorization_url(settings, "state-1", "challenge-1", false), plain);
    std::string with = plain;
    const std::string scopes = "MERCHANT_PROFILE_READ";
    // Scopes are separated by spaces, written as + in the URL, so the expected URL is the plain
    // one with this text put in right after the last scope.
    with.insert(with.find(scopes) + scopes.size(), "+ITEMS_READ");
    EXPECT_EQ(square_authorization_url(settings, "state-1", "challenge-1", true), with);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CatalogTest, SQUARE_BACKENDS, backend_name);

}  // namespace
}  // namespace mirevo::test
