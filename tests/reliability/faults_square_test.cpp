// Square that resets connections, answers what is not JSON, sends a body
// without end, or shows a certificate that does not verify: each call fails
// cleanly with its own status, and the next call, Square sound again, works.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reliability/faults_raw_peer.h"
#include "reliability/faults_square_fixture.h"
#include "square/http_client.h"
#include "text/utc_time.h"

namespace mirevo::test {
namespace {
using namespace std::chrono_literals;

// The three routes that call Square, the call each makes first, and the
// prefix of their no-reply detail.
struct SquareRoute {
  const char* name;
  HttpCall call;
  const char* square_method;
  std::string square_path;
  std::string no_reply;
};

std::vector<SquareRoute> square_routes() {
  return {
      {"listing",
       {.method = "GET", .target = "/kds/orders"},
       "POST",
       "/v2/orders/search",
       "Square: Could not connect to Square: "},
      {"locations",
       {.method = "GET", .target = "/square/locations"},
       "GET",
       "/v2/locations",
       "Could not load Square locations: "},
      {"location choice",
       {.method = "POST", .target = std::string("/square/location?location_id=") + FAULTS_LOCATION},
       "GET",
       std::string("/v2/locations/") + FAULTS_LOCATION,
       "Could not verify Square location: "},
  };
}

class SquareFaultTest : public SquareFaultsTest {
 protected:
  // Back to the sound fake: the route answers 200 with no restart.
  void expect_recovered(const SquareRoute& route) {
    use_sound_square();
    const HttpResult r = service->call(route.call);
    EXPECT_EQ(r.status, 200) << "after the fault: " << r.body;
  }
  void expect_location_kept() const {
    const auto connection = nlohmann::json::parse(service->get("/square/connection").body);
    EXPECT_EQ(connection["location_id"], FAULTS_LOCATION);
    EXPECT_EQ(connection["location_name"], "Grant Park");
  }
};

TEST_F(SquareFaultTest, AResetConnectionFailsOnlyThatCall) {
  for (const PeerFault fault : {PeerFault::reset_after_request, PeerFault::reset_mid_body}) {
    RawPeer peer{fault};
    for (const SquareRoute& route : square_routes()) {
      SCOPED_TRACE(std::string(route.name) +
                   (fault == PeerFault::reset_mid_body ? ", reset mid-body" : ", reset at once"));
      point_square_at(peer.url());
      const TimedResult t = timed(route.call);
      expect_failure(t.result, 502, route.no_reply);
      EXPECT_LT(t.took, 10s) << "a reset is no reason to wait for a limit";
      expect_location_kept();
      expect_recovered(route);
    }
    EXPECT_GE(peer.connections(), 3u);
  }
}

// The reply statuses for bodies that are not JSON; tokens stay out of them.
TEST_F(SquareFaultTest, RepliesThatAreNotJson) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    FakeReply reply;
    const char* target;
    long status;
    std::string body;  // the whole reply body
  };
  const std::string html = "<html><body>Service Unavailable</body></html>";
  const auto detail = [](const std::string& text) {
    return nlohmann::json{{"detail", text}}.dump();
  };
  const Case cases[] = {
      {"an error page of the search", "POST", "/v2/orders/search",
       FakeReply{.status = 503, .body = html, .headers = {{"Content-Type", "text/html"}}},
       "/kds/orders", 502, detail("Square: Square returned HTTP 503: " + html)},
      // Bytes that are not UTF-8 in an error body must not break the reply.
      {"an error body that is not UTF-8", "POST", "/v2/orders/search",
       FakeReply{.status = 500, .body = "bad \xff\xfe bytes"}, "/kds/orders", 502, ""},
      {"a search reply of bytes that are not UTF-8", "POST", "/v2/orders/search",
       FakeReply::json(200, "\xff\xfe{}"), "/kds/orders", 500, "Internal Server Error"},
      {"a search reply cut short", "POST", "/v2/orders/search",
       FakeReply::json(200, R"({"orders":[{"id":"a")"), "/kds/orders", 500,
       "Internal Server Error"},
      {"a payments reply that is a page", "GET", "/v2/payments", FakeReply::json(200, html),
       "/kds/orders", 500, "Internal Server Error"},
      {"a refused payments list with a page", "GET", "/v2/payments",
       FakeReply{.status = 401, .body = html}, "/kds/orders", 200, ""},
      {"an empty locations reply", "GET", "/v2/locations", FakeReply::json(200, ""),
       "/square/locations", 500, "Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(c.method, c.path, c.reply);
    const HttpResult r = service->call({.method = "GET", .target = c.target});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
    if (r.status != 500) {
      const auto reply = nlohmann::json::parse(r.body, nullptr, false);
      EXPECT_TRUE(reply.is_object()) << "a JSON reply whatever Square sent: " << r.body;
    }
    expect_no_token(r);
    fake.unscript(c.method, c.path);
    EXPECT_EQ(service->call({.method = "GET", .target = c.target}).status, 200) << "next call";
  }
}

// The client reads no more than its cap, however much Square sends.
TEST_F(SquareFaultTest, AHugeBodyIsCappedAndFailsTheCall) {
  const std::string over_cap(HTTP_MAX_RESPONSE_BYTES + 1, ' ');
  for (const SquareRoute& route : square_routes()) {
    SCOPED_TRACE(route.name);
    {
      SCOPED_TRACE("one byte over the cap, with its length");
      fake.script(route.square_method, route.square_path, FakeReply::json(200, over_cap));
      expect_failure(timed(route.call).result, 502, route.no_reply);
      fake.unscript(route.square_method, route.square_path);
    }
    for (const PeerFault fault : {PeerFault::endless_body, PeerFault::huge_declared_body}) {
      SCOPED_TRACE(fault == PeerFault::endless_body ? "no length, no end" : "a terabyte declared");
      RawPeer peer{fault};
      point_square_at(peer.url());
      const TimedResult t = timed(route.call);
      expect_failure(t.result, 502, route.no_reply);
      EXPECT_LT(t.took, 15s);
      // Socket buffers on both sides may hold a few MiB beyond what was read.
      EXPECT_LT(peer.body_bytes_sent(), 4 * HTTP_MAX_RESPONSE_BYTES);
      expect_recovered(route);
    }
    expect_location_kept();
  }
}

// Peak resident memory of this process (the service runs in it), in kB.
long peak_memory_kb() {
  std::ifstream status{"/proc/self/status"};
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A reply within the size cap can still hold countless tiny orders: a listing
// reads no more than the `first` asked for, so several listings of it at once
// cost memory of the order of the reply, not of its orders.
TEST_F(SquareFaultTest, CountlessTinyOrdersGiveNoMoreTicketsThanAsked) {
  fake.script("POST", "/v2/orders/search", FakeReply::tiny_orders(HTTP_MAX_RESPONSE_BYTES - 1));
  struct Case {
    const char* target;
    std::size_t tickets;
  };
  const Case cases[] = {{"/kds/orders", 50}, {"/kds/orders?first=50", 50}, {"/kds/orders?first=3", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResult r = service->get(c.target);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(nlohmann::json::parse(r.body)["orders"].size(), c.tickets);
  }

  const long before = peak_memory_kb();
  ASSERT_GT(before, 0);
  std::vector<std::future<TimedResult>> listings;
  for (int i = 0; i < 4; ++i) listings.push_back(start(get_call("/kds/orders?first=50")));
  for (auto& listing : listings) {
    const TimedResult t = listing.get();
    EXPECT_EQ(t.result.status, 200);
    EXPECT_LT(t.result.body.size(), 64u * 1024) << "a listing of 50 small tickets";
  }
  // Reading every order made a ticket of each: hundreds of MB per listing.
  // Four at once (the fake's copies of the reply included) stay well below.
  EXPECT_LT(peak_memory_kb() - before, 384 * 1024) << "kB of peak growth over four listings";
}

// Square's refresh tokens are single-use: a grant the database refuses to
// store (a full disk) is kept and used by the listings, its store is retried,
// and the refresh token it spent is never sent again.
TEST_F(SquareFaultTest, ARefreshThatCannotBeStoredIsKeptAndItsSpentTokenNeverSent) {
  const auto grant = [](int n, std::chrono::hours expires_in) {
    return FakeReply::json(200, R"({"access_token":"EAAA-new-)" + std::to_string(n) +
                                    R"(","refresh_token":"EQAA-new-)" + std::to_string(n) +
                                    R"(","expires_at":")" +
                                    utc_timestamp_text(system_now() + expires_in) + R"("})");
  };
  const auto exec = [this](const std::string& sql) {
    SquareClient& client = *service->service().context().square_client;
    db::Session session = client.engine().session();
    session.exec(sql, {});
    session.commit();
  };
  make_refresh_due();
  exec("CREATE TRIGGER no_store BEFORE UPDATE ON square_connections "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  // Each of the first two grants is due again at once, so every listing
  // refreshes the grant before it.
  fake.script("POST", "/oauth2/token", grant(1, std::chrono::hours(1)));
  EXPECT_EQ(service->get("/kds/orders").status, 200) << "the granted token serves the listing";
  fake.script("POST", "/oauth2/token", grant(2, std::chrono::hours(1)));
  EXPECT_EQ(service->get("/kds/orders").status, 200);

  exec("DROP TRIGGER no_store");
  fake.script("POST", "/oauth2/token", grant(3, std::chrono::hours(24 * 30)));
  EXPECT_EQ(service->get("/kds/orders").status, 200);
  // Stored at last: a restarted service lists with it and refreshes nothing.
  service->restart(fake_square_settings(fake, &fake));
  EXPECT_EQ(service->get("/kds/orders").status, 200);

  std::vector<std::string> sent;
  for (const RecordedRequest& r : fake.requests_to("POST", "/oauth2/token")) {
    sent.push_back(nlohmann::json::parse(r.body).at("refresh_token").get<std::string>());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{FAULTS_REFRESH_TOKEN, "EQAA-new-1", "EQAA-new-2"}));
  std::vector<std::string> bearers;
  for (const RecordedRequest& r : fake.requests_to("POST", "/v2/orders/search")) {
    bearers.push_back(*r.header("Authorization"));
  }
  EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer EAAA-new-1", "Bearer EAAA-new-2",
                                               "Bearer EAAA-new-3", "Bearer EAAA-new-3"}));
}

TEST_F(SquareFaultTest, AnUntrustedCertificateIsUnreachableAndNothingIsSent) {
  FakeSquare tls{{.tls = true}};
  for (const SquareRoute& route : square_routes()) {
    SCOPED_TRACE(route.name);
    point_square_at(tls.base_url());
    const std::size_t before = tls.connections_accepted();
    const HttpResult r = service->call(route.call);
    expect_failure(r, 502, route.no_reply);
    EXPECT_NE(r.body.find("certificate"), std::string::npos) << r.body;
    EXPECT_GT(tls.connections_accepted(), before) << "the handshake was tried";
    EXPECT_TRUE(tls.requests().empty()) << "no request went over the untrusted connection";
    expect_location_kept();
    expect_recovered(route);
  }
}

}  // namespace
}  // namespace mirevo::test
