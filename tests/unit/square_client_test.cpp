// The Square API client against the fake Square server: which credentials a
// fetch takes, what it sends, and how it reads Square's replies. Token
// refreshes are in square_refresh_test.cpp.
#include "unit/square_client_fixture.h"

namespace mirevo::test {
namespace {

using Setting = std::optional<std::string> config::Settings::*;
// Pointers to members let a row of the case table name the setting it changes; the loop then
// writes it through settings.*member.
constexpr Setting TOKEN = &config::Settings::square_access_token;
constexpr Setting LOCATION = &config::Settings::square_location_id;
constexpr Setting ENVIRONMENT = &config::Settings::square_environment;

// The settings are given as read, trimmed (config::read_settings).
TEST_F(SquareClientTest, CredentialsComeFromTheActiveConnectionOrElseTheSettings) {
  // An empty message marks a case that must succeed, and only then are the credentials compared.
  // With a message, the text and the failure kind are compared and the credentials stay unused.
  struct Case {
    const char* name;
    std::optional<Stored> row;  // nullopt: an empty table
    std::vector<std::pair<Setting, const char*>> settings;
    std::string message;  // empty: these credentials
    SquareCredentials credentials{};
    std::optional<SquareFailure> failure = std::nullopt;  // with the message
  };
  // Everything but the flag keeps its usable default, so a case with this row differs from a
  // connected one by the flag alone.
  const Stored inactive{.active = false};
  // The cases fix the precedence: an active row decides alone, and the settings fill none of its
  // gaps. With location L9 in the settings, a row without a location still fails, and a row whose
  // environment is empty gives sandbox although the setting says production. Values from the row
  // are trimmed, so " EAAA " comes back as "EAAA".
  const std::vector<Case> cases = {
      {"nothing configured", std::nullopt, {}, std::string(square_message::NOT_CONNECTED_NO_TOKEN),
       {}, SquareFailure::not_connected},
      {"only a location",
       std::nullopt,
       {{LOCATION, "L9"}},
       std::string(square_message::NOT_CONNECTED_NO_TOKEN), {}, SquareFailure::not_connected},
      {"only a token",
       std::nullopt,
       {{TOKEN, "tok"}},
       std::string(square_message::NOT_CONNECTED_NO_LOCATION), {}, SquareFailure::not_connected},
      {"blank settings",
       std::nullopt,
       {{TOKEN, ""}, {LOCATION, "L"}},
       std::string(square_message::NOT_CONNECTED_NO_TOKEN), {}, SquareFailure::not_connected},
      {"both settings",
       std::nullopt,
       {{TOKEN, "tok"}, {LOCATION, "L9"}},
       "",
       {"tok", "L9", "sandbox"}},
      {"settings with Production",
       std::nullopt,
       {{TOKEN, "tok"},
        {LOCATION, "L9"},
        {ENVIRONMENT, " Production "}},
       "",
       {"tok", "L9", "production"}},
      {"an inactive row is ignored",
       inactive,
       {{TOKEN, "tok"}, {LOCATION, "L9"}},
       "",
       {"tok", "L9", "sandbox"}},
      {"active row without a location, setting present",
       Stored{.location_id = std::nullopt},
       {{LOCATION, "L9"}},
       std::string(square_message::NO_LOCATION), {}, SquareFailure::no_location},
      {"active row with a blank location",
       Stored{.location_id = "   "},
       {},
       std::string(square_message::NO_LOCATION), {}, SquareFailure::no_location},
      {"active row without an access token",
       Stored{.access_token = " "},
       {{TOKEN, "tok"}},
       std::string(square_message::NO_ACCESS_TOKEN), {}, SquareFailure::no_token},
      {"active row",
       Stored{.access_token = " EAAA ", .location_id = " L1 ", .environment = ""},
       {{TOKEN, "tok"}, {ENVIRONMENT, "production"}},
       "",
       {"EAAA", "L1", "sandbox"}},
      {"active row in production",
       Stored{.environment = " PRODUCTION "},
       {},
       "",
       {"EAAA-stored", "L1", "production"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new database file, or an active row stored by an earlier case would take
    // precedence over the settings of this one.
    reset_database();
    // The row goes in through the client that reset_database() made. The configure() call below
    // replaces that client but keeps the database, so the row is still there for the new one.
    if (c.row) store(*c.row);
    config::Settings settings = base_settings();
    // Assigning a const char* fills the optional: "" becomes a setting that is present but empty,
    // which is not the same as one left out of the list.
    for (const auto& [member, value] : c.settings) settings.*member = value;
    configure(settings);
    if (c.message.empty()) {
      const SquareCredentials got = client().credentials();
      EXPECT_EQ(got.access_token, c.credentials.access_token);
      EXPECT_EQ(got.location_id, c.credentials.location_id);
      EXPECT_EQ(got.environment, c.credentials.environment);
    } else {
      // Each helper runs the call anew, so credentials() fails twice here: once for the text and
      // once for the kind.
      EXPECT_EQ(square_error_of([&] { (void)client().credentials(); }), c.message);
      EXPECT_EQ(square_failure_of([&] { (void)client().credentials(); }), c.failure);
    }
  }
  // The fake server outlives reset_database() and is not cleared in the loop, so this covers the
  // requests of all cases together.
  EXPECT_TRUE(sandbox().requests().empty()) << "missing credentials never reach Square";
}

TEST_F(SquareClientTest, TheEnvironmentPicksTheBaseUrl) {
  struct Case {
    const char* name;
    // nullopt leaves the setting as the configured credentials have it, while a blank string is
    // written over it. Likewise, stored as "" makes a row with an empty environment and nullopt
    // makes no row.
    std::optional<const char*> setting;
    std::optional<std::string> stored;  // an active connection's environment
    bool production;
  };
  const Case cases[] = {
      {"not set", std::nullopt, std::nullopt, false},
      {"Production with blanks", " Production ", std::nullopt, true},
      {"prod", "prod", std::nullopt, false},
      {"blank", "  ", std::nullopt, false},
      {"stored empty, setting ignored", "production", "", false},
      {"stored production", std::nullopt, "production", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_database();
    config::Settings settings = with_configured_credentials(base_settings());
    if (c.setting) settings.square_environment = *c.setting;
    configure(settings);
    // Only the environment is named, so the row keeps the fixture's defaults: active, unexpired
    // and with a location. It is stored after configure(), and the fetch below must still pick it
    // up from the database.
    if (c.stored) store({.environment = *c.stored});
    // Both servers forget their earlier requests, so the counts below belong to this one fetch.
    sandbox().clear();
    production().clear();
    (void)client().get_square_orders();
    // Both hosts are counted, so a search sent to the wrong host, or to both, fails the case.
    EXPECT_EQ(production().requests_to("POST", "/v2/orders/search").size(), c.production ? 1u : 0u);
    EXPECT_EQ(sandbox().requests_to("POST", "/v2/orders/search").size(), c.production ? 0u : 1u);
  }

  // From here on base_url() is called directly, without a request. Settings without hosts give the
  // built-in addresses, and an empty override counts as none.
  config::Settings hosts;
  EXPECT_EQ(base_url(hosts, "production"), SQUARE_PRODUCTION_URL);
  EXPECT_EQ(base_url(hosts, "sandbox"), SQUARE_SANDBOX_URL);
  hosts.square_sandbox_base_url = "";
  EXPECT_EQ(base_url(hosts, "sandbox"), SQUARE_SANDBOX_URL);
  hosts.square_sandbox_base_url = "http://127.0.0.1:9/";
  // A trailing slash is cut off, so that paths starting with a slash can be appended, and an empty
  // environment selects the sandbox host.
  EXPECT_EQ(base_url(hosts, ""), "http://127.0.0.1:9");
}

TEST_F(SquareClientTest, SendsTheSearchAndThePaymentsListAsSquareExpects) {
  // The space, the ampersand and the é make the two encodings visible: the JSON body carries them
  // as they are, while the query string must escape them as "+", "%26" and "%C3%A9".
  configure(with_configured_credentials(base_settings(), "tok", "L 1&é"));
  // Pairs of the limit asked for and the limit sent. No argument gives 50; anything else is forced
  // into 1 to 100, so -5 is sent as 1 and 150 as 100.
  const std::pair<std::optional<std::int64_t>, int> limits[] = {
      {std::nullopt, 50}, {-5, 1}, {0, 1}, {1, 1}, {100, 100}, {150, 100}};
  for (const auto& [limit, sent] : limits) {
    SCOPED_TRACE(sent);
    sandbox().clear();
    (void)(limit ? client().get_square_orders(*limit) : client().get_square_orders());
    const auto search = sandbox().requests_to("POST", "/v2/orders/search");
    ASSERT_EQ(search.size(), 1u);
    // The body is compared as text, so the order of the members and the absence of spaces count as
    // well as the values.
    EXPECT_EQ(search[0].body,
              R"({"location_ids":["L 1&é"],"limit":)" + std::to_string(sent) +
                  R"(,"query":{"sort":{"sort_field":"CREATED_AT","sort_order":"DESC"}}})");
  }

  // The loop clears the server at the start of a pass, not at the end, so the requests of its last
  // pass are still recorded here.
  const auto search = sandbox().requests_to("POST", "/v2/orders/search").at(0);
  const auto payments = sandbox().requests_to("GET", "/v2/payments").at(0);
  EXPECT_EQ(payments.query, "location_id=L+1%26%C3%A9&limit=100&sort_order=DESC");
  // square_headers() drops Host, Accept and Content-Length, so any further header the client adds
  // breaks the comparison. The GET carries the same Content-Type as the POST.
  const FakeHeaders expected{{"Authorization", "Bearer tok"},
                             {"Square-Version", "2026-07-15"},
                             {"Content-Type", "application/json"}};
  EXPECT_EQ(square_headers(search), expected);
  EXPECT_EQ(square_headers(payments), expected);
}

TEST_F(SquareClientTest, AddsTheReceiptNumberOfTheLaterPaymentInTheReply) {
  use_settings_credentials();
  const SquareOrders orders = client().get_square_orders();
  std::map<std::string, nlohmann::json> receipts;
  for (const SquareOrder& order : orders) {
    // Collected by order ID, so the receipt checks below do not depend on the position of an
    // order; the position is checked separately.
    receipts[std::string{*json_string(json_member(order.json, "id"))}] = receipt_of(order);
  }
  // From the fixtures: two payments of wX3k… (Kd9T, then Hs3J), one of gH7p…
  // (Rt5Y), one of nB6v… without a receipt number.
  EXPECT_EQ(receipts.at("wX3kT9bQ2mVnR7pL5sJd8fHgCyZY"), "Hs3J");
  EXPECT_EQ(receipts.at("gH7pS2dF5jK8lZ1qW4eR6tYuIbZY"), "Rt5Y");
  EXPECT_EQ(receipts.at("nB6vC3xZ9mQ1wE4rT7yU2iOpLaZY"), nullptr);
  EXPECT_EQ(receipts.at("aM4rE8uK1zQ6tN3vB9cW2xLhDoZY"), nullptr);
  // The size is asserted before the first order is read, since indexing an empty result would be
  // undefined.
  ASSERT_EQ(orders.size(), 4u);
  EXPECT_EQ(json_string(json_member(orders[0].json, "id")), "nB6vC3xZ9mQ1wE4rT7yU2iOpLaZY")
      << "Square's order is kept";

  // Only the first payment yields an entry: its order ID and receipt number are trimmed to A and
  // R1. A blank receipt number, an empty order ID and a missing order ID each leave the payment
  // out.
  sandbox().script("GET", "/v2/payments", FakeReply::json(200, R"({"payments":[
      {"order_id":" A ","receipt_number":" R1 "},{"order_id":"B","receipt_number":"  "},
      {"order_id":"","receipt_number":"R3"},{"receipt_number":"R4"}]})"));
  sandbox().script(
      "POST", "/v2/orders/search",
      FakeReply::json(200, R"({"orders":[{"id":"A"},{"id":"B"},{}],"cursor":"next"})"));
  // This call is given its credentials directly, so it shows the map itself before the next fetch
  // joins it to the orders.
  const auto map = client().get_square_receipt_map("tok", "L1", "sandbox");
  EXPECT_EQ(map, (ReceiptMap{{"A", "R1"}}));
  const auto scripted = client().get_square_orders();
  ASSERT_EQ(scripted.size(), 3u);
  EXPECT_EQ(receipt_of(scripted[0]), "R1");
  EXPECT_EQ(receipt_of(scripted[1]), nullptr);
  EXPECT_EQ(receipt_of(scripted[2]), nullptr);
  // Nothing was cleared since the start of the test, so the two searches are the two calls of
  // get_square_orders(). Following the cursor "next" would make a third.
  EXPECT_EQ(sandbox().requests_to("POST", "/v2/orders/search").size(), 2u) << "no next page";
}

TEST_F(SquareClientTest, ReadsTheOrdersSearchReply) {
  struct Case {
    const char* name;
    FakeReply search;
    std::string message;  // empty: succeeds
    std::size_t orders = 0;
  };
  // The expected text is compact although the 400 reply below is spread over lines: a JSON error
  // body is written out again without its whitespace, its members in their order.
  const std::string error_body =
      R"({"errors":[{"code":"BAD_REQUEST","detail":"bad","category":"INVALID_REQUEST_ERROR"}]})";
  // A body that is not JSON is quoted as it came, except that a byte that is invalid UTF-8, here
  // 0xFF, becomes the replacement character U+FFFD. An empty body leaves the message ending after
  // the colon and space.
  const std::vector<Case> cases = {
      {"400 with a JSON body",
       FakeReply::json(400,
                       "{\n  \"errors\": [{\"code\": \"BAD_REQUEST\", "
                       "\"detail\": \"bad\", \"category\": "
                       "\"INVALID_REQUEST_ERROR\"}]\n}"),
       "Square returned HTTP 400: " + error_body},
      {"503 with plain text", FakeReply{.status = 503, .body = "busy \xFF"},
       "Square returned HTTP 503: busy \xEF\xBF\xBD"},
      {"401 without a body", FakeReply{.status = 401}, "Square returned HTTP 401: "},
      // A redirect's body is not the search reply: never read as the orders.
      {"307 with a body of orders",
       FakeReply{.status = 307, .body = R"({"orders":[{"id":"x"}]})",
                 .headers = {{"Location", "/elsewhere"}}},
       R"(Square returned HTTP 307: {"orders":[{"id":"x"}]})"},
      {"no orders member", FakeReply::json(200, "{}"), ""},
      {"empty orders", FakeReply::json(200, R"({"orders":[]})"), ""},
      {"two orders", FakeReply::json(200, R"({"orders":[{"id":"a"},{"id":"b"}]})"), "", 2},
  };
  use_settings_credentials();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().script("POST", "/v2/orders/search", c.search);
    // Clearing after scripting is fine: it forgets the recorded requests and leaves the scripted
    // reply in force.
    sandbox().clear();
    if (c.message.empty()) {
      EXPECT_EQ(client().get_square_orders().size(), c.orders);
      EXPECT_EQ(sandbox().requests_to("GET", "/v2/payments").size(), 1u)
          << "the payments are listed also for no orders";
    } else {
      EXPECT_EQ(square_error_of([&] { (void)client().get_square_orders(); }), c.message);
      // A failed search ends the fetch before the payments are asked for.
      EXPECT_TRUE(sandbox().requests_to("GET", "/v2/payments").empty());
    }
  }
}

TEST_F(SquareClientTest, NoReplyFromTheSearchIsUnreachableAlsoForAnUntrustedCertificate) {
  use_settings_credentials();
  sandbox().script("POST", "/v2/orders/search", FakeReply{.drop = true});
  // Only the start is fixed; what follows it describes the connection failure and is not compared
  // here.
  EXPECT_THAT(square_error_of([&] { (void)client().get_square_orders(); }),
              ::testing::StartsWith(std::string(square_message::ORDERS_NO_REPLY)));

  // The dropped reply stays scripted, so this second fetch fails in the same way and gives the
  // kind.
  EXPECT_EQ(square_failure_of([&] { (void)client().get_square_orders(); }),
            SquareFailure::unreachable);

  // A second fake server that speaks TLS with a certificate the client does not trust. Only the
  // sandbox host changes, so the credentials stay usable and the handshake is what fails.
  FakeSquare tls{{.tls = true}};
  config::Settings untrusted = settings();
  untrusted.square_sandbox_base_url = tls.base_url();
  configure(untrusted);
  const std::string message = square_error_of([&] { (void)client().get_square_orders(); });
  EXPECT_THAT(message, ::testing::StartsWith(std::string(square_message::ORDERS_NO_REPLY)));
  EXPECT_THAT(message, ::testing::HasSubstr("certificate"));
}

TEST_F(SquareClientTest, APaymentsFailureLeavesTheReceiptNumbersNull) {
  // One failure with a reply and one without, since both must end the same way for the orders.
  const FakeReply failures[] = {FakeReply::fixture(401, "error-unauthorized.json"),
                                FakeReply{.drop = true}};
  use_settings_credentials();
  for (const FakeReply& failure : failures) {
    SCOPED_TRACE(failure.status);
    sandbox().script("GET", "/v2/payments", failure);
    // get_square_orders() absorbs the payments failure: all four orders of the fixture still come
    // back, merely without receipt numbers.
    const auto orders = client().get_square_orders();
    ASSERT_EQ(orders.size(), 4u);
    for (const SquareOrder& order : orders) EXPECT_EQ(receipt_of(order), nullptr);
  }
  // The last failure of the loop, the dropped connection, is still scripted. Called directly, the
  // receipt map reports the error that get_square_orders() absorbs.
  EXPECT_THAT(square_error_of([&] { (void)client().get_square_receipt_map("tok", "L1", "sandbox"); }),
              ::testing::StartsWith(std::string(square_message::PAYMENTS_NO_REPLY)));
  sandbox().script("GET", "/v2/payments", FakeReply::json(403, R"({"errors":[]})"));
  EXPECT_EQ(square_error_of([&] { (void)client().get_square_receipt_map("tok", "L1", "sandbox"); }),
            R"(Square payments returned HTTP 403: {"errors":[]})");
}

// One order that cannot be read is left out, the rest shown; a reply never
// gives more orders than were asked for, whatever it holds.
TEST_F(SquareClientTest, UnreadableOrdersAreLeftOutAndNoMoreThanAskedAreRead) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t limit;
    std::vector<std::string> ids;
  };
  // Builds 300 orders, o0 to o299, three times the highest limit the client ever sends.
  std::string many = R"({"orders":[)";
  for (int i = 0; i < 300; ++i) {
    if (i > 0) many += ',';
    many += R"({"id":"o)" + std::to_string(i) + R"("})";
  }
  many += "]}";
  // The limit counts readable orders only. In the last case, with limit 2, the number 1 is
  // skipped, a is taken, 2 is skipped, b is taken and reading stops before c.
  const Case cases[] = {
      {"a number among orders", R"({"orders":[{"id":"a"},1,{"id":"b"}]})", 50, {"a", "b"}},
      {"invalid UTF-8 in one order's text",
       "{\"orders\":[{\"id\":\"a\"},{\"id\":\"b\",\"note\":\"x\xff\"},{\"id\":\"c\"}]}", 50,
       {"a", "c"}},
      {"invalid UTF-8 in a member name", "{\"orders\":[{\"id\":\"a\",\"\xc3\":1},{\"id\":\"b\"}]}",
       50, {"b"}},
      {"more than asked", many, 3, {"o0", "o1", "o2"}},
      {"unreadable ones do not count", R"({"orders":[1,{"id":"a"},2,{"id":"b"},{"id":"c"}]})", 2,
       {"a", "b"}},
  };
  use_settings_credentials();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().script("POST", "/v2/orders/search", FakeReply::json(200, c.body));
    // The scripted body ignores the limit in the request, so the client itself has to stop at it.
    const auto orders = client().get_square_orders(c.limit);
    std::vector<std::string> ids;
    for (const SquareOrder& order : orders) ids.emplace_back(*json_string(json_member(order.json, "id")));
    EXPECT_EQ(ids, c.ids);
  }
}

