// When the Square client refreshes a stored token, what it sends and stores,
// what a failed refresh leaves behind, and that concurrent fetches refresh once.
#include <barrier>
#include <thread>

#include "unit/square_client_fixture.h"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;

// Tests the token refresh that SquareClient makes before it searches orders or hands out
// credentials, against the fixture's fake servers and its clock standing at START. Apart from the
// first test, which asks token_needs_refresh() directly, the tests store a row with a chosen
// expiry, let the client act, then compare the grants sent to /oauth2/token, and mostly also the
// searches that followed and the row as reread. The FIXTURE_ values have to equal the token reply
// in oauth-token-refresh.json, or the tests that compare against them fail.
const TimePoint FIXTURE_EXPIRY =
    std::chrono::sys_days{std::chrono::year{2026} / 5 / 13} + 9h + 15min + 42s;
const std::string FIXTURE_ACCESS = "EAAl3kDq7Nc2-5-pGxT0rA9-WbZqLsE1yHuVtKjB3-2FxnMcPzQ8RdYeUw4Tfo";
const std::string FIXTURE_REFRESH =
    "EQAAl7HsWq2Nk9-Rz4Yt6Vb1Xc3Pm5Lj8Gf0Dd2Ss4Aa6Qq8Ww0Ee2Rr4Tt6Yy";

// The limit itself counts as due: with the clock at 2026-03-14 18:00, an expiry at 2026-03-21
// 18:00:00 is refreshed and one a second later is not. An expiry already past is due too, while a
// null one never is.
TEST_F(SquareClientTest, ATokenIsDueAtOrBeforeSevenDaysAhead) {
  const std::pair<std::optional<TimePoint>, bool> cases[] = {
      {START + 7 * DAY, true}, {START + 7 * DAY + 1s, false}, {START + 7 * DAY - 1us, true},
      {START - 1h, true},      {std::nullopt, false},
  };
  for (const auto& [expiry, due] : cases) {
    SCOPED_TRACE(expiry ? utc_timestamp_text(*expiry) : "null");
    SquareConnection connection;
    connection.token_expires_at = expiry;
    EXPECT_EQ(client().token_needs_refresh(connection), due);
  }
}

// SQLite gives a timestamp back without an offset; it is UTC.
TEST_F(SquareClientTest, AStoredExpiryWithoutOffsetIsComparedAsUtc) {
  // The first text is exactly START plus seven days and the second one second more. Read in a zone
  // hours away from UTC, both would fall on the same side of the limit and one of the two counts
  // would be wrong.
  const std::pair<const char*, std::size_t> cases[] = {{"2026-03-21 18:00:00", 1},
                                                       {"2026-03-21 18:00:01", 0}};
  for (const auto& [stored, refreshes] : cases) {
    SCOPED_TRACE(stored);
    reset_database();
    // reset_database() renews the database and the client, but the fake server lives on through
    // the loop, so its recorded requests must be cleared for the count to belong to this case.
    sandbox().clear();
    store({});
    // Written as raw SQL so that the column holds this very text, not the format the records would
    // give it.
    exec("UPDATE square_connections SET token_expires_at = ?", {stored});
    (void)client().credentials();
    EXPECT_EQ(sandbox().requests_to("POST", "/oauth2/token").size(), refreshes);
  }
}

TEST_F(SquareClientTest, ARefreshSendsTheGrantAndStoresTheNewTokens) {
  config::Settings settings = base_settings();
  settings.square_environment = "sandbox";  // the stored environment counts
  configure(settings);
  // The row says Production, with a capital, while the settings say sandbox: the grant and the
  // search must both reach the production host and the sandbox must see no request. The spaces
  // around the refresh token must be gone from the grant below.
  const SquareConnection before = store({.refresh_token = " EQAA-old ",
                                         .token_expires_at = START + DAY,
                                         .environment = "Production"});
  const auto orders = client().get_square_orders();
  EXPECT_EQ(orders.size(), 4u);

  const auto grants = production().requests_to("POST", "/oauth2/token");
  ASSERT_EQ(grants.size(), 1u);
  // Compared as text, so the order of the keys and the absence of spaces are part of the
  // expectation.
  EXPECT_EQ(grants[0].body,
            R"({"client_id":"app-id","grant_type":"refresh_token","refresh_token":"EQAA-old"})");
  EXPECT_EQ(square_headers(grants[0]),
            (FakeHeaders{{"Content-Type", "application/json"}, {"Square-Version", "2026-07-15"}}));
  const auto search = production().requests_to("POST", "/v2/orders/search").at(0);
  // The fetch that triggered the refresh already has to use the new token, not the EAAA-stored it
  // found in the row.
  EXPECT_EQ(*search.header("Authorization"), "Bearer " + FIXTURE_ACCESS);

  const SquareConnection after = reread(before.id);
  EXPECT_EQ(after.access_token, FIXTURE_ACCESS);
  EXPECT_EQ(after.refresh_token, FIXTURE_REFRESH);
  EXPECT_EQ(after.token_expires_at, FIXTURE_EXPIRY);
  EXPECT_EQ(after.updated_at, START);
  EXPECT_TRUE(sandbox().requests().empty());
}

