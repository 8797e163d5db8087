// The PostgreSQL server stopped while the service runs, cleanly or as in a
// crash: the routes that need the database answer 500, the others go on,
// and once the server is back every call works again without a restart, on
// a pool whose connections all died meanwhile, with the stored connection
// still there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reliability/private_postgres.h"
#include "square/client.h"
#include "support/fake_square.h"
#include "support/service_fixture.h"
#include "support/test_settings.h"

namespace mirevo::test {
namespace {
using namespace std::chrono_literals;
using StopMode = PrivatePostgres::StopMode;

constexpr const char* LOCATION = "18YC4JDH91E1H";  // one of the fake's locations
constexpr std::size_t WORKERS = 8;

class PostgresOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg = std::make_unique<PrivatePostgres>();
    if (!pg->available()) GTEST_SKIP() << "initdb and pg_ctl are not installed";
    service = std::make_unique<RunningService>(ServiceOptions{
        .database_url = pg->url(), .worker_threads = WORKERS, .settings = fake_square_settings(fake)});
    SquareClient& client = *service->service().context().square_client;
    db::Session session = client.engine().session();
    const SquareConnection row = client.connections().insert(
        session, {.merchant_id = "M1", .access_token = "EAAA-pg", .refresh_token = "EQAA-pg"});
    client.connections().set_location(session, row.id, LOCATION, "Grant Park");
    session.commit();
  }
  void TearDown() override { service.reset(); }

  // As many calls at once as there are workers, so each takes a pooled
  // connection of its own; gives their statuses.
  std::vector<long> at_once(const HttpCall& c) const {
    std::vector<std::future<long>> calls;
    for (std::size_t i = 0; i < WORKERS; ++i) {
      calls.push_back(std::async(std::launch::async, [&] { return service->call(c).status; }));
    }
    std::vector<long> statuses;
    for (auto& call : calls) statuses.push_back(call.get());
    return statuses;
  }

  void expect_connection_stored() const {
    const HttpResult r = service->get("/square/connection");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto reply = nlohmann::json::parse(r.body);
    EXPECT_EQ(reply["connected"], true);
    EXPECT_EQ(reply["merchant_id"], "M1");
    EXPECT_EQ(reply["location_id"], LOCATION);
  }

  std::unique_ptr<PrivatePostgres> pg;
  FakeSquare fake;
  std::unique_ptr<RunningService> service;
};

TEST_F(PostgresOutageTest, DatabaseRoutesFailWhileTheServerIsDownAndRecoverAfter) {
  const HttpCall database_routes[] = {
      {.method = "GET", .target = "/square/connection"},
      {.method = "GET", .target = "/kds/orders"},
      {.method = "GET", .target = "/square/locations"},
      post_json(std::string("/square/location?location_id=") + LOCATION),
      {.method = "GET", .target = "/square/pos-config"},
      post_json("/square/disconnect"),
  };
  const HttpCall other_routes[] = {
      {.method = "GET", .target = "/health"},
      {.method = "GET", .target = "/kds/health"},
      {.method = "GET", .target = "/kds-settings"},
      json_call("PUT", "/kds-settings", R"({"brand":"Down"})"),
      post_json("/kds/complete", R"({"order_id":"square:pg"})"),
      post_json("/kds/item-status",
                R"({"order_id":"square:pg","item_id":"i","status":"completed"})"),
      {.method = "GET", .target = "/"},
      {.method = "GET", .target = "/square/connect"},
  };
  for (const StopMode mode : {StopMode::fast, StopMode::immediate}) {
    SCOPED_TRACE(mode == StopMode::fast ? "a clean shutdown" : "a crash");
    // Every worker leaves a live connection in the pool, soon to be dead.
    for (const long status : at_once({.method = "GET", .target = "/square/connection"})) {
      ASSERT_EQ(status, 200);
    }
    pg->stop(mode);

    for (const HttpCall& c : database_routes) {
      SCOPED_TRACE("down: " + c.method + " " + c.target);
      const auto started = std::chrono::steady_clock::now();
      const HttpResult r = service->call(c);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, "Internal Server Error");
      EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "within the connect limit";
    }
    for (const HttpCall& c : other_routes) {
      SCOPED_TRACE("down: " + c.method + " " + c.target);
      const HttpResult r = service->call(c);
      EXPECT_LT(r.status, 400) << r.body;
    }

    pg->start();
    // Each pooled connection is found dead and replaced, none handed out.
    for (const long status : at_once({.method = "GET", .target = "/square/connection"})) {
      EXPECT_EQ(status, 200);
    }
    expect_connection_stored();  // the disconnect that failed changed nothing
    for (const HttpCall& c : database_routes) {
      if (c.target == "/square/disconnect") continue;
      SCOPED_TRACE("back: " + c.method + " " + c.target);
      const HttpResult r = service->call(c);
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
}

}  // namespace
}  // namespace mirevo::test
