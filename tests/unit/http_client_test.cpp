// The libcurl wrapper against a real loopback server: what goes out, which
// outcomes are replies and which are failures, the per-wait idle limit, the
// size cap, TLS verification and connection reuse.
#include "square/http_client.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_square.h"
#include "support/service_fixture.h"

namespace mirevo {
namespace {
using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeSquare;
using test::read_fixture;

// Sends requests with http_send over loopback to a FakeSquare, then compares the result with what
// the server recorded. A result is either a reply, whatever its status, or an error text. Tests
// script an answer for a method and path where the stock one will not do, build the request with
// request_to, and adjust its limits before sending. Each fixture starts its own server, so the
// count of accepted connections shows how far the client reuses them across calls and threads.
constexpr const char* SECRET_TOKEN = "EAAA-secret-access-token";
// Both constants contain the word "secret", which is what the failure test searches for in error
// texts.
constexpr const char* SECRET_BODY = "{\"refresh_token\":\"secret-refresh-token\"}";

// The target is appended to the base URL as it is, so it must start with a slash and carry its
// query already escaped. Limits and redirect handling stay at the defaults of HttpClientRequest
// unless the test sets them.
HttpClientRequest request_to(const FakeSquare& fake, std::string method, const std::string& target) {
  HttpClientRequest request;
  request.method = std::move(method);
  request.url = fake.base_url() + target;
  return request;
}

// The recorded headers with the given names, in the order they arrived.
HttpHeaderList only(const HttpHeaderList& headers, const std::vector<std::string>& names) {
  HttpHeaderList picked;
  for (const auto& header : headers) {
    // Names are compared with case, so a header whose spelling changed on the way would be missing
    // from the result.
    if (std::find(names.begin(), names.end(), header.first) != names.end()) picked.push_back(header);
  }
  return picked;
}

// gtest builds a new fixture object for each test, so the request log and the connection count
// start from zero.
class HttpClientTest : public ::testing::Test {
 protected:
  FakeSquare fake;
};

TEST_F(HttpClientTest, SendsHeadersInOrderWithBodyAndQuery) {
  struct Case {
    std::string method;
    std::string target;
    HttpHeaderList headers;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/v2/orders/search",
       {{"Authorization", std::string("Bearer ") + SECRET_TOKEN},
        {"Square-Version", "2026-07-15"},
        {"Content-Type", "application/json"}},
       R"({"location_ids":["L1"],"limit":50})"},
      {"POST", "/oauth2/token",
       {{"Content-Type", "application/json"}, {"Square-Version", "2026-07-15"}},
       R"({"client_id":"app","grant_type":"refresh_token","refresh_token":"r"})"},
      {"GET", "/v2/payments?location_id=L%201&limit=100&sort_order=DESC",
       {{"Authorization", "Bearer t"}, {"Square-Version", "2026-07-15"}, {"X-Empty", ""}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Drops the request of the previous row, so that exactly one is recorded for this row.
    fake.clear();
    HttpClientRequest request = request_to(fake, c.method, c.target);
    request.headers = c.headers;
    request.body = c.body;
    const auto maybe_reply = http_send(request);
    ASSERT_TRUE(maybe_reply) << maybe_reply.error();
    EXPECT_EQ(maybe_reply.reply().status, 200);

    const auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    const auto& got = received[0];
    EXPECT_EQ(got.method, c.method);
    // The query is recorded apart from the path, so the "?" is put back before comparing. The
    // escaped space in L%201 has to arrive still escaped.
    EXPECT_EQ(got.path + (got.query.empty() ? "" : "?" + got.query), c.target);
    EXPECT_EQ(got.body, c.body);
    std::vector<std::string> names;
    for (const auto& header : c.headers) names.push_back(header.first);
    // Headers that libcurl adds by itself, such as Host, are filtered out first; order and values
    // must then agree exactly. X-Empty is the delicate one, since libcurl drops a header given as
    // "Name:" with nothing after it and needs "Name;" to send an empty value.
    EXPECT_EQ(only(got.headers, names), c.headers);
    EXPECT_EQ(got.header("Expect"), nullptr);  // no 100-continue round trip
    for (const auto& name : names) {
      EXPECT_EQ(std::count_if(got.headers.begin(), got.headers.end(),
                              [&](const auto& h) { return h.first == name; }),
                1)
          << name;
    }
  }
}

TEST_F(HttpClientTest, ErrorStatusesAreRepliesWithTheirHeadersAndBody) {
  for (const int status : {200, 204, 400, 401, 429, 500, 503}) {
    SCOPED_TRACE(status);
    FakeReply reply = FakeReply::fixture(status, "error-unauthorized.json");
    reply.headers = {{"Square-Version", "2026-07-15"}};
    // HTTP allows no body with a 204, so the scripted one is emptied, and with it the body
    // expected below.
    if (status == 204) reply.body.clear();
    fake.script("GET", "/v2/locations", reply);
    const auto maybe_reply = http_send(request_to(fake, "GET", "/v2/locations"));
    // The result is true because a reply arrived, not because of its status: 503 passes here just
    // as 200 does.
    ASSERT_TRUE(maybe_reply) << maybe_reply.error();
    EXPECT_EQ(maybe_reply.reply().status, status);
    EXPECT_EQ(maybe_reply.reply().body, reply.body);
    // Asked for in lower case though sent as Square-Version, since header lookup ignores case.
    const std::string* version = maybe_reply.reply().header("square-version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(*version, "2026-07-15");
  }
}

// Every way no reply can come, each with a short idle limit, and none of
// them may echo the token or the body into the description.
TEST_F(HttpClientTest, TransportFailuresAreDescribedWithoutSecrets) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::size_t max_response_bytes;
    std::string expected;
  };
  const std::string big(4096, 'x');
  const Case cases[] = {
      {"dropped", FakeReply{.drop = true}, HTTP_MAX_RESPONSE_BYTES, "Empty reply from server"},
      {"hung", FakeReply{.hang = true}, HTTP_MAX_RESPONSE_BYTES,
       "Operation timed out: no data received for 300 ms"},
      {"slower than the idle limit", FakeReply{.body = "{}", .delay = 2s}, HTTP_MAX_RESPONSE_BYTES,
       "no data received for 300 ms"},
      {"stalls mid-body", FakeReply{.body = "{\"a\":1}", .trickle = 1500ms}, HTTP_MAX_RESPONSE_BYTES,
       "no data received for 300 ms"},
      // Each byte within the idle limit, the whole reply not within the deadline.
      {"trickles past the deadline", FakeReply{.body = std::string(40, ' ') + "{}", .trickle = 100ms},
       HTTP_MAX_RESPONSE_BYTES, "Operation timed out: no whole reply within 1500 ms"},
      {"over the size cap", FakeReply::json(200, big), 1024,
       "Reply body exceeds the limit of 1024 bytes"},
      {"truncated body",
       FakeReply{.body = "{\"orders\":", .headers = {{"Content-Length", "100"}, {"Connection", "close"}}},
       HTTP_MAX_RESPONSE_BYTES, "transfer closed with 90 bytes remaining"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("POST", "/oauth2/token", c.reply);
    HttpClientRequest request = request_to(fake, "POST", "/oauth2/token");
    request.headers = {{"Authorization", std::string("Bearer ") + SECRET_TOKEN}};
    request.body = SECRET_BODY;
    // This limits each wait for data, not the whole transfer. A 2 s delay before the reply and a
    // 1500 ms gap between bytes both exceed it.
    request.read_idle_timeout = 300ms;
    // This bounds the whole call. The trickled reply has 42 bytes at 100 ms each, about 4 s: no
    // single wait reaches 300 ms, so only this deadline can end it.
    request.total_timeout = 1500ms;
    request.max_response_bytes = c.max_response_bytes;
    const auto started = std::chrono::steady_clock::now();
    const auto result = http_send(request);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    // The truncated reply announces 100 bytes but sends the 10 of {"orders": before closing, hence
    // "90 bytes remaining". The limits in the other messages, 300 ms, 1500 ms and 1024 bytes, are
    // the values set on this request.
    EXPECT_NE(result.error().find(c.expected), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find("secret"), std::string::npos) << result.error();
    EXPECT_LT(took, 10s);  // far below the 20 s default: the short limit applied
  }
}

TEST_F(HttpClientTest, ATrickleWithinTheIdleLimitSucceeds) {
  // 200 ms between bytes for 2 s in all: each wait is short, the average slow.
  const std::string body = "{\"ok\":true}";
  fake.script("GET", "/v2/payments", FakeReply{.body = body, .trickle = 200ms});
  HttpClientRequest request = request_to(fake, "GET", "/v2/payments");
  // Shorter than the whole transfer but longer than any gap, so a limit applied to the total time
  // would fail this test.
  request.read_idle_timeout = 500ms;
  const auto maybe_reply = http_send(request);
  ASSERT_TRUE(maybe_reply) << maybe_reply.error();
  EXPECT_EQ(maybe_reply.reply().body, body);
}

TEST_F(HttpClientTest, SizeCapAdmitsABodyOfExactlyTheCap) {
  for (const std::size_t size : {1023u, 1024u, 1025u}) {
    SCOPED_TRACE(size);
    fake.script("GET", "/v2/locations", FakeReply::json(200, std::string(size, 'a')));
    HttpClientRequest request = request_to(fake, "GET", "/v2/locations");
    request.max_response_bytes = 1024;
    const auto result = http_send(request);
    // The cap is inclusive: 1023 and 1024 bytes come through, 1025 is a failure and not a
    // shortened body.
    EXPECT_EQ(result.has_reply(), size <= 1024);
  }
}

TEST(HttpClient, ConnectionRefusedIsAFailure) {
  std::string url;
  std::uint16_t port = 0;
  {
    // Started only to obtain a port number. Leaving the block destroys the server, so nothing
    // listens there any more and the connection is refused; the port and URL are copied out before
    // that.
    FakeSquare gone;
    port = gone.port();
    url = gone.base_url() + "/v2/locations";
  }
  const auto result = http_send(HttpClientRequest{.url = url});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Failed to connect to 127.0.0.1 port " + std::to_string(port)),
            std::string::npos)
      << result.error();
}

TEST_F(HttpClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  // The explicit length of 10 keeps the zero byte and the "b" after it, where a plain C string
  // would end at "Bearer a". Line breaks, a zero byte, a space in the name and an empty name must
  // each be refused.
  const HttpHeaderList bad_headers[] = {
      {{"Authorization", "Bearer a\r\nX-Injected: 1"}},
      {{"Authorization", std::string("Bearer a\0b", 10)}},
      {{"Bad Name", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : bad_headers) {
    SCOPED_TRACE(headers[0].first);
    HttpClientRequest request = request_to(fake, "GET", "/v2/locations");
    request.headers = headers;
    const auto result = http_send(request);
    ASSERT_FALSE(result);
    // The error may not quote the offending value, since an Authorization header holds a token.
    EXPECT_EQ(result.error().find("Bearer"), std::string::npos);
  }
  // Refusal has to come before sending: the server must not have seen even a part of these
  // requests.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  // Scripted once for both passes of the loop. The Location is relative, so following it means
  // resolving it against the request URL.
  fake.script("GET", "/old", FakeReply{.status = 307, .headers = {{"Location", "/v2/locations"}}});
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    HttpClientRequest request = request_to(fake, "GET", "/old");
    request.follow_redirects = follow;
    const auto maybe_reply = http_send(request);
    ASSERT_TRUE(maybe_reply) << maybe_reply.error();
    EXPECT_EQ(maybe_reply.reply().status, follow ? 200 : 307);
    // After a followed redirect only the headers of the final reply remain; those of the 307 must
    // not be mixed in.
    EXPECT_EQ(maybe_reply.reply().header("Location") != nullptr, !follow);
  }
}

TEST_F(HttpClientTest, SequentialCallsOnOneThreadReuseOneConnection) {
  for (int i = 0; i < 100; ++i) {
    // Alternating POST and GET shows that reuse survives a change of method and path from one call
    // to the next.
    const auto maybe_reply = http_send(request_to(fake, i % 2 ? "GET" : "POST",
                                                  i % 2 ? "/v2/payments" : "/v2/orders/search"));
    ASSERT_TRUE(maybe_reply) << maybe_reply.error();
  }
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, CallsFromThreadsInTurnShareOneConnection) {
  // Steady polling: each poll lands on whichever worker is free.
  for (int t = 0; t < 10; ++t) {
    // Each thread has ended before the next begins. A connection kept per thread would be lost
    // with it and the count would reach 10, so a count of 1 needs connections that outlive their
    // thread.
    std::thread poll{[&] { ASSERT_TRUE(http_send(request_to(fake, "GET", "/v2/payments"))); }};
    poll.join();
  }
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, ConcurrentCallsNeverShareAHandle) {
  constexpr int THREADS = 4;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the vector is read after
  // all threads are joined.
  std::vector<int> failures(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (!http_send(request_to(fake, "GET", "/v2/payments"))) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
  EXPECT_GE(fake.connections_accepted(), 1u);
  // At most one connection for each of the 4 threads, although they make 100 calls together. The
  // lower bound is just 1, as the scheduler may happen to run the calls in turn.
  EXPECT_LE(fake.connections_accepted(), static_cast<std::size_t>(THREADS));
}

class HttpClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.write_certificate(certificate); }

  // Without trust, ca_file keeps its default, under which the server's self-signed certificate is
  // rejected.
  [[nodiscard]] HttpClientResult call(const std::string& host, bool trusted) const {
    HttpClientRequest request;
    request.url = "https://" + host + ":" + std::to_string(fake.port()) + "/v2/locations";
    if (trusted) request.ca_file = certificate.string();
    return http_send(request);
  }

  FakeSquare fake{FakeSquare::Options{.tls = true}};
  // Must be declared before certificate, whose initializer calls dir.path(); members are built in
  // the order of their declaration.
  test::TempDir dir{"mirevo-http-client-tls"};
  std::filesystem::path certificate = dir.path() / "fake-square.pem";
};

TEST_F(HttpClientTlsTest, SelfSignedCertificateFailsUnlessTrusted) {
  // Untrusted after a trusted success too: a connection verified against
  // another trust setting must not be reused.
  for (const bool trusted : {false, true, false}) {
    SCOPED_TRACE(trusted);
    const auto result = call("127.0.0.1", trusted);
    if (trusted) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result.reply().body, read_fixture("locations-list.json"));
    } else {
      ASSERT_FALSE(result);
      // This is OpenSSL's wording passed on by libcurl, so another TLS library would word it
      // differently.
      EXPECT_NE(result.error().find("SSL certificate problem: self-signed certificate"),
                std::string::npos)
          << result.error();
    }
  }
}

TEST_F(HttpClientTlsTest, TrustedCertificateCoversBothLoopbackNames) {
  // Verification compares the host in the URL with the names in the certificate, so it has to
  // cover the IP address as well as the DNS name.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto result = call(host, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.reply().status, 200);
  }
}

TEST_F(HttpClientTlsTest, SequentialCallsReuseOneTlsConnection) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(call("127.0.0.1", true));
  // Trusting the same CA file each time must allow reuse, so 20 calls cost a single handshake.
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

}  // namespace
}  // namespace mirevo