TEST_F(SquareClientTest, ARefreshReplyWithoutAReadableExpiryStoresNone) {
  // The expiry is missing, unreadable and empty in turn, and each time the tokens must still be
  // stored. The first reply also has spaces around a2, which must be trimmed before storing.
  const char* replies[] = {R"({"access_token":" a2 ","refresh_token":"r2"})",
                           R"({"access_token":"a2","refresh_token":"r2","expires_at":"soon"})",
                           R"({"access_token":"a2","refresh_token":"r2","expires_at":""})"};
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    reset_database();
    sandbox().clear();
    sandbox().script("POST", "/oauth2/token", FakeReply::json(200, reply));
    // An expiry of START is due at once, so the first of the two fetches refreshes. It stores a
    // null expiry, which is never due, so the second fetch sends no grant and the count stays at
    // 1.
    const SquareConnection before = store({.token_expires_at = START});
    (void)client().get_square_orders();
    (void)client().get_square_orders();
    const SquareConnection after = reread(before.id);
    EXPECT_EQ(after.access_token, "a2");
    EXPECT_EQ(after.refresh_token, "r2");
    EXPECT_EQ(after.token_expires_at, std::nullopt);
    EXPECT_EQ(sandbox().requests_to("POST", "/oauth2/token").size(), 1u) << "never due again";
  }
}

