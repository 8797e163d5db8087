// Square that never answers: each call gives up after its 20-second limit,
// for connecting (a TLS handshake that never starts) and for waiting on
// reply data, or after its 30-second deadline for a reply that trickles,
// while every route that does not wait on Square answers at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "reliability/faults_raw_peer.h"
#include "reliability/faults_square_fixture.h"
#include "square/http_client.h"
#include "text/utc_time.h"

namespace mirevo::test {
namespace {
using namespace std::chrono_literals;

// Whole-second granularity of the idle check and a loaded machine: the limit
// may fire up to a second late, never early.
constexpr auto EARLIEST = 19500ms;
constexpr auto LATEST = 24s;
// "At once" for a route that waits on nothing; generous for a loaded machine.
constexpr auto PROMPT = 2s;

std::string one_young_order() {
  const nlohmann::json order = {
      {"id", "young"}, {"state", "OPEN"}, {"created_at", utc_timestamp_text(system_now() - 1min)}};
  return nlohmann::json{{"orders", {order}}}.dump();
}

class SquareHangTest : public SquareFaultsTest {
 protected:
  // Every route that touches no Square, each answered within PROMPT.
  void expect_other_routes_prompt() const {
    const HttpCall calls[] = {
        get_call("/health"),
        get_call("/kds/health"),
        get_call("/kds-settings"),
        json_call("PUT", "/kds-settings", R"({"brand":"Hang"})"),
        post_json("/kds/complete", R"({"order_id":"square:hang"})"),
        post_json("/kds/item-status",
                  R"({"order_id":"square:hang","item_id":"i","status":"completed"})"),
        post_json("/kds/recall", R"({"order_id":"square:hang"})"),
        get_call("/square/connection"),
        get_call("/kds/setup"),
        get_call("/kds/board-settings"),
        get_call("/square/pos-config"),
        get_call("/pairing/status"),
        get_call("/pairing/devices"),
        get_call("/"),
    };
    for (const HttpCall& c : calls) {
      SCOPED_TRACE(c.method + " " + c.target);
      const TimedResult t = timed(c);
      EXPECT_EQ(t.result.status, 200) << t.result.body;
      EXPECT_LT(t.took, PROMPT);
    }
  }

  // Twice as many listings as there are workers for them, once every
  // worker's has reached Square.
  [[nodiscard]] std::vector<std::future<TimedResult>> fill_every_worker() const {
    std::vector<std::future<TimedResult>> listings;
    for (std::size_t i = 0; i < 2 * WORKERS; ++i) listings.push_back(start(get_call("/kds/orders")));
    EXPECT_TRUE(fake.wait_for_requests(WORKERS, 5s)) << "every worker waits on Square";
    return listings;
  }
  // The kitchen's changes have workers of their own: bumps land at once.
  void expect_bumps_prompt() const {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const TimedResult bump =
          timed(post_json("/kds/complete", R"({"order_id":"square:busy)" + std::to_string(i) + R"("})"));
      EXPECT_EQ(bump.result.status, 200) << bump.result.body;
      EXPECT_LT(bump.took, PROMPT);
    }
  }

  static inline const std::size_t WORKERS = ServiceOptions{}.worker_threads;

