// The fake Square server itself: its default replies, scripted sequences,
// what it records, and that it stops while replies are held back.
#include "support/fake_square.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "square/http_client.h"
#include "support/http_client.h"

namespace mirevo::test {
namespace {
using namespace std::chrono_literals;

// The target is appended to the base URL as it stands, so it starts with a slash and carries its
// query already encoded. The result holds either a reply or an error, so test it before calling
// `reply()`.
HttpClientResult send(const FakeSquare& fake, std::string method, const std::string& target,
                      std::string body = {}) {
  HttpClientRequest request;
  request.method = std::move(method);
  request.url = fake.base_url() + target;
  request.body = std::move(body);
  return http_send(request);
}

TEST(FakeSquare, DefaultRepliesComeFromTheFixtures) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string fixture;  // empty: checked by the JSON below
    std::string id_or_code;
  };
  // The token rows differ only in `grant_type`, so the fake has to look into the body to choose a
  // fixture. The GET on `/v2/orders/search` shows that the method is part of the match: the path
  // is known, yet the answer is 404.
  const Case cases[] = {
      {"POST", "/oauth2/token", R"({"grant_type":"authorization_code","code":"c"})", 200,
       "oauth-token-authorization-code.json", ""},
      {"POST", "/oauth2/token", R"({"grant_type":"refresh_token"})", 200, "oauth-token-refresh.json", ""},
      {"GET", "/v2/locations", "", 200, "locations-list.json", ""},
      {"GET", "/v2/locations/18YC4JDH91E1H", "", 200, "location-retrieve.json", ""},
      {"GET", "/v2/locations/3Z4V4WHQK64X9", "", 200, "", "3Z4V4WHQK64X9"},
      {"GET", "/v2/locations/NOPE", "", 404, "", "NOT_FOUND"},
      {"POST", "/v2/orders/search", "{}", 200, "orders-search.json", ""},
      {"GET", "/v2/payments?location_id=18YC4JDH91E1H&limit=100", "", 200, "payments-list.json", ""},
      {"GET", "/v2/orders/search", "", 404, "", "NOT_FOUND"},
      {"GET", "/v2/unknown", "", 404, "", "NOT_FOUND"},
  };
  FakeSquare fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto maybe_reply = send(fake, c.method, c.target, c.body);
    // Stops here on a failed exchange, because the lines below read the reply.
    ASSERT_TRUE(maybe_reply) << maybe_reply.error();
    EXPECT_EQ(maybe_reply.reply().status, c.status);
    if (!c.fixture.empty()) {
      // Compared as raw text, so a change in whitespace or key order fails too.
      EXPECT_EQ(maybe_reply.reply().body, read_fixture(c.fixture));
      continue;
    }
    const auto body = nlohmann::json::parse(maybe_reply.reply().body);
    // The status decides where `id_or_code` is looked up: in the location for a 200, in the first
    // error for a 404.
    if (c.status == 200) {
      EXPECT_EQ(body["location"]["id"], c.id_or_code);
    } else {
      EXPECT_EQ(body["errors"][0]["code"], c.id_or_code);
    }
  }
}

TEST(FakeSquare, ScriptedSequenceRepeatsItsLastReplyAndOverridesDefaults) {
  FakeSquare fake;
  // Each request uses up one reply until the last, which then stays: four sends against these
  // three replies give 500, 401, 200, 200.
  fake.script("POST", "/v2/orders/search",
              std::vector<FakeReply>{FakeReply::square_error(500, "API_ERROR", "INTERNAL_SERVER_ERROR", "x"),
                                     FakeReply::fixture(401, "error-unauthorized.json"),
                                     FakeReply::json(200, R"({"orders":[]})")});
  fake.script("GET", "/v2/locations/18YC4JDH91E1H", FakeReply::json(200, "{}"));
  for (const int expected : {500, 401, 200, 200}) {
    const auto maybe_reply = send(fake, "POST", "/v2/orders/search", "{}");
    ASSERT_TRUE(maybe_reply) << maybe_reply.error();
    EXPECT_EQ(maybe_reply.reply().status, expected);
  }
  EXPECT_EQ(send(fake, "GET", "/v2/locations/18YC4JDH91E1H").reply().body, "{}");
  // Another id still takes the default.
  EXPECT_EQ(send(fake, "GET", "/v2/locations/3Z4V4WHQK64X9").reply().status, 200);

  // Dropping the script brings the default fixture back, even after the sequence has run to its
  // end.
  fake.unscript("POST", "/v2/orders/search");
  EXPECT_EQ(send(fake, "POST", "/v2/orders/search", "{}").reply().body,
            read_fixture("orders-search.json"));
}

