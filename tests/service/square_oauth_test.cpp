// Connecting a Square account through the running service against the fake
// Square: the authorisation URL, the token exchange, every failure of the
// callback with what it leaves behind, and the map of pending authorisations.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "square/client.h"
#include "square_test_support.h"

namespace mirevo::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// `object` with one more member, `levels` arrays deep, so the reply nests one deeper.
std::string nested_member(std::string object, int levels) {
  // Drops the closing brace, adds the member and closes again. The object must end in its brace
  // and have at least one member already, since a comma goes in front of the new one. With {"a":1}
  // and 2 levels the result is {"a":1,"x":[[]]}, which is 3 deep.
  object.pop_back();
  return object + R"(,"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Every test begins with a running service and the two fake Squares, sandbox and production.
// connect() starts an authorisation and gives back its redirect with state and challenge,
// callback() plays the browser's return, and pending() is the service's own map of states. Tests
// that need other settings change a copy and call restart().
class SquareOAuthTest : public SquareServiceFixture {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without a service.
  void SetUp() override { ASSERT_TRUE(start()); }
};

TEST_F(SquareOAuthTest, AuthorizationUrlByteForByte) {
  // The local variable hides the method of the same name even in its own initialiser, hence
  // this->.
  config::Settings settings = this->settings();
  // The trailing slash is deliberate: the expected URL has only one slash between host and path,
  // so the service has to drop it.
  settings.square_production_base_url = "https://prod.example/";
  settings.square_sandbox_base_url = "https://sandbox.example";
  // Holds the four punctuation marks that URL encoding leaves alone, so the ID must appear in the
  // URL unchanged.
  settings.square_application_id = "sq0idp-Mirevo_Test.1~";
  const std::string tail =
      "&redirect_uri=http%3A%2F%2Flocalhost%3A8003%2Fsquare%2Foauth%2Fcallback";
  struct Row {
    std::optional<const char*> environment;  // nullopt: unset
    std::string base;
    std::string end;
  };
  // The environment is trimmed and compared without regard to case. Unset means production, but a
  // value of blanks means sandbox. Only production adds session=false.
  const Row rows[] = {
      {std::nullopt, "https://prod.example", tail + "&session=false"},
      {" Production\t", "https://prod.example", tail + "&session=false"},
      {"sandbox", "https://sandbox.example", tail},
      {"  ", "https://sandbox.example", tail},
  };
  // 32 bytes make 43 characters in base64url without padding, the length of a SHA-256 challenge;
  // the state has the same form.
  const std::regex token("[A-Za-z0-9_-]{43}");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.environment.value_or("(unset)"));
    settings.square_environment =
        row.environment ? std::optional<std::string>{*row.environment} : std::nullopt;
    // Each row gets a new service whose map starts empty, which is why one pending entry is
    // expected every time.
    restart(settings);
    const Start start = connect();
    EXPECT_TRUE(std::regex_match(start.state, token));
    EXPECT_TRUE(std::regex_match(start.challenge, token));
    EXPECT_EQ(start.location, row.base +
                                  "/oauth2/authorize?client_id=sq0idp-Mirevo_Test.1~"
                                  "&scope=ORDERS_READ+PAYMENTS_READ+MERCHANT_PROFILE_READ"
                                  "&state=" +
                                  start.state + "&code_challenge=" + start.challenge + row.end);
    // Each service remembers the state it sent.
    EXPECT_EQ(pending().size(), 1u);
  }
}

