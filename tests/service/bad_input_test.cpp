// Bad input over the wire: malformed HTTP, odd targets and headers, bodies at
// and over the limit, invalid UTF-8 and deep nesting in JSON bodies. Each is
// refused (a 4xx, or a closed connection where the HTTP layer cannot answer)
// or gets the reply that its route gives, and the service answers /health
// afterwards. The type tables run over every route of the API description.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_operations.h"
#include "support/raw_socket.h"
#include "support/service_fixture.h"

namespace mirevo::test {
namespace {
using nlohmann::json;

constexpr const char* HEALTH = R"({"ok":true,"product":"Mirevo","version":"1.1.0"})";
constexpr const char* PAGE = "<!doctype html><title>Mirevo test page</title>";
constexpr const char* RESERVED = R"({"detail":"Not Found"})";
constexpr std::size_t BODY_LIMIT = 1024 * 1024;
const std::string CLOSE = "Host: 127.0.0.1\r\nConnection: close\r\n";

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string chunk(std::string_view data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

std::string body_of(const RawReply& r) {
  const std::size_t end = r.bytes.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : r.bytes.substr(end + 4);
}

void expect_healthy(const RunningService& s) {
  const HttpResult h = s.get("/health");
  EXPECT_EQ(h.status, 200) << "the service stopped answering";
  EXPECT_EQ(h.body, HEALTH);
}

std::string post_json(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\n" + CLOSE +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The body routes of the running service's own API description.
std::vector<ApiOperation> body_operations(const RunningService& s) {
  std::vector<ApiOperation> out;
  for (ApiOperation& op : api_operations(json::parse(s.get("/openapi.json").body))) {
    if (!op.body_schema.is_null()) out.push_back(std::move(op));
  }
  return out;
}

// Framing the parser cannot read is refused with a status, then the
// connection closes: 400 for a malformed request (a length that is repeated,
// negative, overflowing or beside chunked, a control character in a header),
// 413 for a declared length over the limit, 431 for a head too large. What it
// can read gets its route's reply.
TEST(BadInputHttp, MalformedRequestsAreRefusedWithAStatusOrAnsweredAsTheirRoute) {
  constexpr int CLOSED = 0;
  struct Case {
    const char* name;
    std::string bytes;
    int status;           // CLOSED: no reply, the connection closed
    const char* body;     // nullptr: not compared
    bool half_close = false;  // for a request that never ends otherwise
  };
  const std::string post = "POST /kds/recall HTTP/1.1\r\n" + CLOSE + "Content-Type: application/json\r\n";
  const Case cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", 400, nullptr},
      {"a TLS hello on the plain port", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
       400, nullptr},
      {"an unknown method", "BREW /health HTTP/1.1\r\n" + CLOSE + "\r\n", 400, nullptr},
      {"a header line without a colon", "GET /health HTTP/1.1\r\nNo colon here\r\n" + CLOSE + "\r\n",
       400, nullptr},
      {"a NUL in the target", std::string("GET /he\0lth HTTP/1.1\r\n", 22) + CLOSE + "\r\n", 400,
       nullptr},
      {"a NUL in a header value", std::string("GET /health HTTP/1.1\r\nX-A: a\0b\r\n", 32) + CLOSE + "\r\n",
       400, nullptr},
      {"a vertical tab in Content-Type",
       post + "Content-Type: application/json\vx\r\nContent-Length: 2\r\n\r\n{}", 400, nullptr},
      {"a target without a slash", "GET health HTTP/1.1\r\n" + CLOSE + "\r\n", 400, nullptr},
      {"a target over the head limit", "GET /" + repeat("a", 100000) + " HTTP/1.1\r\n" + CLOSE + "\r\n",
       431, nullptr},
      {"a header over the head limit",
       "GET /health HTTP/1.1\r\nX-A: " + repeat("a", 100000) + "\r\n" + CLOSE + "\r\n", 431, nullptr},
      {"ten thousand headers", "GET /health HTTP/1.1\r\n" + repeat("X-A: b\r\n", 10000) + CLOSE + "\r\n",
       431, nullptr},
      {"a negative Content-Length", post + "Content-Length: -1\r\n\r\n{}", 400, nullptr},
      {"a Content-Length that is no number", post + "Content-Length: 2x\r\n\r\n{}", 400, nullptr},
      {"a Content-Length beyond 64 bits", post + "Content-Length: 99999999999999999999\r\n\r\n{}", 400,
       nullptr},
      {"a Content-Length over the body limit", post + "Content-Length: 5000000\r\n\r\n{}", 413,
       R"({"detail":"Request body is too large"})"},
      {"two Content-Lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, nullptr},
      {"Content-Length beside chunked", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, nullptr},
      {"a chunk size that is no number", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, nullptr},
      {"a chunk size beyond 64 bits", post + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n",
       400, nullptr},
      {"a body cut short", post + "Content-Length: 100\r\n\r\n{\"order_id\":", CLOSED, nullptr, true},
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: 127.0.0.1\nConnection: close\n\n", 200, HEALTH},
      {"HTTP/1.0 without a Host", "GET /health HTTP/1.0\r\n\r\n", 200, HEALTH},
      {"an unknown HTTP version", "GET /health HTTP/1.9\r\n" + CLOSE + "\r\n", 200, HEALTH},
      {"a fragment in the target", "GET /health#x HTTP/1.1\r\n" + CLOSE + "\r\n", 200, HEALTH},
      {"a folded header", "GET /health HTTP/1.1\r\nX-A: a\r\n b\r\n" + CLOSE + "\r\n", 200, HEALTH},
      {"a hundred headers", "GET /health HTTP/1.1\r\n" + repeat("X-A: b\r\n", 100) + CLOSE + "\r\n",
       200, HEALTH},
      {"a WebSocket upgrade",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       200, HEALTH},
      {"a chunked body", post + "Transfer-Encoding: chunked\r\n\r\n" + chunk("{\"ord") +
                             chunk("er_id\":\"square:A\"}") + "0\r\n\r\n",
       200, nullptr},
      // The change is made on a worker after the end of the input was seen;
      // its reply still comes, then the connection closes.
      {"a whole request, then a half-close", post + "Content-Length: 20\r\n\r\n{\"order_id\":\"sq_hc\"}",
       200, nullptr, true},
  };
  RunningService s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply r = raw_send(s.port(), c.bytes, {.half_close = c.half_close});
    EXPECT_EQ(r.status(), c.status) << r.bytes.substr(0, 300);
    if (c.status == CLOSED) EXPECT_TRUE(r.closed && r.bytes.empty()) << r.bytes.substr(0, 300);
    if (c.status >= 400) {
      EXPECT_TRUE(r.closed) << "a refused request closes its connection";
      EXPECT_EQ(r.reply_count(), 1u) << r.bytes.substr(0, 300);
      EXPECT_EQ(count_header(r.header_lines(), "Connection"), 1u) << r.bytes.substr(0, 300);
      EXPECT_TRUE(body_of(r).starts_with(R"({"detail":")")) << r.bytes.substr(0, 300);
    }
    if (c.half_close) EXPECT_TRUE(r.closed);
    if (c.body != nullptr) EXPECT_EQ(body_of(r), c.body);
    expect_healthy(s);
  }
}

// Targets that are not the kind a browser sends: never a 5xx, and where the
// routing rules decide, their reply.
TEST(BadInputHttp, OddTargetsGetTheRoutingReply) {
  struct Case {
    std::string target;
    int status;        // ANY_4XX: a refusal of any kind
    const char* body;  // nullptr: not compared
  };
  constexpr int ANY_4XX = -1;
  const Case cases[] = {
      {"/%FF%FE%00", 200, PAGE},
      {"/\xff\xfe", 200, PAGE},
      {"/%", 200, PAGE},
      {"/%zz", 200, PAGE},
      {"//health", 200, PAGE},
      {"/kds/%FF", 200, RESERVED},
      {"/kds%2Forders", 200, RESERVED},  // decoded, "kds/orders" is reserved
      {"/health/../health", 200, RESERVED},
      {"/health?%&&=&==&%zz&a=%FF", 200, HEALTH},
      {"/assets/app.js%00.png", 404, R"({"detail":"Not Found"})"},
      {"*", ANY_4XX, nullptr},
      {"http://elsewhere.example/health", ANY_4XX, nullptr},
  };
  RunningService s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const RawReply r = raw_send(s.port(), "GET " + c.target + " HTTP/1.1\r\n" + CLOSE + "\r\n");
    if (c.status == ANY_4XX) {
      EXPECT_TRUE(r.status() >= 400 && r.status() < 500) << r.bytes.substr(0, 300);
    } else {
      EXPECT_EQ(r.status(), c.status) << r.bytes.substr(0, 300);
    }
    if (c.body != nullptr) EXPECT_EQ(body_of(r), c.body);
    expect_healthy(s);
  }
}

TEST(BadInputHttp, HugeAndFoldedHeaderValuesAreHarmless) {
  RunningService s;
  // A port of 70,000 digits matches the origin rule (numbers are not range
  // checked); matching it once overflowed the stack and took the service down.
  const std::string long_port = "http://localhost:" + repeat("1", 70000);
  const std::string long_host = "http://10." + repeat("9", 70000) + ".0:80";  // a number short
  for (const std::string& origin : {long_port, long_host, "http://" + repeat("a", 70000) + ":80"}) {
    SCOPED_TRACE(origin.substr(0, 20) + "... of " + std::to_string(origin.size()));
    const RawReply r = raw_send(s.port(), "GET /health HTTP/1.1\r\n" + CLOSE + "Origin: " + origin + "\r\n\r\n");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(count_header(r.header_lines(), "Access-Control-Allow-Origin"), origin == long_port ? 1u : 0u);
    expect_healthy(s);
  }
  // A folded line joins its header's value; it can never become a header of
  // its own in the preflight reply that repeats the value.
  const RawReply folded = raw_send(
      s.port(), "OPTIONS /kds/complete HTTP/1.1\r\n" + CLOSE +
                    "Origin: http://localhost:80\r\nAccess-Control-Request-Method: GET\r\n"
                    "Access-Control-Request-Headers: X-A\r\n Set-Cookie: session=stolen\r\n\r\n");
  EXPECT_EQ(folded.status(), 200);
  EXPECT_EQ(count_header(folded.header_lines(), "Set-Cookie"), 0u) << folded.bytes;
  const RawReply long_preflight = raw_send(
      s.port(), "OPTIONS /kds/complete HTTP/1.1\r\n" + CLOSE +
                    "Origin: http://localhost:80\r\nAccess-Control-Request-Method: GET\r\n"
                    "Access-Control-Request-Headers: " + repeat("X-A,", 15000) + "\r\n\r\n");
  EXPECT_EQ(long_preflight.status(), 200);
  expect_healthy(s);
}

// `count` GETs of `path` in one packet, the last asking to close.
RawReply pipelined(const RunningService& s, const std::string& path, std::size_t count) {
  const std::string call = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  return raw_send(s.port(), repeat(call, count - 1) + "GET " + path + " HTTP/1.1\r\n" + CLOSE + "\r\n");
}

// Pipelined calls to routes that run on the workers are all answered, in order.
TEST(BadInputHttp, PipelinedWorkerCallsAreAllAnswered) {
  RunningService s;
  const RawReply r = pipelined(s, "/kds/health", 16);
  EXPECT_EQ(r.reply_count(), 16u) << r.bytes.substr(0, 300);
  expect_healthy(s);
}

// Also those answered on the I/O thread: more calls in one packet than the
// HTTP layer has places for pending replies once made it drop the
// connection after the first few replies.
TEST(BadInputHttp, PipelinedInlineCallsAreAllAnswered) {
  RunningService s;
  const RawReply r = pipelined(s, "/health", 40);
  EXPECT_EQ(r.reply_count(), 40u);
  expect_healthy(s);
}

// A kept-alive connection half-closed after two requests: both replies
// come, the changes have landed, and the connection closes after the last
// reply instead of waiting out the idle limit.
TEST(BadInputHttp, AHalfClosedClientGetsEveryReplyThenTheConnectionCloses) {
  RunningService s;
  std::string two;
  for (const char* id : {"sq_h1", "sq_h2"}) {
    const std::string body = std::string(R"({"order_id":")") + id + "\"}";
    two += "POST /kds/recall HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  const RawReply r = raw_send(s.port(), two, {.half_close = true, .deadline = std::chrono::milliseconds{3000}});
  EXPECT_EQ(r.reply_count(), 2u) << r.bytes;
  EXPECT_TRUE(r.closed) << "closed after the replies, not at the idle limit";
  const std::string state = read_file(s.data_dir() / "kds_square_state.json");
  EXPECT_NE(state.find("sq_h1"), std::string::npos);
  EXPECT_NE(state.find("sq_h2"), std::string::npos);
}

// A 422 that says the body is not JSON.
void expect_json_invalid(const HttpResult& r) {
  ASSERT_EQ(r.status, 422) << r.body.substr(0, 300);
  EXPECT_EQ(json::parse(r.body)["detail"][0]["type"], "json_invalid");
}

// The limit holds for chunked bodies too, answered 413 as a declared length
// is; a body of exactly the limit is read.
TEST(BadInputBody, BodiesAtAndOverTheLimit) {
  RunningService s;
  for (const ApiOperation& op : body_operations(s)) {
    SCOPED_TRACE(op.label());
    std::string at_limit = valid_value(op.body_schema).dump();
    at_limit.insert(1, "\"pad\":\"" + std::string(BODY_LIMIT - at_limit.size() - 9, 'p') + "\",");
    ASSERT_EQ(at_limit.size(), BODY_LIMIT);
    const RawReply read = raw_send(s.port(), post_json(op.method, op.path, at_limit));
    EXPECT_GE(read.status(), 200);
    EXPECT_LT(read.status(), 500);

    std::string chunked = op.method + " " + op.path + " HTTP/1.1\r\n" + CLOSE + "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    const RawReply refused = raw_send(s.port(), chunked + "2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(refused.status(), 413) << refused.bytes.substr(0, 200);
    EXPECT_EQ(body_of(refused), R"({"detail":"Request body is too large"})");
    EXPECT_TRUE(refused.closed);
    expect_healthy(s);
  }
}

// JSON that is not UTF-8, anywhere in the body, is refused as a whole.
TEST(BadInputBody, InvalidUtf8AnywhereIsRefused) {
  const std::string forms[] = {
      "\xff",          "\xc0\xaf",       // a byte never in UTF-8; an overlong '/'
      "\xed\xa0\x80",  "\xf4\x90\x80\x80",  // an encoded surrogate; above U+10FFFF
      "\xe2\x82",      "a\x80",          // cut short; a lone continuation byte
      "\\ud800",       "\\udc00\\ud800",  // a lone escaped surrogate; a reversed pair
  };
  RunningService s;
  for (const ApiOperation& op : body_operations(s)) {
    const json valid = valid_value(op.body_schema);
    for (const std::string& form : forms) {
      std::vector<std::string> bodies = {valid.dump().insert(1, "\"x" + form + "\":\"v\",")};
      for (const auto& [name, value] : valid.items()) {
        std::string body = valid.dump();
        const std::string member = "\"" + name + "\":";
        body.insert(body.find(member) + member.size() + 1, form);  // inside the value's quotes
        bodies.push_back(body);
      }
      for (const std::string& body : bodies) {
        SCOPED_TRACE(op.label() + " " + json(body).dump(-1, ' ', true, json::error_handler_t::replace));
        expect_json_invalid(s.call(json_call(op.method, op.path, body)));
      }
    }
  }
  expect_healthy(s);
}

TEST(BadInputBody, DeeplyNestedJsonIsRefused) {
  constexpr std::size_t LEVELS = 100000;
  const std::string deep_list = repeat("[", LEVELS) + repeat("]", LEVELS);
  const std::string deep_object = repeat("{\"a\":", LEVELS) + "1" + repeat("}", LEVELS);
  const std::string any_body[] = {deep_list, repeat("[", LEVELS), deep_object,
                                  R"({"extra":)" + deep_object + "}"};
  RunningService s;
  for (const ApiOperation& op : body_operations(s)) {
    const std::string valid = valid_value(op.body_schema).dump();
    const std::string in_member = std::string{valid}.insert(valid.find(':') + 1, deep_list + ",\"zz\":");
    for (const std::string* each : {&any_body[0], &any_body[1], &any_body[2], &any_body[3], &in_member}) {
      const std::string& body = *each;
      SCOPED_TRACE(op.label() + " " + body.substr(0, 12) + "... of " + std::to_string(body.size()));
      expect_json_invalid(s.call(json_call(op.method, op.path, body)));
    }
  }
  expect_healthy(s);
}

// Event streams stay open, so a call never ends; their own tests cover them.
std::vector<ApiOperation> all_operations(const RunningService& s) {
  std::vector<ApiOperation> operations = api_operations(json::parse(s.get("/openapi.json").body));
  std::erase_if(operations, [](const ApiOperation& op) { return op.streams; });
  return operations;
}

// A 422 whose detail names exactly one failure, at `loc`.
void expect_refused_at(const HttpResult& r, const json& loc) {
  ASSERT_EQ(r.status, 422) << r.body.substr(0, 300);
  const json detail = json::parse(r.body)["detail"];
  ASSERT_EQ(detail.size(), 1u) << r.body.substr(0, 300);
  EXPECT_EQ(detail[0]["loc"], loc);
}

TEST(BadInputTypes, WrongTypesInEveryBodyAreRefusedForThatMember) {
  RunningService s;
  const std::vector<ApiOperation> operations = body_operations(s);
  ASSERT_FALSE(operations.empty());
  for (const ApiOperation& op : operations) {
    const auto send = [&](const std::string& body) {
      return s.call(json_call(op.method, op.path, body));
    };
    const json valid = valid_value(op.body_schema);
    for (const json& whole : {json::array(), json("x"), json(5), json(nullptr), json(true)}) {
      SCOPED_TRACE(op.label() + " body " + whole.dump());
      expect_refused_at(send(whole.dump()), json::array({"body"}));
    }
    {
      SCOPED_TRACE(op.label() + " no body");
      expect_refused_at(send(""), json::array({"body"}));
    }
    const json properties = op.body_schema.value("properties", json::object());
    for (const auto& [name, property] : properties.items()) {
      for (const json& wrong : wrong_json_values(property)) {
        json body = valid;
        body[name] = wrong;
        SCOPED_TRACE(op.label() + " " + body.dump());
        expect_refused_at(send(body.dump()), json::array({"body", name}));
      }
    }
    for (const json& name : op.body_schema.value("required", json::array())) {
      json body = valid;
      body.erase(name.get<std::string>());
      SCOPED_TRACE(op.label() + " without " + name.get<std::string>());
      expect_refused_at(send(body.dump()), json::array({"body", name}));
    }
  }
  expect_healthy(s);
}

HttpResult call_with_valid_body(const RunningService& s, const ApiOperation& op, const std::string& target) {
  if (op.body_schema.is_null()) return s.call({.method = op.method, .target = target});
  return s.call(json_call(op.method, target, valid_value(op.body_schema).dump()));
}

TEST(BadInputTypes, WrongTypesInEveryQueryAreRefusedForThatParameter) {
  RunningService s;
  std::size_t checked = 0;
  for (const ApiOperation& op : all_operations(s)) {
    for (const ApiParam& param : op.query) {
      for (const std::string& wrong : wrong_query_values(param.schema)) {
        const std::string target = op.target(param.name, wrong);
        SCOPED_TRACE(op.method + " " + target);
        expect_refused_at(call_with_valid_body(s, op, target), json::array({"query", param.name}));
        ++checked;
      }
      if (param.required) {
        SCOPED_TRACE(op.label() + " without " + param.name);
        expect_refused_at(call_with_valid_body(s, op, op.target(param.name)),
                          json::array({"query", param.name}));
      }
    }
  }
  EXPECT_GT(checked, 0u) << "the description lists no typed query parameter";
  expect_healthy(s);
}

// Unbounded text parameters take any text, and parameters that no route
// declares are ignored: neither is ever a 422 or a failure of the service.
TEST(BadInputTypes, AnyTextIsTextAndUnknownParametersAreIgnored) {
  const std::string odd_texts[] = {"%FF%FE", "%00", "%0D%0ASet-Cookie:%20a=b", "%7B%22status%22:",
                                   repeat("%5B", 20000), "a%20b+c%2Bd%26e"};
  RunningService s;
  for (const ApiOperation& op : all_operations(s)) {
    std::vector<std::string> targets;
    const std::string plain = op.target();
    targets.push_back(plain + (plain.find('?') == std::string::npos ? "?" : "&") + "%zz&x=%FF&&=&==");
    for (const ApiParam& param : op.query) {
      const bool any_text = param.schema.value("type", "") == "string" && !param.schema.contains("enum") &&
                            param.schema.value("minLength", 0) == 0;
      if (!any_text) continue;
      for (const std::string& text : odd_texts) targets.push_back(op.target(param.name, text));
    }
    for (const std::string& target : targets) {
      SCOPED_TRACE(op.method + " " + target.substr(0, 80));
      const HttpResult r = call_with_valid_body(s, op, target);
      EXPECT_NE(r.status, 422) << r.body.substr(0, 300);
      EXPECT_TRUE(r.status >= 200 && r.status < 500) << r.status << " " << r.body.substr(0, 300);
    }
  }
  expect_healthy(s);
}

}  // namespace
}  // namespace mirevo::test