TEST_F(SquareClientTest, AFailedRefreshStoresNothingAndSearchesNoOrders) {
  // A case with a message expects a SquareError of that kind, one with an empty message a
  // SquareReplyError. The grants field separates failures found before anything is sent, 0, from
  // those that come out of the exchange, 1.
  struct Case {
    const char* name;
    Stored row;
    std::optional<FakeReply> token_reply;
    const char* application_id;  // as read, trimmed
    std::string message;  // prefix; empty: not a SquareError
    std::size_t grants;
    std::optional<SquareFailure> failure = std::nullopt;  // with the message
  };
  // One day left is inside the seven-day limit, so a refresh is tried although the stored token
  // has not expired yet.
  const Stored due{.token_expires_at = START + DAY};
  // The redirect, the reply with a NUL and the deeply nested one all carry a complete pair of
  // tokens, so accepting any of them would change the row and fail the checks below. Adding '\0'
  // as a character puts a real NUL at the end of the string, which a literal passed as a C string
  // would lose.
  const std::vector<Case> cases = {
      {"no refresh token", Stored{.refresh_token = "  ", .token_expires_at = START},
       std::nullopt, "app-id", std::string(square_message::AUTHORIZATION_EXPIRED), 0,
       SquareFailure::expired},
      {"blank application ID", due, std::nullopt, "",
       std::string(square_message::NO_APPLICATION_ID), 0, SquareFailure::not_configured},
      {"no reply", due, FakeReply{.drop = true}, "app-id",
       std::string(square_message::REFRESH_NO_REPLY), 1, SquareFailure::unreachable},
      {"refused", due,
       FakeReply::square_error(401, "AUTHENTICATION_ERROR", "UNAUTHORIZED", "spent"), "app-id",
       std::string(square_message::REFRESH_REFUSED), 1, SquareFailure::refresh_failed},
      {"redirected", due,
       FakeReply{.status = 302, .body = R"({"access_token":"n","refresh_token":"r"})",
                 .headers = {{"Location", "/x"}}},
       "app-id", std::string(square_message::REFRESH_REFUSED), 1, SquareFailure::refresh_failed},
      {"no new refresh token", due, FakeReply::json(200, R"({"access_token":"new"})"), "app-id",
       std::string(square_message::REFRESH_INCOMPLETE), 1, SquareFailure::incomplete},
      {"blank new access token", due,
       FakeReply::json(200, R"({"access_token":" ","refresh_token":"r2"})"), "app-id",
       std::string(square_message::REFRESH_INCOMPLETE), 1, SquareFailure::incomplete},
      {"not JSON", due, FakeReply::json(200, "<html>"), "app-id", "", 1},
      {"tokens before a NUL", due,
       FakeReply::json(200, std::string(R"({"access_token":"n","refresh_token":"r"})") + '\0'),
       "app-id", "", 1},
      {"nested too deep", due,
       FakeReply::json(200, R"({"access_token":"n","refresh_token":"r","x":)" +
                                std::string(100000, '[') + std::string(100000, ']') + "}"),
       "app-id", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_database();
    sandbox().clear();
    // Removes the reply a previous case scripted, so that a case without a token_reply does not
    // inherit it.
    sandbox().unscript("POST", "/oauth2/token");
    if (c.token_reply) sandbox().script("POST", "/oauth2/token", *c.token_reply);
    config::Settings settings = base_settings();
    settings.square_application_id = c.application_id;
    // configure() replaces the client but keeps the database, so it can follow reset_database(),
    // which has just put the base settings back.
    configure(settings);
    const SquareConnection before = store(c.row);
    if (c.message.empty()) {
      EXPECT_THROW((void)client().get_square_orders(), SquareReplyError);
    } else {
      const RaisedSquareError raised =
          square_error_raised([&] { (void)client().get_square_orders(); });
      // Only the start is compared, because the message may go on with details of the failure.
      EXPECT_THAT(raised.message, ::testing::StartsWith(c.message));
      EXPECT_EQ(raised.kind, c.failure);
    }
    const SquareConnection after = reread(before.id);
    EXPECT_EQ(after.access_token, before.access_token);
    EXPECT_EQ(after.refresh_token, before.refresh_token);
    EXPECT_EQ(after.token_expires_at, before.token_expires_at);
    EXPECT_EQ(after.updated_at, before.updated_at);
    EXPECT_EQ(sandbox().requests_to("POST", "/oauth2/token").size(), c.grants);
    // No search may go out with the old token, even where it has a day left: a failed refresh ends
    // the fetch.
    EXPECT_TRUE(sandbox().requests_to("POST", "/v2/orders/search").empty());
  }
}

// Square's refresh tokens are single-use: a grant that cannot be stored (a
// full disk) is kept and used, its store retried, and the refresh token it
// spent is never sent again.
TEST_F(SquareClientTest, ARefreshThatCannotBeStoredIsKeptAndItsSpentTokenNeverSent) {
  const SquareConnection before =
      store({.refresh_token = "EQAA-old", .token_expires_at = START + DAY});
  // Builds numbered replies: grant(1) gives EAAA-new-1 and EQAA-new-1. The number lets the sent
  // tokens below be matched to the reply they came from.
  const auto grant = [](int n) {
    // Due again at once, so every fetch refreshes the last grant.
    return FakeReply::json(200, R"({"access_token":"EAAA-new-)" + std::to_string(n) +
                                    R"(","refresh_token":"EQAA-new-)" + std::to_string(n) +
                                    R"(","expires_at":")" + utc_timestamp_text(START + 2 * DAY) +
                                    R"("})");
  };
  // Makes each UPDATE of the table fail while reads still work. It has to come after store(),
  // which updates the row itself when it sets the location.
  exec("CREATE TRIGGER no_store BEFORE UPDATE ON square_connections "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

  sandbox().script("POST", "/oauth2/token", grant(1));
  EXPECT_EQ(client().get_square_orders().size(), 4u) << "the granted token serves the fetch";
  // The row still holds EQAA-old here, because the trigger refused the update. The client must
  // therefore send EQAA-new-1 from the grant it kept, not the token it can read from the table.
  sandbox().script("POST", "/oauth2/token", grant(2));
  EXPECT_EQ(client().get_square_orders().size(), 4u);

  exec("DROP TRIGGER no_store");
  sandbox().script("POST", "/oauth2/token", grant(3));
  EXPECT_EQ(client().get_square_orders().size(), 4u);

  std::vector<std::string> sent;
  for (const RecordedRequest& r : sandbox().requests_to("POST", "/oauth2/token")) {
    sent.push_back(nlohmann::json::parse(r.body).at("refresh_token").get<std::string>());
  }
  // Each refresh token appears once, in the order granted. A client that went back to the row
  // would send EQAA-old again on the second fetch.
  EXPECT_EQ(sent, (std::vector<std::string>{"EQAA-old", "EQAA-new-1", "EQAA-new-2"}));
  std::vector<std::string> bearers;
  for (const RecordedRequest& r : sandbox().requests_to("POST", "/v2/orders/search")) {
    bearers.push_back(*r.header("Authorization"));
  }
  EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer EAAA-new-1", "Bearer EAAA-new-2",
                                               "Bearer EAAA-new-3"}));
  // With the trigger gone the third grant reaches the row, so memory and database agree again.
  const SquareConnection after = reread(before.id);
  EXPECT_EQ(after.access_token, "EAAA-new-3");
  EXPECT_EQ(after.refresh_token, "EQAA-new-3");
}