  static void expect_cut_off(const TimedResult& t) {
    EXPECT_GE(t.took, EARLIEST);
    EXPECT_LE(t.took, LATEST);
  }
  // The call's wait, cut off, ends in a 502 whose detail starts with `prefix`.
  static void expect_cut_off(std::future<TimedResult>& call, const std::string& prefix) {
    SCOPED_TRACE(prefix);
    const TimedResult t = call.get();
    expect_cut_off(t);
    expect_failure(t.result, 502, prefix);
  }
};

TEST_F(SquareHangTest, EachCallWaitsTwentySecondsForDataAndTheRestAnswersMeanwhile) {
  // The first search hangs; the second is answered and its payments list hangs.
  fake.script(
      "POST", "/v2/orders/search",
      std::vector<FakeReply>{FakeReply{.hang = true}, FakeReply::json(200, one_young_order())});
  fake.script("GET", "/v2/payments", FakeReply{.hang = true});
  fake.script("GET", "/v2/locations", FakeReply{.hang = true});
  fake.script("GET", std::string("/v2/locations/") + FAULTS_LOCATION, FakeReply{.hang = true});

  auto search = start(get_call("/kds/orders"));
  ASSERT_TRUE(fake.wait_for_requests(1, 5s));
  auto payments = start(get_call("/kds/orders"));
  auto locations = start(get_call("/square/locations"));
  auto choice = start(post_json(std::string("/square/location?location_id=") + FAULTS_LOCATION));
  ASSERT_TRUE(fake.wait_for_requests(5, 5s)) << "every Square call is waiting";

  expect_other_routes_prompt();
  std::this_thread::sleep_for(10s);
  expect_other_routes_prompt();  // still, halfway through the wait

  expect_cut_off(search, "Square: Could not connect to Square: ");

  // The receipt numbers are given up; the orders are still shown.
  const TimedResult listed = payments.get();
  expect_cut_off(listed);
  ASSERT_EQ(listed.result.status, 200) << listed.result.body;
  const auto listing = nlohmann::json::parse(listed.result.body);
  ASSERT_EQ(listing["orders"].size(), 1u);
  EXPECT_EQ(listing["orders"][0]["id"], "square:young");

  expect_cut_off(locations, "Could not load Square locations: ");
  expect_cut_off(choice, "Could not verify Square location: ");
  const auto connection = nlohmann::json::parse(service->get("/square/connection").body);
  EXPECT_EQ(connection["location_name"], "Grant Park") << "the stored location stays";

  // Square answers again: so does the service, with no restart.
  fake.unscript("POST", "/v2/orders/search");
  fake.unscript("GET", "/v2/payments");
  fake.unscript("GET", "/v2/locations");
  EXPECT_EQ(service->get("/kds/orders").status, 200);
  EXPECT_EQ(service->get("/square/locations").status, 200);
}

// More listings stuck on Square than there are workers for them: the
// kitchen's changes have workers of their own and still land at once.
TEST_F(SquareHangTest, BumpsLandWhileListingsFillEveryWorker) {
  fake.script("POST", "/v2/orders/search", FakeReply{.hang = true});
  std::vector<std::future<TimedResult>> listings = fill_every_worker();
  expect_bumps_prompt();
  fake.unscript("POST", "/v2/orders/search");
  for (auto& listing : listings) (void)listing.get();
}

// Listings waiting on a slow Square fill every worker that waits on it: a
// tablet still pairs and is unpaired at once, well within the front end's
// 15-second limit for an action, and the other routes that never call Square
// answer too.
TEST_F(SquareHangTest, PairingAnswersWhileListingsFillEveryWorker) {
  fake.script("POST", "/v2/orders/search", FakeReply{.body = one_young_order(), .delay = 20s});
  std::vector<std::future<TimedResult>> listings = fill_every_worker();

  const TimedResult code = timed(post_json("/pairing/code"));
  ASSERT_EQ(code.result.status, 200) << code.result.body;
  const std::string digits = nlohmann::json::parse(code.result.body)["code"];
  const TimedResult paired =
      timed(post_json("/pairing/pair", nlohmann::json{{"code", digits}, {"name", "Grill"}}.dump()));
  ASSERT_EQ(paired.result.status, 200) << paired.result.body;
  const std::string device = nlohmann::json::parse(paired.result.body)["device"]["id"];
  const TimedResult unpaired = timed(json_call("DELETE", "/pairing/devices/" + device, ""));
  EXPECT_EQ(unpaired.result.status, 200) << unpaired.result.body;
  for (const TimedResult* t : {&code, &paired, &unpaired}) EXPECT_LT(t->took, PROMPT);
  std::printf("pairing while Square hangs: code %.1f ms, pair %.1f ms, unpair %.1f ms\n",
              std::chrono::duration<double, std::milli>(code.took).count(),
              std::chrono::duration<double, std::milli>(paired.took).count(),
              std::chrono::duration<double, std::milli>(unpaired.took).count());
  expect_other_routes_prompt();

  fake.unscript("POST", "/v2/orders/search");
  for (auto& listing : listings) (void)listing.get();
}

// A Square that keeps sending, one byte every 2 s, never trips the idle
// limit: each call is cut at its overall deadline instead, so the listings it
// holds give their workers back, and the kitchen's changes land meanwhile.
TEST_F(SquareHangTest, ATrickleIsCutAtTheCallsDeadlineAndBumpsLandMeanwhile) {
  // One trickle per worker, then Square answers again: the listings that
  // waited for a worker get it once the deadline frees one.
  std::vector<FakeReply> replies(WORKERS, FakeReply{.body = one_young_order(), .trickle = 2s});
  replies.push_back(FakeReply::json(200, one_young_order()));
  fake.script("POST", "/v2/orders/search", std::move(replies));

  std::vector<std::future<TimedResult>> listings = fill_every_worker();
  expect_bumps_prompt();
  expect_other_routes_prompt();

  std::size_t cut = 0;
  for (auto& listing : listings) {
    const TimedResult t = listing.get();
    if (t.result.status == 200) continue;
    ++cut;
    EXPECT_GE(t.took, HTTP_TOTAL_TIMEOUT - 500ms);
    EXPECT_LE(t.took, HTTP_TOTAL_TIMEOUT + 4s);
    expect_failure(t.result, 502,
                   "Square: Could not connect to Square: Operation timed out: no whole reply "
                   "within ");
    EXPECT_NE(t.result.body.find("within 30 s"), std::string::npos) << t.result.body;
  }
  EXPECT_EQ(cut, WORKERS) << "only the trickled calls fail; the listings after them are answered";
}

TEST_F(SquareHangTest, ARefreshThatHangsIsCutOffAndStoresNothing) {
  make_refresh_due();
  const std::string expiry = nlohmann::json::parse(
      service->get("/square/connection").body)["token_expires_at"];
  fake.script("POST", "/oauth2/token", FakeReply{.hang = true});
  auto listing = start(get_call("/kds/orders"));
  ASSERT_TRUE(fake.wait_for_requests(1, 5s));

  expect_other_routes_prompt();

  expect_cut_off(listing, "Square: Could not refresh Square authorization: ");
  EXPECT_TRUE(fake.requests_to("POST", "/v2/orders/search").empty()) << "no search without it";
  const auto connection = nlohmann::json::parse(service->get("/square/connection").body);
  EXPECT_EQ(connection["token_expires_at"], expiry) << "the old tokens stay, still due";

  // The next fetch tries again, with the refresh token that was kept.
  fake.unscript("POST", "/oauth2/token");
  EXPECT_EQ(service->get("/kds/orders").status, 200);
  const auto grants = fake.requests_to("POST", "/oauth2/token");
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_NE(grants[1].body.find(FAULTS_REFRESH_TOKEN), std::string::npos);
}

TEST_F(SquareHangTest, AHandshakeThatNeverStartsIsCutOffByTheConnectLimit) {
  RawPeer silent{PeerFault::silent};
  point_square_at(silent.url(true));
  auto search = start(get_call("/kds/orders"));
  auto locations = start(get_call("/square/locations"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (silent.connections() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(silent.connections(), 2u) << "both calls are connecting";

  expect_other_routes_prompt();

  expect_cut_off(search, "Square: Could not connect to Square: ");
  expect_cut_off(locations, "Could not load Square locations: ");
}

}  // namespace
}  // namespace mirevo::test