// With no application ID (unset or blank) the browser gets a page saying what
// to set, never a redirect to Square with an empty client_id; nothing is pending.
TEST_F(SquareOAuthTest, ConnectWithoutAnApplicationIdExplainsWhatToSet) {
  for (const std::optional<std::string> id : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    SCOPED_TRACE(id.value_or("(unset)"));
    config::Settings settings = this->settings();
    settings.square_application_id = id;
    restart(settings);
    // With an ID compiled in, the unset case would redirect to Square and there would be no page
    // to check.
    if (!mirevo::square_application_id(settings).empty()) {
      GTEST_SKIP() << "a built-in application ID is set";
    }
    const HttpResult r = s().get("/square/connect");
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(r.has_header("location"));
    EXPECT_TRUE(r.header("content-type").starts_with("text/html"));
    // A page of the app: its stylesheet and header; signing in first, the
    // access token as the second way.
    std::size_t at = 0;
    for (const char* part : {"/assets/app.css", "class=\"page-header\"", "SQUARE_APPLICATION_ID",
                             "SQUARE_OAUTH_REDIRECT_URI=http://localhost:8003/square/oauth/callback",
                             ".env", "SQUARE_ACCESS_TOKEN", "SQUARE_LOCATION_ID"}) {
      // The search goes on from the last hit, so the parts must appear in this order. A part that
      // is missing leaves the position where it was, and the ones after it are still checked.
      const std::size_t found = r.body.find(part, at);
      EXPECT_NE(found, std::string::npos) << part;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(pending().size(), 0u);
  }
}

// The application ID built in with -DMIREVO_SQUARE_APPLICATION_ID is the one
// sent when none is configured; a configured one, even blank, wins over it.
TEST_F(SquareOAuthTest, TheBuiltInApplicationIdIsUsedWhenNoneIsConfigured) {
  config::Settings settings = this->settings();
  settings.square_application_id = std::nullopt;
  EXPECT_EQ(mirevo::square_application_id(settings), DEFAULT_SQUARE_APPLICATION_ID);
  // An empty string is a configured value and comes back as it is; only nullopt falls back to the
  // built-in ID.
  settings.square_application_id = "";
  EXPECT_EQ(mirevo::square_application_id(settings), "");
  settings.square_application_id = "sq0idp-configured";
  EXPECT_EQ(mirevo::square_application_id(settings), "sq0idp-configured");
  // The choice between the IDs is already checked above in any build; the redirect below needs an
  // ID that is not empty.
  if (DEFAULT_SQUARE_APPLICATION_ID.empty()) GTEST_SKIP() << "no application ID built in";
  settings.square_application_id = std::nullopt;
  restart(settings);
  const Start start = connect();
  EXPECT_EQ(url_param(start.location, "client_id"), DEFAULT_SQUARE_APPLICATION_ID);
}

TEST_F(SquareOAuthTest, TheCodeIsRedeemedWithTheVerifierOfTheChallenge) {
  config::Settings settings = this->settings();
  // Differs from the default host, so the checks can tell that the configured value reaches both
  // the authorisation URL and the token exchange. OAuth wants the two to be identical.
  settings.square_oauth_redirect_uri = "http://127.0.0.1:8003/square/oauth/callback";
  restart(settings);
  const Start start = connect();
  EXPECT_EQ(url_param(start.location, "redirect_uri"),
            "http://127.0.0.1:8003/square/oauth/callback");
  // The blanks around the code must survive into the exchange: it is passed on as received, not
  // trimmed.
  const HttpResult r = callback({{"code", " sq0cgb-code "}, {"state", start.state}});
  EXPECT_EQ(r.status, 307);

  const auto exchanges = sandbox.requests_to("POST", "/oauth2/token");
  ASSERT_EQ(exchanges.size(), 1u);
  const auto body = Json::parse(exchanges[0].body);
  const std::string verifier = body.value("code_verifier", "");
  // 64 bytes in base64url without padding give 86 characters, within the 43 to 128 that PKCE
  // allows.
  EXPECT_EQ(verifier.size(), 86u);
  // Hashing the verifier again must give the challenge sent at the start. This ties the exchange
  // to the same authorisation.
  EXPECT_EQ(pkce_challenge(verifier), start.challenge);
  // Compared as text, so the order of the members counts too; Json is the ordered kind and keeps
  // them as written here.
  EXPECT_EQ(exchanges[0].body,
            Json({{"client_id", "sq0idp-test"},
                  {"code", " sq0cgb-code "},
                  {"code_verifier", verifier},
                  {"grant_type", "authorization_code"},
                  {"redirect_uri", "http://127.0.0.1:8003/square/oauth/callback"}})
                .dump());
  // The exchange is vouched for by the verifier alone; no credential goes with it in a header.
  EXPECT_EQ(exchanges[0].header("Authorization"), nullptr);
  ASSERT_NE(exchanges[0].header("Square-Version"), nullptr);
  EXPECT_EQ(*exchanges[0].header("Square-Version"), "2026-07-15");
  EXPECT_EQ(*exchanges[0].header("Content-Type"), "application/json");

  // The location lookup carries the token just issued (the fixture's).
  const auto lookups = sandbox.requests_to("GET", "/v2/locations");
  ASSERT_EQ(lookups.size(), 1u);
  const auto issued = nlohmann::json::parse(read_fixture("oauth-token-authorization-code.json"));
  EXPECT_EQ(*lookups[0].header("Authorization"),
            "Bearer " + issued["access_token"].get<std::string>());
  // The service runs against the sandbox here, so the production fake must not see a single
  // request.
  EXPECT_TRUE(production.requests().empty());
}

// Every failure of the callback, each after merchant A has connected: the
// answer, whether the new state is still pending, and A's record untouched.
TEST_F(SquareOAuthTest, CallbackFailuresAndWhatStays) {
  ASSERT_EQ(connect_merchant("MERCHANT_A", "token-a", {{"LA", "A", "ACTIVE"}}).status, 307);
  // A copy taken before any failure, against which each row compares the stored record.
  const SquareConnection before = *row_of("MERCHANT_A");

  // What the callback carries as its state: the one just issued, no parameter at all, an empty
  // one, or one that was never issued.
  enum class State { sent, none, empty, other };
  struct Row {
    const char* name;
    text::FormPairs query;  // besides the state
    State state;
    std::optional<FakeReply> token;
    std::optional<FakeReply> locations;
    long status;
    std::string body;
    bool prefix_only;  // the body goes on with the HTTP client's description
    // True where the callback fails before the state is taken, false from the missing code
    // onwards.
    bool still_pending;
  };
  const std::string issued = token_reply("MERCHANT_B", "token-b");
  // The leading blank and the trailing newline show that Square's answer is relayed exactly,
  // without trimming.
  const std::string refused = " {\"error\": \"invalid_grant\"}\n";
  const std::string square_401 =
      R"({"errors":[{"category":"AUTHENTICATION_ERROR","code":"UNAUTHORIZED","detail":"no"}]})";
  // Built with dump() so that quotes and newlines inside a relayed reply are escaped, as in the
  // service's own JSON.
  const auto detail = [](const std::string& text) { return Json{{"detail", text}}.dump(); };
  const std::string failed = "Square authorization failed: ";
  const std::string missing_tokens =
      detail("Square OAuth response was missing required token data.");
  const std::string no_code = detail("Square did not return an authorization code.");
  const std::string no_state = detail("Square OAuth state was missing.");
  const std::string internal = "Internal Server Error";
  const FakeReply drop{.drop = true};
  const auto ok = [](const std::string& body) { return FakeReply::json(200, body); };
  const text::FormPairs code{{"code", "c"}};
  const auto none = std::nullopt;

  // The rows follow the order of the checks. An error wins even when a code is present, and its
  // description replaces it unless empty. Then come the state, the code, the exchange and the
  // lookup. No answer, a refusal or missing token data from Square gives 502; a reply that is not
  // JSON of the expected shape, goes on after its end or nests too deep gives 500.
  const Row rows[] = {
      {"error alone", {{"error", "access_denied"}, {"code", "c"}}, State::sent, none, none, 400,
       detail(failed + "access_denied"), false, true},
      {"empty description", {{"error", "access_denied"}, {"error_description", ""}}, State::sent,
       none, none, 400, detail(failed + "access_denied"), false, true},
      {"description", {{"error", "access_denied"}, {"error_description", "user_denied"}},
       State::sent, none, none, 400, detail(failed + "user_denied"), false, true},
      {"no state", code, State::none, none, none, 400, no_state, false, true},
      {"empty state", code, State::empty, none, none, 400, no_state, false, true},
      {"unknown state", code, State::other, none, none, 400, SQUARE_STATE_INVALID, false, true},
      {"no code", {}, State::sent, none, none, 400, no_code, false, false},
      {"empty code", {{"code", ""}}, State::sent, none, none, 400, no_code, false, false},
      {"exchange unanswered", code, State::sent, drop, none, 502,
       R"({"detail":"Could not connect to Square OAuth: )", true, false},
      {"exchange refused", code, State::sent, FakeReply::json(400, refused), none, 502,
       detail("Square OAuth token exchange failed: " + refused), false, false},
      {"token reply a list", code, State::sent, ok("[]"), none, 500, internal, false, false},
      {"token reply not JSON", code, State::sent, ok("<html>"), none, 500, internal, false, false},
      {"token reply before a NUL", code, State::sent, ok(issued + std::string(1, '\0')), none, 500,
       internal, false, false},
      {"token reply nested too deep", code, State::sent, ok(nested_member(issued, 64)), none, 500,
       internal, false, false},
      {"blank merchant", code, State::sent, ok(token_reply("  ", "token-b")), none, 502,
       missing_tokens, false, false},
      {"no access token", code, State::sent, ok(R"({"refresh_token":"r","merchant_id":"B"})"), none,
       502, missing_tokens, false, false},
      {"null refresh token", code, State::sent,
       ok(R"({"access_token":"t","refresh_token":null,"merchant_id":"B"})"), none, 502,
       missing_tokens, false, false},
      {"lookup unanswered", code, State::sent, ok(issued), drop, 502,
       R"({"detail":"Square was connected, but locations could not be loaded: )", true, false},
      {"lookup refused", code, State::sent, ok(issued), FakeReply::json(401, square_401), 502,
       detail("Square was connected, but location lookup failed: " + square_401), false, false},
      {"lookup a list", code, State::sent, ok(issued), ok("[]"), 500, internal, false, false},
      {"locations an object", code, State::sent, ok(issued), ok(R"({"locations":{}})"), 500,
       internal, false, false},
      {"a location a number", code, State::sent, ok(issued), ok(R"({"locations":[1]})"), 500,
       internal, false, false},
      {"lookup before a NUL", code, State::sent, ok(issued),
       ok(R"({"locations":[]})" + std::string(1, '\0')), 500, internal, false, false},
      {"lookup nested too deep", code, State::sent, ok(issued),
       ok(nested_member(R"({"locations":[]})", 100000)), 500, internal, false, false},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One service and one fake serve all rows, so replies scripted for the previous row have to go
    // first.
    sandbox.unscript("POST", "/oauth2/token");
    sandbox.unscript("GET", "/v2/locations");
    if (row.token) sandbox.script("POST", "/oauth2/token", *row.token);
    if (row.locations) sandbox.script("GET", "/v2/locations", *row.locations);

    const Start start = connect();
    text::FormPairs query = row.query;
    if (row.state == State::sent) query.emplace_back("state", start.state);
    if (row.state == State::empty) query.emplace_back("state", "");
    // One character more than the issued state, so it matches nothing and the issued one stays
    // pending.
    if (row.state == State::other) query.emplace_back("state", start.state + "x");
    const HttpResult r = callback(query);

    EXPECT_EQ(r.status, row.status);
    if (row.prefix_only) {
      // The full body ends in a quote and a brace. More than 2 characters beyond the prefix
      // therefore means that a description really stands between them.
      EXPECT_TRUE(r.body.starts_with(row.body) && r.body.size() > row.body.size() + 2) << r.body;
    } else {
      EXPECT_EQ(r.body, row.body);
    }
    // take() removes what it finds. That makes the next check hold for both kinds of row: either
    // the callback has spent the state or this line has just done so. It also leaves the map empty
    // for the next row.
    EXPECT_EQ(pending().take(start.state).has_value(), row.still_pending);
    EXPECT_EQ(pending().size(), 0u);

    // A's record as it was; nothing of B stored.
    const SquareConnection after = *row_of("MERCHANT_A");
    EXPECT_TRUE(after.is_active);
    EXPECT_EQ(after.access_token, before.access_token);
    EXPECT_EQ(after.location_id, before.location_id);
    // An unchanged time shows that the record was not even rewritten with the same values.
    EXPECT_EQ(after.updated_at, before.updated_at);
    EXPECT_EQ(row_count(), 1);
  }
}

TEST_F(SquareOAuthTest, AStateStaysUsableAfterAnErrorAndIsSpentByAMissingCode) {
  const Start start = connect();
  // An error reported by Square does not spend the state, so the merchant can still finish with
  // it.
  EXPECT_EQ(callback({{"error", "temporarily_unavailable"}, {"state", start.state}}).status, 400);
  // An empty error counts as none.
  const HttpResult r = callback({{"error", ""}, {"code", "c"}, {"state", start.state}});
  EXPECT_EQ(r.status, 307);
  // The success above has spent the state; a second use is answered like one that was never
  // issued.
  EXPECT_EQ(callback({{"code", "c"}, {"state", start.state}}).body, SQUARE_STATE_INVALID);

  const Start second = connect();
  EXPECT_EQ(callback({{"state", second.state}}).body,
            R"({"detail":"Square did not return an authorization code."})");
  EXPECT_EQ(callback({{"code", "c"}, {"state", second.state}}).body, SQUARE_STATE_INVALID);
  // Of the five callbacks in this test, only the successful one got as far as Square.
  EXPECT_EQ(sandbox.requests_to("POST", "/oauth2/token").size(), 1u);
}

TEST_F(SquareOAuthTest, TwoSimultaneousCallbacksWithOneStateRedeemItOnce) {
  // The delay keeps the first exchange open while the second callback arrives. If the state were
  // removed only after Square's answer, both callbacks would find it and redeem the code twice.
  sandbox.script("POST", "/oauth2/token",
                 FakeReply{.body = token_reply("MERCHANT_A", "token-a"), .delay = 300ms});
  const Start start = connect();
  const text::FormPairs query{{"code", "c"}, {"state", start.state}};
  HttpResult first, second;
  std::thread other([&] { first = callback(query); });
  second = callback(query);
  // The other thread writes first, so it may be read only after the join.
  other.join();

  std::vector<long> statuses{first.status, second.status};
  // Either callback can win the race; sorting makes the check independent of which one did.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<long>{307, 400}));
  EXPECT_EQ((first.status == 400 ? first : second).body, SQUARE_STATE_INVALID);
  EXPECT_EQ(sandbox.requests_to("POST", "/oauth2/token").size(), 1u);
}

TEST_F(SquareOAuthTest, ARestartLosesPendingStates) {
  const Start start = connect();
  // Called by hand to stop the service in the middle of the test; start() then brings up another,
  // with this-> because the local start hides the method.
  TearDown();
  ASSERT_TRUE(this->start());
  EXPECT_EQ(callback({{"code", "c"}, {"state", start.state}}).body, SQUARE_STATE_INVALID);
  EXPECT_TRUE(sandbox.requests_to("POST", "/oauth2/token").empty());
}

// Unauthenticated connects from the network must not grow the map without end.
TEST_F(SquareOAuthTest, AThousandAndOneConnectsKeepTheNewestThousand) {
  std::vector<std::string> states;
  for (int i = 0; i < 1001; ++i) states.push_back(connect().state);
  // The 1,001st connect pushed out the oldest state, states[0], which the next callback therefore
  // finds unknown.
  EXPECT_EQ(pending().size(), 1000u);
  EXPECT_EQ(callback({{"code", "c"}, {"state", states.front()}}).body, SQUARE_STATE_INVALID);
  // The second is still pending: it gets as far as the missing code.
  EXPECT_EQ(callback({{"state", states[1]}}).body,
            R"({"detail":"Square did not return an authorization code."})");
  // 1,000 less the one spent by the missing code; the callback with the unknown state removed
  // nothing.
  EXPECT_EQ(pending().size(), 999u);
}

// Pages of other sites cannot start a connection, so they cannot push the
// merchant's out of the map either: its callback still works after 1,000.
TEST_F(SquareOAuthTest, CrossSiteConnectsLeaveTheMerchantsCallbackWorking) {
  sandbox.script("POST", "/oauth2/token", FakeReply::json(200, token_reply("MERCHANT_A", "token-a")));
  sandbox.script("GET", "/v2/locations", FakeReply::json(200, locations_reply({{"LA", "A", "ACTIVE"}})));
  // Made first, so it is the oldest entry and the first to go if the map overflows.
  const Start merchant = connect();
  // Each header on its own is enough for a refusal. A page on this machine but another port is
  // foreign too, as is one on another host.
  const std::vector<std::string> foreign[] = {
      {"Origin: https://evil.example"},
      {"Referer: https://evil.example/prize"},
      {"Sec-Fetch-Site: cross-site"},
      {"Origin: http://127.0.0.1:9000"},
      {"Referer: http://192.168.1.77:8003/"},
  };
  // With the merchant's entry, 1,000 more would make 1,001, one over the limit. Each of the five
  // headers is used 200 times.
  for (int i = 0; i < 1000; ++i) {
    const HttpResult r = s().call({.target = "/square/connect", .headers = foreign[i % std::size(foreign)]});
    ASSERT_EQ(r.status, 403) << foreign[i % std::size(foreign)][0];
    ASSERT_FALSE(r.has_header("location"));
  }
  EXPECT_EQ(pending().size(), 1u) << "no pending authorisation was made";
  const HttpResult own = s().call({.target = "/square/connect",
                                   .headers = {"Referer: http://127.0.0.1:" + std::to_string(s().port()) + "/connections",
                                               "Sec-Fetch-Site: same-origin"}});
  EXPECT_EQ(own.status, 307) << "the service's own page still starts one";
  EXPECT_EQ(callback({{"code", "c"}, {"state", merchant.state}}).status, 307);
  ASSERT_TRUE(active());
  EXPECT_EQ(active()->merchant_id, "MERCHANT_A");
}

// A device on the network keeps its newest five; neither another device
// nor the PC loses one to it.
TEST_F(SquareOAuthTest, ADeviceKeepsItsNewestFivePendingAuthorisations) {
  // Builds the request by hand and gives it to handle(), since a call over a real loopback socket
  // could not carry another device's address.
  const auto connect_from = [this](const std::string& peer, const std::string& cookie) {
    http::Request r;
    r.method = "GET";
    r.path = "/square/connect";
    r.headers = {{"Host", "127.0.0.1:8003"}};
    if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    r.peer_address = peer;
    const http::Response reply = handle(std::move(r));
    EXPECT_EQ(reply.status, 307) << reply.body;
    return url_param(reply.header("Location") ? *reply.header("Location") : "", "state");
  };
  // Two steps: a code is asked for without setting a peer address, then redeemed from the device's
  // address. The first handle() gets a copy because the request is used again for the second.
  const auto pair = [this](const std::string& peer) {
    http::Request r;
    r.method = "POST";
    r.path = "/pairing/code";
    r.headers = {{"Host", "127.0.0.1:8003"}};
    const std::string code = Json::parse(handle(r).body)["code"];
    r.path = "/pairing/pair";
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = Json{{"code", code}}.dump();
    r.peer_address = peer;
    const std::string set = *handle(std::move(r)).header("Set-Cookie");
    // Keeps the name and value in front of the first semicolon, which is what a browser sends
    // back; the attributes after it are for the browser only.
    return set.substr(0, set.find(';'));
  };
  // The PC's entry is the oldest in the map, so a limit that simply dropped the oldest entry of
  // all would hit it first.
  const std::string pc = connect_from("127.0.0.1", "");
  const std::string grill = pair("192.168.1.20");
  const std::string bar = pair("192.168.1.21");
  const std::string bar_state = connect_from("192.168.1.21", bar);
  std::vector<std::string> grill_states;
  for (int i = 0; i < 12; ++i) grill_states.push_back(connect_from("192.168.1.20", grill));
  EXPECT_EQ(pending().size(), 1u + 1u + PENDING_PKCE_PER_DEVICE);
  for (std::size_t i = 0; i < grill_states.size(); ++i) {
    SCOPED_TRACE(i);
    // With 12 connects and a limit of 5, i + 5 >= 12 holds from i = 7: states 7 to 11 are still
    // there, 0 to 6 are gone.
    EXPECT_EQ(pending().take(grill_states[i]).has_value(), i + PENDING_PKCE_PER_DEVICE >= grill_states.size());
  }
  EXPECT_TRUE(pending().take(bar_state).has_value());
  EXPECT_TRUE(pending().take(pc).has_value());
}

}  // namespace
}  // namespace mirevo::test