TEST(FakeSquare, RecordsEachRequestWithItsConnection) {
  FakeSquare fake;
  // The close header makes the fake end the connection after this reply, which forces the client
  // to open a second one for the next request.
  fake.script("GET", "/last", FakeReply{.body = "{}", .headers = {{"Connection", "close"}}});
  ASSERT_TRUE(send(fake, "GET", "/v2/payments?a=1&b=%20"));
  ASSERT_TRUE(send(fake, "GET", "/last"));
  ASSERT_TRUE(send(fake, "POST", "/v2/orders/search", "{\"limit\":1}"));

  const auto recorded = fake.requests();
  ASSERT_EQ(recorded.size(), 3u);
  // The query is kept as sent, with `%20` undecoded and without the question mark.
  EXPECT_EQ(recorded[0].query, "a=1&b=%20");
  EXPECT_EQ(recorded[0].path, "/v2/payments");
  EXPECT_EQ(recorded[0].connection, 1u);
  // Connections are numbered from 1, and the client keeps one open across separate `send` calls,
  // so the first two requests share it.
  EXPECT_EQ(recorded[1].connection, 1u);
  EXPECT_EQ(recorded[2].connection, 2u);  // the fake closed the first one
  EXPECT_EQ(recorded[2].body, "{\"limit\":1}");
  // The lookup gives null for an absent header, so this must hold before the pointer is
  // dereferenced.
  ASSERT_NE(recorded[2].header("host"), nullptr);
  EXPECT_EQ(*recorded[2].header("host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(fake.requests_to("POST", "/v2/orders/search").size(), 1u);

  fake.clear();
  EXPECT_TRUE(fake.requests().empty());
  // Clearing drops the recorded requests but leaves the connection count running.
  EXPECT_EQ(fake.connections_accepted(), 2u);
}

TEST(FakeSquare, RefusesRequestsItCannotRead) {
  struct Case {
    std::string bytes;
    std::string status_line;
  };
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501"},
  };
  FakeSquare fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Sent as raw bytes so that malformed headers reach the fake unchanged. Only the start of the
    // status line is compared, which leaves the reason phrase free.
    EXPECT_TRUE(raw_exchange(fake.port(), c.bytes).starts_with(c.status_line));
  }
  // Refused requests never enter the record, so a count of recorded requests covers only those
  // that were read.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(FakeSquare, StopsPromptlyWhileAReplyIsHeldBack) {
  const FakeReply held_back[] = {FakeReply{.hang = true}, FakeReply{.body = "{}", .delay = 60s},
                                 FakeReply{.body = "{}", .trickle = 60s}};
  for (const auto& reply : held_back) {
    SCOPED_TRACE(reply.hang ? "hang" : reply.delay.count() ? "delay" : "trickle");
    // Held by pointer so that the test can destroy the server at a chosen moment, while the
    // request is still open.
    auto fake = std::make_unique<FakeSquare>();
    fake->script("GET", "/v2/payments", reply);
    std::optional<HttpClientResult> result;
    // `result` is written on this thread and read by the test only after `join`, so it needs no
    // lock.
    std::thread caller([&] { result.emplace(send(*fake, "GET", "/v2/payments")); });
    // Once the request has arrived, the caller has finished reading the fake's URL. Without this
    // wait, `reset` could destroy the fake under the caller, or run before any reply was being
    // held back.
    ASSERT_TRUE(fake->wait_for_requests(1, 10s));
    const auto started = std::chrono::steady_clock::now();
    fake.reset();
    caller.join();
    // The limit lies far below the 60 s holds, so a destructor that waited for the reply to finish
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_reply());
  }
}

}  // namespace
}  // namespace mirevo::test