// Square always answers JSON: anything else is a fault of its own (a 500),
// not a SquareError that the display would show as a Square failure.
TEST_F(SquareClientTest, ASuccessReplyOfTheWrongShapeIsNotASquareError) {
  struct Case {
    const char* path;
    std::string body;
  };
  // Deeper than any Square reply: refused before anything walks it.
  std::string deep = "1";
  // Wraps the number in 64 arrays. In the orders case the outer object, the orders array and the
  // order add three more levels, which makes 67.
  for (int level = 0; level < 64; ++level) deep = "[" + deep + "]";
  // The bodies with '\0' are built as std::string so that the zero byte is kept and sent. The JSON
  // before it is valid, so a reader that stopped at the zero byte would wrongly accept the reply.
  const Case cases[] = {
      {"/v2/orders/search", "<html>"},
      {"/v2/orders/search", "[]"},
      {"/v2/orders/search", R"({"orders":{}})"},
      {"/v2/orders/search", std::string(R"({"orders":[]})") + '\0' + "trailing"},
      {"/v2/orders/search", R"({"orders":[{"id":"A","x":)" + deep + "}]}"},
      {"/v2/payments", "not json"},
      {"/v2/payments", R"({"payments":"x"})"},
      {"/v2/payments", std::string(R"({"payments":[]})") + '\0'},
  };
  use_settings_credentials();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 40));
    // Both scripts are removed first: a bad search reply left over from an earlier case would
    // throw before the payments are read, and the payments cases would pass without testing
    // anything.
    sandbox().unscript("POST", "/v2/orders/search");
    sandbox().unscript("GET", "/v2/payments");
    // The path is a const char*, so it is compared with a std::string; comparing two pointers
    // would not compare the text.
    sandbox().script(c.path == std::string("/v2/payments") ? "GET" : "POST", c.path,
                     FakeReply::json(200, c.body));
    // An error status or a dropped connection on the payments list only costs the receipt numbers,
    // but a 200 reply of the wrong shape there must come through get_square_orders() as an
    // exception.
    EXPECT_THROW((void)client().get_square_orders(), SquareReplyError);
  }
}

}  // namespace
}  // namespace mirevo::test
