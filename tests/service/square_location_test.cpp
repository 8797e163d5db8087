// The connection and its location through the running service against the
// fake Square: status, the active locations, choosing one, disconnecting;
// the writing routes on SQLite and, under scripts/with-test-postgres,
// PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "log/log.h"
#include "square_test_support.h"

namespace mirevo::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;
using namespace std::chrono_literals;

// The whole 404 body that both location routes send when no connection is active. Tests compare it
// as text, so spacing and wording count.
constexpr const char* NOT_CONNECTED = R"({"detail":"Square is not connected."})";

// The parts of a stored connection that a case may vary. The defaults give a sandbox connection
// with no expiry and no location, so a test names just the members it is about.
struct Seed {
  std::string access_token = "token-a";
  std::optional<TimePoint> expires_at = std::nullopt;
  std::string environment = "sandbox";
  std::optional<std::string> location_id = std::nullopt;
  std::optional<std::string> location_name = std::nullopt;
};

class SquareLocationTest : public SquareBackendFixture {
 protected:
  // Writes the connection directly to the database instead of going through the OAuth routes, so
  // the fake Square sees no request and a later request count starts from zero. The row is read
  // again at the end because the copy returned by insert predates the location set after it.
  SquareConnection seed(const Seed& seed = {}) {
    auto session = engine().session();
    NewSquareConnection values;
    values.merchant_id = "MERCHANT_A";
    values.access_token = seed.access_token;
    values.refresh_token = "refresh";
    values.token_expires_at = seed.expires_at;
    values.environment = seed.environment;
    const SquareConnection row = connections().insert(session, values);
    // The location is not among the values inserted, so it needs a second call. With neither part
    // given the call is skipped and the row stays as the insert left it.
    if (seed.location_id || seed.location_name) {
      connections().set_location(session, row.id, seed.location_id, seed.location_name);
    }
    session.commit();
    return stored(row.id);
  }
  // Throws when the row is gone, so a test stops there instead of comparing against nothing.
  SquareConnection stored(std::int64_t id) { return row_by_id(id).value(); }
};

// Status and disconnect treat a missing connection as an ordinary state and answer 200, while the
// two location routes answer 404. The empty request lists at the end show that the 404 is decided
// without asking Square.
TEST_P(SquareLocationTest, WithoutAConnection) {
  EXPECT_EQ(s().get("/square/connection").body, R"({"ok":true,"connected":false})");
  const HttpResult locations = s().get("/square/locations");
  EXPECT_EQ(locations.status, 404);
  EXPECT_EQ(locations.body, NOT_CONNECTED);
  const HttpResult location = post("/square/location?location_id=L1");
  EXPECT_EQ(location.status, 404);
  EXPECT_EQ(location.body, NOT_CONNECTED);
  // The second round shows that disconnecting with nothing to disconnect gives the same answer
  // again.
  for (int i = 0; i < 2; ++i) {
    const HttpResult r = post("/square/disconnect");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"connected":false})");
  }
  EXPECT_TRUE(sandbox.requests().empty());
  EXPECT_TRUE(production.requests().empty());
}