// A connection without a token or a location is found out after the
// refresh, which is stored by then.
TEST_F(SquareClientTest, ADueRefreshIsStoredEvenWhenNoLocationIsChosen) {
  // Both conditions hold at once: the token is due and no location is set. The error must come
  // after the refresh has been committed; if it undid the update, the row would keep a refresh
  // token that is already spent.
  const SquareConnection before = store({.token_expires_at = START, .location_id = std::nullopt});
  EXPECT_EQ(square_error_of([&] { (void)client().get_square_orders(); }),
            square_message::NO_LOCATION);
  EXPECT_EQ(reread(before.id).access_token, FIXTURE_ACCESS);
}

// Square's refresh tokens are single-use: fetches that find the token due at
// the same moment must send the grant once, and all go on with its outcome.
TEST_F(SquareClientTest, FetchesThatFindTheTokenDueTogetherRefreshOnce) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string message;  // empty: every fetch succeeds
    std::optional<SquareFailure> failure;
  };
  // The delay of 400 ms keeps the first grant open long enough for the other fetches to arrive and
  // wait. With an instant refusal, a late thread could find the token still due and send a second
  // grant, which would fail the test for no good reason.
  FakeReply slow_success = FakeReply::fixture(200, "oauth-token-refresh.json");
  slow_success.delay = 400ms;
  FakeReply slow_refusal =
      FakeReply::square_error(400, "INVALID_REQUEST_ERROR", "BAD_REQUEST", "x");
  slow_refusal.delay = 400ms;
  const Case cases[] = {{"success", slow_success, "", std::nullopt},
                        {"refusal", slow_refusal, std::string(square_message::REFRESH_REFUSED),
                         SquareFailure::refresh_failed}};
  constexpr int fetches = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_database();
    sandbox().clear();
    sandbox().script("POST", "/oauth2/token", c.reply);
    store({.token_expires_at = START + DAY});

    std::barrier start{fetches};
    // Sized up front so that each thread writes only its own element, which needs no lock; the
    // elements are read after the join.
    std::vector<RaisedSquareError> outcomes(fetches);
    std::vector<std::thread> threads;
    for (int i = 0; i < fetches; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = square_error_raised([&] { (void)client().get_square_orders(); });
      });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(sandbox().requests_to("POST", "/oauth2/token").size(), 1u);
    // The waiters raise the leader's failure with its kind.
    for (const RaisedSquareError& outcome : outcomes) {
      // A fetch without an error leaves the default text of RaisedSquareError, so success is
      // compared the same way as failure.
      EXPECT_EQ(outcome.message, c.message.empty() ? "<no SquareError>" : c.message);
      EXPECT_EQ(outcome.kind, c.failure);
    }
    const auto searches = sandbox().requests_to("POST", "/v2/orders/search");
    // After a success all four fetches go on to search, the three that waited included; after a
    // refusal none does.
    EXPECT_EQ(searches.size(), c.message.empty() ? std::size_t{fetches} : 0u);
    for (const auto& search : searches) {
      // Those that waited must take up the refreshed token, not the one they had read before
      // waiting.
      EXPECT_EQ(*search.header("Authorization"), "Bearer " + FIXTURE_ACCESS);
    }
  }
}

}  // namespace
}  // namespace mirevo::test