// The replies are compared whole, so a token or any other additional member in them would fail the
// test.
TEST_P(SquareLocationTest, TheConnectionWithoutItsTokens) {
  struct Row {
    const char* name;
    Seed seed;
    std::string body;
  };
  // The environment comes back as stored, capitals and empty text included, and an absent location
  // or expiry is null. The expiry carries six fraction digits when there are microseconds, as in
  // 10:00:00.123456, and no fraction at all on a whole second.
  const Row rows[] = {
      {"complete",
       {.expires_at = sys_days{2026y / 8 / 1} + 10h + 123456us,
        .environment = "Production",
        .location_id = "L1",
        .location_name = "Grant Park"},
       R"({"ok":true,"connected":true,"merchant_id":"MERCHANT_A","location_id":"L1",)"
       R"("location_name":"Grant Park","environment":"Production",)"
       R"("token_expires_at":"2026-08-01T10:00:00.123456+00:00"})"},
      {"whole seconds",
       {.expires_at = sys_days{2026y / 8 / 1} + 10h, .environment = ""},
       R"({"ok":true,"connected":true,"merchant_id":"MERCHANT_A","location_id":null,)"
       R"("location_name":null,"environment":"","token_expires_at":"2026-08-01T10:00:00+00:00"})"},
      {"no location, no expiry",
       {},
       R"({"ok":true,"connected":true,"merchant_id":"MERCHANT_A","location_id":null,)"
       R"("location_name":null,"environment":"sandbox","token_expires_at":null})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SquareConnection a = seed(row.seed);
    EXPECT_EQ(s().get("/square/connection").body, row.body);
    EXPECT_EQ(post("/square/disconnect").status, 200);
    EXPECT_EQ(s().get("/square/connection").body, R"({"ok":true,"connected":false})");
    // The next row seeds a merchant of the same name: free it.
    exec("DELETE FROM square_connections WHERE id = ?", {std::to_string(a.id)});
  }
}

// A broken token key: the connection is still shown, with the reason its
// tokens cannot be used (the file named, never the folder), and the reason is
// logged; a healthy key adds nothing to the reply.
TEST_P(SquareLocationTest, ABrokenTokenKeyIsShownAndLogged) {
  // A connection has to exist first: without one the status reply holds only ok and connected, and
  // there would be no place for a token problem.
  seed({.location_id = "L1"});
  log::to_file(data_dir() / "mirevo.log");
  const std::filesystem::path key = data_dir() / "token.key";
  ASSERT_TRUE(std::filesystem::exists(key));
  // The original bytes are kept so that the key can be restored after each row, and the reply
  // given with the healthy key is what the service must return to.
  const std::string good = read_file(key);
  const std::string healthy = s().get("/square/connection").body;
  EXPECT_EQ(healthy.find("token_problem"), std::string::npos);
  // The function spoils the key file on disk, and the reason is a piece of text that the reported
  // problem must contain.
  struct Row {
    const char* name;
    std::function<void()> spoil;
    const char* reason;
  };
  // Each row leaves one thing wrong. The first only widens the mode, the second cuts the key to 10
  // bytes, and the third links to an intact copy, so the link itself is the sole objection. Its
  // reason is the system's text for ELOOP, the error that opening a link with O_NOFOLLOW gives.
  const Row rows[] = {
      {"readable by others",
       [&] { std::filesystem::permissions(key, std::filesystem::perms::group_read,
                                          std::filesystem::perm_options::add); },
       "mode 0600"},
      {"truncated", [&] { write_file(key, good.substr(0, 10)); }, "wrong size"},
      {"a link",
       [&] {
         write_file(data_dir() / "elsewhere.key", good);
         std::filesystem::remove(key);
         std::filesystem::create_symlink(data_dir() / "elsewhere.key", key);
       },
       "Too many levels of symbolic links"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The service keeps running while the file changes, so the next reply can name the problem
    // only if the key is looked at again.
    row.spoil();
    const Json body = Json::parse(s().get("/square/connection").body);
    EXPECT_TRUE(body.at("connected").get<bool>());
    const std::string problem = body.at("token_problem").get<std::string>();
    EXPECT_NE(problem.find("token.key"), std::string::npos) << problem;
    EXPECT_NE(problem.find(row.reason), std::string::npos) << problem;
    EXPECT_EQ(problem.find(data_dir().string()), std::string::npos) << "no folder path: " << problem;
    // The file is removed before it is written. After the link row, writing straight to the path
    // would follow the link and fill elsewhere.key, leaving the link in place.
    std::filesystem::remove(key);
    write_file(key, good);
    // A newly created file may take wider permissions from the umask, which would be a fault of
    // its own as in the first row. Replacing the mode leaves exactly read and write for the owner.
    std::filesystem::permissions(key, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    // Equality with the first reply shows that a problem is not remembered once the key is good
    // again.
    EXPECT_EQ(s().get("/square/connection").body, healthy);
  }
  // Logging to the file ends before the file is read, so nothing is written to it during the
  // checks.
  log::stop_file();
  const std::string logged = read_file(data_dir() / "mirevo.log");
  EXPECT_NE(logged.find("mode 0600"), std::string::npos) << logged;
  EXPECT_NE(logged.find(data_dir().string()), std::string::npos) << "the log names the full path";
}

TEST_P(SquareLocationTest, OnlyActiveLocationsInSquaresOrder) {
  // The blanks and the tab around the stored token must not reach Square: the header checked below
  // is exactly "Bearer token-a".
  seed({.access_token = "  token-a \t"});
  // The fixture lists Grant Park, Midtown and an inactive Old Town Pop-Up.
  const HttpResult r = s().get("/square/locations");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"ok":true,"locations":[{"id":"18YC4JDH91E1H","name":"Grant Park","status":"ACTIVE"},)"
      R"({"id":"3Z4V4WHQK64X9","name":"Midtown","status":"ACTIVE"}]})");
  const auto calls = sandbox.requests_to("GET", "/v2/locations");
  // Stops the test here if the count is wrong, since the next lines index the first request.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*calls[0].header("Authorization"), "Bearer token-a");
  EXPECT_EQ(*calls[0].header("Square-Version"), "2026-07-15");
  EXPECT_EQ(*calls[0].header("Content-Type"), "application/json");

  struct Row {
    const char* reply;
    const char* body;
  };
  // A missing list and a null one both count as empty. The status must be exactly "ACTIVE", so
  // "active" is dropped, while an entry with that status but no id or name is kept and shows
  // nulls.
  const Row rows[] = {
      {"{}", R"({"ok":true,"locations":[]})"},
      {R"({"locations":null})", R"({"ok":true,"locations":[]})"},
      {R"({"locations":[{"status":"ACTIVE"},{"id":"x","status":"INACTIVE"},{"id":"y","status":"active"}]})",
       R"({"ok":true,"locations":[{"id":null,"name":null,"status":"ACTIVE"}]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    sandbox.script("GET", "/v2/locations", FakeReply::json(200, row.reply));
    EXPECT_EQ(s().get("/square/locations").body, row.body);
  }
}

// Each failure with an expired token that is never refreshed here, and the
// stored location left alone.
TEST_P(SquareLocationTest, SquareFailuresOfBothCalls) {
  const SquareConnection a = seed({.expires_at = system_clock::now() - 24h,
                                   .location_id = "L1",
                                   .location_name = "Grant Park"});
  const std::string expired =
      R"({"errors":[{"category":"AUTHENTICATION_ERROR","code":"ACCESS_TOKEN_EXPIRED","detail":"x"}]})";
  // Builds the expected body through the JSON library so that the quotes inside Square's own error
  // text are escaped, as they must be when one JSON text is carried inside another.
  const auto detail = [](const std::string& text) { return Json{{"detail", text}}.dump(); };
  struct Row {
    const char* name;
    const char* path;  // what is scripted
    FakeReply reply;
    std::string target;  // what is called
    long status;
    std::string body;
    // Set where the message ends in a description of the transport failure, whose wording the test
    // does not fix.
    bool prefix_only;
  };
  const std::string list = "/square/locations";
  const std::string pick = "/square/location?location_id=L2";
  const std::string load = "Could not load Square locations: ";
  const std::string verify = "Could not verify Square location: ";
  // Deeper than the reader takes; copied, such a member would overflow the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A location that would be accepted by itself, so the replies built around it fail only for the
  // NUL or the nesting.
  const std::string active_l2 = R"({"id":"L2","name":"Two","status":"ACTIVE"})";
  // The status tells whose fault it is. No answer or an error status from Square gives 502, with
  // Square's body passed on unchanged; a readable reply whose location is missing or not exactly
  // "ACTIVE" gives 400; a 200 reply that is not JSON or has the wrong shape gives 500. The last
  // row sits just past the depth limit: the outer object, the location object and 63 arrays make
  // 65 levels. The NUL is added as a one-character string because a C string literal would end at
  // it.
  const Row rows[] = {
      {"list unanswered", "/v2/locations", FakeReply{.drop = true}, list, 502,
       R"({"detail":"Could not load Square locations: )", true},
      {"list refused", "/v2/locations", FakeReply::json(401, expired), list, 502,
       detail(load + expired), false},
      {"list a list", "/v2/locations", FakeReply::json(200, "[]"), list, 500,
       "Internal Server Error", false},
      {"locations a text", "/v2/locations", FakeReply::json(200, R"({"locations":"x"})"), list, 500,
       "Internal Server Error", false},
      {"list before a NUL", "/v2/locations",
       FakeReply::json(200, R"({"locations":[)" + active_l2 + "]}" + std::string(1, '\0')), list,
       500, "Internal Server Error", false},
      {"list nested too deep", "/v2/locations",
       FakeReply::json(200, R"({"locations":[)" + active_l2 + R"(],"x":)" + deep + "}"), list, 500,
       "Internal Server Error", false},
      {"location unanswered", "/v2/locations/L2", FakeReply{.drop = true}, pick, 502,
       R"({"detail":"Could not verify Square location: )", true},
      {"location refused", "/v2/locations/L2", FakeReply::json(401, expired), pick, 502,
       detail(verify + expired), false},
      {"location unknown", "/v2/locations/L2", FakeReply::json(404, "not found"), pick, 502,
       detail(verify + "not found"), false},
      {"location inactive", "/v2/locations/L2",
       FakeReply::json(200, R"({"location":{"id":"L2","name":"Two","status":"INACTIVE"}})"), pick,
       400, R"({"detail":"Square location is not active."})", false},
      {"status in lower case", "/v2/locations/L2",
       FakeReply::json(200, R"({"location":{"id":"L2","status":"active"}})"), pick, 400,
       R"({"detail":"Square location is not active."})", false},
      {"no location", "/v2/locations/L2", FakeReply::json(200, "{}"), pick, 400,
       R"({"detail":"Square location is not active."})", false},
      {"location a list", "/v2/locations/L2", FakeReply::json(200, R"({"location":[]})"), pick, 500,
       "Internal Server Error", false},
      {"reply not JSON", "/v2/locations/L2", FakeReply::json(200, "<html>"), pick, 500,
       "Internal Server Error", false},
      {"location before a NUL", "/v2/locations/L2",
       FakeReply::json(200, R"({"location":)" + active_l2 + "}" + std::string(1, '\0') + "x"),
       pick, 500, "Internal Server Error", false},
      {"location nested too deep", "/v2/locations/L2",
       FakeReply::json(200, R"({"location":{"status":"ACTIVE","x":)" + deep + "}}"), pick, 500,
       "Internal Server Error", false},
      {"location 65 levels deep", "/v2/locations/L2",
       FakeReply::json(200, R"({"location":{"status":"ACTIVE","x":)" + std::string(63, '[') +
                                std::string(63, ']') + "}}"),
       pick, 500, "Internal Server Error", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sandbox.script("GET", row.path, row.reply);
    // The list is read with GET and a location is chosen with POST, so the target also decides the
    // method.
    const HttpResult r = row.target == list ? s().get(row.target) : post(row.target);
    EXPECT_EQ(r.status, row.status);
    if (row.prefix_only) {
      // After the prefix the body still has to close with a quote and a brace. More than those two
      // characters means that a description really follows.
      EXPECT_TRUE(r.body.starts_with(row.body) && r.body.size() > row.body.size() + 2) << r.body;
    } else {
      EXPECT_EQ(r.body, row.body);
    }
    // Takes the scripted failure away again so that it cannot answer for a later row.
    sandbox.unscript("GET", row.path);
    const SquareConnection after = stored(a.id);
    EXPECT_EQ(after.location_id, "L1");
    EXPECT_EQ(after.location_name, "Grant Park");
    // An unchanged timestamp shows that the row was not written at all, not even with the same
    // values.
    EXPECT_EQ(after.updated_at, a.updated_at);
  }
  EXPECT_TRUE(sandbox.requests_to("POST", "/oauth2/token").empty());
}

// The row starts with another location so that replacing both the id and the name shows.
TEST_P(SquareLocationTest, AChosenLocationIsStoredAsAskedForWithSquaresName) {
  const SquareConnection a = seed({.location_id = "OLD", .location_name = "Old"});
  // Blanks, a slash, a question mark and dots stay inside one path segment.
  const std::string id = " a/b?c d..";
  // The slash, the question mark and both dots are percent-encoded. Sent bare, the slash would
  // open a new path segment and the question mark would begin the query.
  const std::string segment = "%20a%2Fb%3Fc%20d%2E%2E";
  sandbox.script(
      "GET", "/v2/locations/" + segment,
      FakeReply::json(200, R"({"location":{"id":"OTHER","name":"Grant Park","status":"ACTIVE"}})"));
  const TimePoint before = system_clock::now();
  // The incoming query spells one blank as %20 and the other as a plus. Both decode to a blank,
  // and both go out to Square as %20.
  const HttpResult r = post("/square/location?location_id=%20a%2Fb%3Fc+d..");
  const TimePoint after = system_clock::now();
  EXPECT_EQ(r.status, 200);
  // Square's reply names the location "OTHER", yet the id asked for is the one returned and
  // stored. Only the name is taken from Square.
  EXPECT_EQ(r.body, R"({"ok":true,"location_id":" a/b?c d..","location_name":"Grant Park"})");
  ASSERT_EQ(sandbox.requests().size(), 1u);
  EXPECT_EQ(sandbox.requests()[0].path, "/v2/locations/" + segment);
  EXPECT_EQ(sandbox.requests()[0].query, "");

  const SquareConnection chosen = stored(a.id);
  EXPECT_EQ(chosen.location_id, id);
  EXPECT_EQ(chosen.location_name, "Grant Park");
  // The lower bound is cut to microseconds because the clock may be finer than the stored time: a
  // start at .1234567 could be stored as .123456 and seem too early. The upper bound needs no such
  // care, as cutting never moves a time forward.
  EXPECT_GE(chosen.updated_at, floor<microseconds>(before));
  EXPECT_LE(chosen.updated_at, after);
  EXPECT_TRUE(chosen.is_active);
  EXPECT_EQ(Json::parse(s().get("/square/connection").body)["location_id"], id);

  // Square sending no name stores none.
  sandbox.script("GET", "/v2/locations/L2",
                 FakeReply::json(200, R"({"location":{"status":"ACTIVE"}})"));
  EXPECT_EQ(post("/square/location?location_id=L2").body,
            R"({"ok":true,"location_id":"L2","location_name":null})");
  // The earlier name, Grant Park, is cleared and does not stay behind beside the new id.
  EXPECT_EQ(stored(a.id).location_name, std::nullopt);
}

// A parameter that is absent, empty or under another name is refused with 422 before Square is
// asked. A connection is seeded so that the 404 for having none cannot get in the way.
TEST_P(SquareLocationTest, ALocationIdIsRequired) {
  seed();
  for (const char* target :
       {"/square/location", "/square/location?location_id=", "/square/location?other=L1"}) {
    SCOPED_TRACE(target);
    const HttpResult r = post(target);
    EXPECT_EQ(r.status, 422);
    EXPECT_NE(r.body.find(R"("loc":["query","location_id"])"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(sandbox.requests().empty());
}

// Any spelling of "production" in capitals or small letters selects the production address. The
// other values tried, the empty text and an unknown word among them, fall to the sandbox.
TEST_P(SquareLocationTest, TheStoredEnvironmentPicksTheBaseUrlOfBothCalls) {
  const SquareConnection a = seed();
  struct Row {
    const char* environment;
    bool production;
  };
  const Row rows[] = {{"production", true}, {"PRODUCTION", true}, {"Production", true},
                      {"sandbox", false},   {"", false},          {"staging", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.environment);
    // The row is changed beneath the running service, so the address has to be chosen from the
    // stored value on each request and not fixed at the start.
    exec("UPDATE square_connections SET environment = ? WHERE id = ?",
         {row.environment, std::to_string(a.id)});
    FakeSquare& used = row.production ? production : sandbox;
    FakeSquare& unused = row.production ? sandbox : production;
    // Both fakes are emptied so that the counts below belong to this row alone: one request for
    // the list and one for the chosen location.
    used.clear();
    unused.clear();
    EXPECT_EQ(s().get("/square/locations").status, 200);
    EXPECT_EQ(post("/square/location?location_id=18YC4JDH91E1H").status, 200);
    EXPECT_EQ(used.requests().size(), 2u);
    EXPECT_TRUE(unused.requests().empty());
  }
}

TEST_P(SquareLocationTest, DisconnectingKeepsTheRecordAndIsIdempotent) {
  const SquareConnection a = seed({.location_id = "L1", .location_name = "Grant Park"});
  EXPECT_EQ(post("/square/disconnect").body, R"({"ok":true,"connected":false})");
  const SquareConnection first = stored(a.id);
  EXPECT_FALSE(first.is_active);
  // The first disconnect writes the row and moves its timestamp. Tokens and location stay in the
  // inactive record.
  EXPECT_GT(first.updated_at, a.updated_at);
  EXPECT_EQ(first.access_token, "token-a");
  EXPECT_EQ(first.location_id, "L1");

  EXPECT_EQ(post("/square/disconnect").body, R"({"ok":true,"connected":false})");
  // The second disconnect finds nothing active and leaves the timestamp where the first one put
  // it.
  EXPECT_EQ(stored(a.id).updated_at, first.updated_at);
  EXPECT_EQ(s().get("/square/connection").body, R"({"ok":true,"connected":false})");
  // An inactive record counts as no connection, although its token is still stored.
  EXPECT_EQ(s().get("/square/locations").status, 404);
  EXPECT_TRUE(sandbox.requests().empty());
}

// Runs each test above once for each backend in the list, with the backend's name in the test
// name. Without this line none of them would run.
INSTANTIATE_TEST_SUITE_P(Backends, SquareLocationTest, SQUARE_BACKENDS, backend_name);

}  // namespace
}  // namespace mirevo::test
