// The kitchen display API through the running service, with a fake Square:
// the listing and its failures, the kitchen's changes and their rules, the
// reply shapes, and that no token ever leaves the protected column.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "routes/kds_orders.h"
#include "square/client.h"
#include "support/fake_square.h"
#include "support/scoped_env.h"
#include "support/service_fixture.h"
#include "support/test_settings.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// OrderedJson keeps members in the order they were written, so comparing this list checks the
// order of a reply's members as well as their names. Plain nlohmann::json sorts its members, and
// the order would be lost.
std::vector<std::string> keys(const OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Two young orders, newest first, the first with two line items.
std::string young_orders() {
  // Times count back from the current clock, so the orders are two and nine minutes old whenever
  // the test runs.
  const auto ago = [](std::chrono::minutes m) { return utc_timestamp_text(system_now() - m); };
  OrderedJson orders = OrderedJson::array();
  // In nested braces a list of pairs that begin with a string becomes an object, and a list of
  // such objects becomes an array. So line_items is an array of two objects.
  orders.push_back(
      {{"id", "new1"},
       {"state", "OPEN"},
       {"created_at", ago(2min)},
       {"line_items", {{{"uid", "soup"}, {"name", "Soup"}}, {{"uid", "tea"}, {"name", "Tea"}}}}});
  // The older order comes second and has no line_items at all, so the listing has to reorder the
  // two and cope with a ticket without items.
  orders.push_back({{"id", "old1"}, {"state", "OPEN"}, {"created_at", ago(9min)}});
  return OrderedJson{{"orders", orders}}.dump();
}

// Each test gets its own fake and its own running service. The service starts without credentials,
// so a test that needs Square first calls use_settings_credentials or store_connection.
class KdsApiTest : public ::testing::Test {
 protected:
  KdsApiTest() {
    service = std::make_unique<RunningService>(ServiceOptions{.settings = fake_square_settings(fake)});
  }

  // Restarts the service with a token and a location in its settings. Without a connection of
  // either kind the listing answers "not connected" and the replies scripted on the fake would not
  // be used.
  void use_settings_credentials() {
    service->restart(with_configured_credentials(fake_square_settings(fake)));
  }
  [[nodiscard]] HttpResult get(const std::string& target) const { return service->get(target); }
  // Sends the body exactly as given, so a test can post a wrong type, a missing member or an array
  // where an object belongs.
  [[nodiscard]] HttpResult post(const std::string& path, const std::string& body) const {
    return service->call({.method = "POST",
                          .target = path,
                          .headers = {"Content-Type: application/json"},
                          .body = body,
                          .send_body = true});
  }
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. After a wrong
  // status the body is still parsed, and one that is not JSON throws, which also ends the test.
  [[nodiscard]] OrderedJson listing(const std::string& query = "") const {
    const HttpResult r = get("/kds/orders" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return OrderedJson::parse(r.body);
  }
  // The path only; the file need not exist. Several tests use its absence to show that a request
  // saved nothing.
  [[nodiscard]] fs::path state_file() const {
    return service->data_dir() / "kds_square_state.json";
  }

  // Puts a connected account straight into the running service's database, without going through
  // the OAuth routes. The row and its location are committed together, and a location of nullopt
  // leaves an account that has not chosen one. The client is looked up at each call because tests
  // restart the service.
  void store_connection(NewSquareConnection values, std::optional<std::string> location) {
    SquareClient& client = *service->service().context().square_client;
    db::Session session = client.engine().session();
    const SquareConnection row = client.connections().insert(session, values);
    client.connections().set_location(session, row.id, location, std::nullopt);
    session.commit();
  }

  // Declared before the service because members are built in this order and destroyed in reverse:
  // the settings need the fake's address, and the fake must still be there while the service shuts
  // down.
  FakeSquare fake;
  std::unique_ptr<RunningService> service;
};

TEST_F(KdsApiTest, WithoutSquareTheListingSaysNotConnected) {
  struct Case {
    const char* name;
    bool connection_without_location;
    std::string_view message;
  };
  // The order of the rows matters. Both run against the same service, and the connection stored
  // for the second row stays, so the row without a connection has to come first.
  const Case cases[] = {
      {"no connection, no settings", false, square_message::NOT_CONNECTED_NO_TOKEN},
      {"a connection without a location", true, square_message::NO_LOCATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.connection_without_location) {
      store_connection({.merchant_id = "M1", .access_token = "EAAA", .refresh_token = "EQAA"},
                       std::nullopt);
    }
    // listing() expects a 200, so a missing connection is an ordinary reply that a display can
    // show, not an HTTP error.
    const OrderedJson reply = listing();
    // The connected and message members appear only in this reply. A listing that reached Square
    // has neither, as AListedTicketBumpedShowsAtTheNextPoll checks.
    EXPECT_EQ(keys(reply),
              (std::vector<std::string>{"ok", "connected", "fetched_at", "active_count",
                                        "completed_count", "orders", "message"}));
    EXPECT_EQ(reply["connected"], false);
    EXPECT_EQ(reply["active_count"], 0);
    EXPECT_EQ(reply["completed_count"], 0);
    EXPECT_EQ(reply["orders"], OrderedJson::array());
    EXPECT_EQ(reply["message"], c.message);
  }
}

TEST_F(KdsApiTest, OtherSquareFailuresAnswer502AndBadRepliesA500) {
  use_settings_credentials();
  // The detail carries Square's body word for word behind the status. Building the expected text
  // with dump() escapes the inner quotes just as the reply does.
  fake.script("POST", "/v2/orders/search",
              FakeReply::square_error(401, "AUTHENTICATION_ERROR", "UNAUTHORIZED", "expired"));
  HttpResult r = get("/kds/orders");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, OrderedJson({{"detail",
                                  "Square: Square returned HTTP 401: "
                                  R"({"errors":[{"category":"AUTHENTICATION_ERROR",)"
                                  R"("code":"UNAUTHORIZED","detail":"expired"}]})"}})
                        .dump());

  // What Square's error says decides nothing: only the failure's kind does.
  fake.script("POST", "/v2/orders/search",
              FakeReply::json(503, R"({"note":"Square is not connected; no location has been selected"})"));
  r = get("/kds/orders");
  // If the route told failures apart by their text, this one would come back as the 200 "not
  // connected" reply instead of a 502.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, OrderedJson({{"detail", "Square: Square returned HTTP 503: "
                                            R"({"note":"Square is not connected; )"
                                            R"(no location has been selected"})"}})
                        .dump());

  // A 200 whose body is not JSON is not an error reported by Square, so it gets no 502. The client
  // sees only the plain text of a general 500, with no detail of what failed to parse.
  fake.script("POST", "/v2/orders/search", FakeReply::json(200, "<html>"));
  r = get("/kds/orders");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
}

TEST_F(KdsApiTest, AListedTicketBumpedShowsAtTheNextPoll) {
  use_settings_credentials();
  // Scripted once, this reply answers all three searches of the test. Any difference between the
  // listings therefore comes from the kitchen's own state, not from Square.
  fake.script("POST", "/v2/orders/search", FakeReply::json(200, young_orders()));
  OrderedJson reply = listing("?first=2");
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"ok", "fetched_at", "active_count",
                                                   "completed_count", "orders"}));
  // ASSERT, because the lines below index the array, and indexing past the end of a json array
  // that is not const fills it up with nulls instead of failing.
  ASSERT_EQ(reply["orders"].size(), 2u);
  EXPECT_EQ(reply["orders"][0]["id"], "square:old1") << "oldest first";
  EXPECT_EQ(reply["active_count"], 2);
  // Oldest first puts new1, the two minute old order with the soup and the tea, at index 1. The id
  // already has its "square:" prefix, which is the form the change routes expect.
  const std::string id = reply["orders"][1]["id"];

  // Only the tea is marked before the whole ticket is completed. The next listing must then show
  // the ticket completed, the tea completed and the soup still active, because completing a ticket
  // does not mark its items.
  EXPECT_EQ(post("/kds/item-status",
                 R"({"order_id":")" + id + R"(","item_id":"tea","status":"completed"})")
                .status,
            200);
  EXPECT_EQ(post("/kds/complete", R"({"order_id":")" + id + R"("})").status, 200);
  reply = listing();
  EXPECT_EQ(reply["orders"][1]["kds_status"], "completed");
  EXPECT_EQ(reply["orders"][1]["items"][0]["kds_status"], "active");
  EXPECT_EQ(reply["orders"][1]["items"][1]["kds_status"], "completed");
  EXPECT_EQ(reply["active_count"], 1);
  EXPECT_EQ(reply["completed_count"], 1);
  // Only old1 is left. The completed ticket is filtered out of the orders, whereas the listing
  // above had both and counted them as one active and one completed.
  EXPECT_EQ(listing("?include_completed=false")["orders"].size(), 1u);

  const auto searches = fake.requests_to("POST", "/v2/orders/search");
  // The first listing asked for first=2, and that number went to Square as the search limit. The
  // second named none and got the default of 50.
  EXPECT_NE(searches.at(0).body.find(R"("limit":2)"), std::string::npos);
  EXPECT_NE(searches.at(1).body.find(R"("limit":50)"), std::string::npos);
}

TEST_F(KdsApiTest, TheQueryIsValidatedBeforeSquareIsAsked) {
  use_settings_credentials();
  // The rows stand on both sides of each bound: first takes 1 to 100 and max_age_hours 1 to 168,
  // which is seven days. Text that is not a number or not a boolean is refused too, and so is 2 as
  // a boolean.
  const std::pair<const char*, int> cases[] = {
      {"?first=0", 422},           {"?first=101", 422},         {"?first=100", 200},
      {"?first=1", 200},           {"?first=x", 422},           {"?max_age_hours=0", 422},
      {"?max_age_hours=169", 422}, {"?max_age_hours=168", 200}, {"?include_completed=maybe", 422},
      {"?pos_only=true", 200},     {"?pos_only=2", 422},
  };
  for (const auto& [query, status] : cases) {
    SCOPED_TRACE(query);
    // Forgets the requests of the earlier rows, so the count below is this row's alone: one search
    // for an accepted query, none for a refused one.
    fake.clear();
    const HttpResult r = get(std::string("/kds/orders") + query);
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(fake.requests_to("POST", "/v2/orders/search").size(), status == 200 ? 1u : 0u);
  }
}

TEST_F(KdsApiTest, BodiesAreValidatedByCodePointsWithoutTrimming) {
  // The prefix has 7 characters, and 193 more make exactly 200, the longest id accepted. Rows that
  // append one x reach 201 and get a 422.
  const std::string id200 = "square:" + std::string(193, 'x');
  std::string accents;  // 200 code points, 400 bytes
  // Each round adds one code point that takes two bytes in UTF-8. With the prefix the id has 200
  // code points but well over 200 bytes, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 193; ++i) accents += "\xC3\xA9";
  struct Case {
    const char* path;
    std::string body;
    int status;
  };
  // Two checks run in a fixed order. The body's shape comes first and answers 422, then the
  // "square:" prefix, which answers 400. So "nope:1" with an empty item_id gives 422, and with a
  // filled one 400. An unknown member is ignored. The prefix must match exactly, so a leading
  // space or capitals fail, while "square:" with nothing behind it passes. No row needs the order
  // to exist.
  const std::vector<Case> cases = {
      {"/kds/complete", R"({"order_id":")" + id200 + R"("})", 200},
      {"/kds/complete", R"({"order_id":")" + id200 + R"(x"})", 422},
      {"/kds/complete", R"({"order_id":"square:)" + accents + R"("})", 200},
      {"/kds/complete", R"({"order_id":""})", 422},
      {"/kds/complete", R"({"order_id":"nope:1","extra":1})", 400},
      {"/kds/complete", R"({"order_id":"square:"})", 200},
      {"/kds/complete", R"({"order_id":" square:1"})", 400},
      {"/kds/complete", R"({"order_id":"SQUARE:1"})", 400},
      {"/kds/complete", R"({"order_id":7})", 422},
      {"/kds/recall", R"({"order_id":")" + id200 + R"(x"})", 422},
      {"/kds/status", R"({"order_id":"square:1","status":"Completed"})", 422},
      {"/kds/status", R"({"order_id":"square:1"})", 422},
      {"/kds/item-status",
       R"({"order_id":"square:1","item_id":")" + std::string(201, 'i') + R"(","status":"active"})",
       422},
      {"/kds/item-status", R"({"order_id":"square:1","item_id":"","status":"active"})", 422},
      {"/kds/item-status", R"({"order_id":"nope:1","item_id":"","status":"active"})", 422},
      {"/kds/item-status", R"({"order_id":"nope:1","item_id":"i","status":"active"})", 400},
      {"/kds/void-ack", R"({"order_id":"square:1"})", 200},
      {"/kds/void-ack", R"({})", 422},
      {"/kds/void-ack", R"({"order_id":""})", 422},
      {"/kds/void-ack", R"({"order_id":null})", 422},
      {"/kds/void-ack", R"({"order_id":")" + id200 + R"(x"})", 422},
      {"/kds/void-ack", R"([])", 422},
      {"/kds/void-ack", R"({"order_id":"local:1"})", 400},
  };
  for (const Case& c : cases) {
    // The body is cut to 60 characters because the rows that test lengths hold ids of 200
    // characters and more.
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 60));
    const HttpResult r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Each 400 in the table has this one text. The 422 replies are checked by status only.
    if (c.status == 400) EXPECT_EQ(r.body, R"({"detail":"This KDS accepts Square orders only."})");
  }
}

TEST_F(KdsApiTest, TheSquareOnlyRuleWritesNothingAndRecallAndStatusTakeAnyId) {
  EXPECT_EQ(post("/kds/complete", R"({"order_id":"local:1"})").status, 400);
  EXPECT_EQ(post("/kds/item-status", R"({"order_id":"local:1","item_id":"i","status":"completed"})")
                .status,
            400);
  // Nothing has created the state file yet, so its absence shows that both refused changes stopped
  // before anything was saved.
  EXPECT_FALSE(fs::exists(state_file()));

  // Unlike complete and item-status, these two routes do not check the prefix. Recalling a ticket
  // that has no entry still writes one, with the status active.
  EXPECT_EQ(post("/kds/recall", R"({"order_id":"local:1"})").status, 200);
  EXPECT_EQ(post("/kds/status", R"({"order_id":"local:2","status":"completed"})").status, 200);
  // Reads what was really saved. Entries are keyed by the whole order id, prefix included.
  const auto document = nlohmann::json::parse(read_file(state_file()));
  EXPECT_EQ(document["orders"]["local:1"]["status"], "active");
  EXPECT_EQ(document["orders"]["local:2"]["status"], "completed");
}

TEST_F(KdsApiTest, ChangesAnswerWithTheirRecordInOrder) {
  // Posts a change that has to succeed and returns the reply with its members in the order sent,
  // which the comparisons with keys() below depend on.
  const auto reply = [&](const char* path, const std::string& body) {
    const HttpResult r = post(path, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return OrderedJson::parse(r.body);
  };
  // The five members of a ticket's saved record, in order. Replies about a whole ticket end with
  // them; the reply about a single item does not.
  const std::vector<std::string> record{"status", "updated_at", "item_statuses",
                                        "pickup_ready_sent", "pickup_ready_sent_at"};
  // Takes the leading members by value and appends the record's five. For example, with({"ok",
  // "order_id"}) gives seven names, the two given and then status to pickup_ready_sent_at.
  const auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), record.begin(), record.end());
    return head;
  };

  const OrderedJson item =
      reply("/kds/item-status", R"({"order_id":"square:1","item_id":"i","status":"active"})");
  EXPECT_EQ(keys(item),
            (std::vector<std::string>{"ok", "order_id", "item_id", "status", "updated_at"}));
  EXPECT_EQ(item["status"], "active") << "an item never marked";
  (void)reply("/kds/item-status", R"({"order_id":"square:1","item_id":"i","status":"completed"})");

  // ready_notification stands between the order id and the record, and only complete adds it. For
  // a Square order no message is attempted, and the reason says so.
  const OrderedJson done = reply("/kds/complete", R"({"order_id":"square:1"})");
  EXPECT_EQ(keys(done), with({"ok", "order_id", "ready_notification"}));
  EXPECT_EQ(done["ready_notification"].dump(),
            R"({"attempted":false,"sent":false,"reason":"square_order"})");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["item_statuses"]["i"]["status"], "completed") << "completing keeps the items";
  EXPECT_EQ(done["pickup_ready_sent"], false);
  EXPECT_EQ(done["pickup_ready_sent_at"], nullptr);

  // Setting a ticket active and recalling it both reopen it, but only the recall clears the item
  // marks. The item completed above must therefore still be there here and be gone after the
  // recall below.
  const OrderedJson reopened = reply("/kds/status", R"({"order_id":"square:1","status":"active"})");
  EXPECT_EQ(keys(reopened), with({"ok", "order_id"}));
  EXPECT_EQ(reopened["item_statuses"].size(), 1u) << "setting active keeps the items";

  const OrderedJson recalled = reply("/kds/recall", R"({"order_id":"square:1"})");
  EXPECT_EQ(keys(recalled), with({"ok", "order_id"}));
  EXPECT_EQ(recalled["status"], "active");
  // Cleared item marks are an empty object, not null and not a missing member, so a display can
  // always read them the same way.
  EXPECT_EQ(recalled["item_statuses"], OrderedJson::object());
}

TEST_F(KdsApiTest, HealthNamesTheStateFileAndTouchesNothing) {
  const HttpResult r = get("/kds/health");
  ASSERT_EQ(r.status, 200);
  const OrderedJson reply = OrderedJson::parse(r.body);
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"ok", "source", "state_file", "time", "record"}));
  EXPECT_EQ(reply["record"].dump(), R"({"ok":true,"pending":0,"dropped":0})");
  EXPECT_EQ(reply["source"], "square");
  // Compared as paths, not as text, so that a different style of separator does not count as a
  // difference.
  EXPECT_EQ(fs::path(reply["state_file"].get<std::string>()), state_file());
  EXPECT_TRUE(reply["time"].get<std::string>().ends_with("+00:00"));
  EXPECT_FALSE(fs::exists(state_file()));
  // No request at all has reached the fake, which covers the start of the service as well as the
  // health check.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(KdsApiTest, TheRoutesRunOffTheIoThreadsAndAreDescribed) {
  std::vector<std::string> seen;
  // Walks the service's own route table in the order of registration. The long list below
  // therefore checks the order too, and a new /kds/ route has to be added there at its place.
  for (const http::Route& route : service->service().app().routes()) {
    if (!route.path.starts_with("/kds/")) continue;
    SCOPED_TRACE(route.path);
    seen.push_back(route.methods.at(0) + " " + route.path + " " + route.operation_id);
    // Only what may wait on Square shares the workers with it.
    const bool waits_on_square = route.path == "/kds/orders" || route.path == "/kds/pickup";
    EXPECT_EQ(route.placement.runs(),
              waits_on_square ? http::Runs::remote_worker : http::Runs::local_worker);
    EXPECT_EQ(route.tag, KDS_TAG);
    EXPECT_FALSE(route.summary.empty());
    // A body schema is missing exactly when the route is a GET, so each POST and PUT has to
    // describe the body it takes.
    EXPECT_EQ(route.body_schema.is_null(), route.methods.at(0) == "GET");
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "GET /kds/health kds_health", "GET /kds/orders kds_orders",
                "POST /kds/complete kds_complete", "POST /kds/recall kds_recall",
                "POST /kds/status kds_set_status", "POST /kds/handoff kds_handoff",
                "POST /kds/item-status kds_set_item_status",
                "POST /kds/void-ack kds_void_ack",
                "GET /kds/reports/summary kds_report_summary",
                "GET /kds/reports/tickets.csv kds_report_tickets_csv",
                "GET /kds/reports/live kds_report_live",
                "GET /kds/setup get_kds_setup", "GET /kds/events kds_events",
                "GET /kds/board-settings get_board_settings",
                "PUT /kds/board-settings update_board_settings", "GET /kds/pickup kds_pickup",
                "GET /kds/pickup-settings get_pickup_settings",
                "PUT /kds/pickup-settings update_pickup_settings", "GET /kds/stations get_stations",
                "PUT /kds/stations update_stations",
                "POST /kds/stations/preview preview_stations",
                "POST /kds/station-done kds_station_done",
                "GET /kds/square-sync get_square_sync", "PUT /kds/square-sync update_square_sync",
                "POST /kds/square-ready/retry retry_square_ready",
                "GET /kds/catalog/categories kds_catalog_categories"}));
}

// Of the whole service, only the routes that call Square wait on the workers
// that wait on it; pairing, the setup card and the POS hand-off never do.
TEST_F(KdsApiTest, OnlyTheRoutesThatCallSquareRunOnItsWorkers) {
  // Covers the whole service, not just /kds/. Placing another route on the remote workers, or
  // moving one of these off them, fails until the list is changed on purpose.
  std::vector<std::string> remote;
  for (const http::Route& route : service->service().app().routes()) {
    if (route.placement.runs() == http::Runs::remote_worker) {
      remote.push_back(route.methods.at(0) + " " + route.path);
    }
  }
  EXPECT_EQ(remote, (std::vector<std::string>{"GET /kds/orders", "GET /kds/pickup",
                                              "GET /square/oauth/callback", "GET /square/locations",
                                              "POST /square/location"}));
}

// The first-run card's route names the settings and whether each is given,
// never a value, and says which connection the listing uses.
TEST_F(KdsApiTest, TheSetupRouteNamesTheSettingsButNoValue) {
  config::Settings settings = fake_square_settings(fake);
  settings.square_access_token = "EAAA-setup-secret";
  settings.square_location_id = "";  // present but blank
  settings.square_application_id = std::nullopt;
  service->restart(settings);
  const HttpResult reply = get("/kds/setup");
  ASSERT_EQ(reply.status, 200);
  // Searches the raw reply before it is parsed, so the token would be found in whichever member it
  // stood.
  EXPECT_EQ(reply.body.find("EAAA-setup-secret"), std::string::npos);
  const auto body = OrderedJson::parse(reply.body);
  std::vector<std::string> named;
  for (const auto& s : body["settings"]) {
    // Each setting gets one word, and the first that fits wins: a given value counts as set even
    // where a built-in one exists, and missing means neither.
    named.push_back(s["name"].get<std::string>() + (s["set"] ? " set" : s["built_in"] ? " built in" : " missing"));
  }
  // A build with an application ID of its own (-DMIREVO_SQUARE_APPLICATION_ID) has one built in.
  const std::string application_id = DEFAULT_SQUARE_APPLICATION_ID.empty() ? "SQUARE_APPLICATION_ID missing"
                                                                           : "SQUARE_APPLICATION_ID built in";
  EXPECT_EQ(named, (std::vector<std::string>{application_id,
                                             "SQUARE_OAUTH_REDIRECT_URI built in",
                                             "SQUARE_ACCESS_TOKEN set", "SQUARE_LOCATION_ID missing"}));
  EXPECT_EQ(body["ways"][1]["ready"], false) << "a blank location is no location";
  EXPECT_EQ(body["docs"], "/docs");
  // The token has no usable location and no account is connected, so there is no source to name
  // yet.
  EXPECT_EQ(body["source"], nullptr);

  // The source: the settings when both are given, a connected account before them.
  settings.square_location_id = "L-SETTINGS";
  // The settings are handed over at a start, so the changed location takes effect only through a
  // restart. The connection stored below needs none.
  service->restart(settings);
  const auto from_settings = OrderedJson::parse(get("/kds/setup").body);
  EXPECT_EQ(from_settings["source"], "settings");
  EXPECT_EQ(from_settings["location_id"], "L-SETTINGS");
  store_connection({.merchant_id = "M1", .access_token = "EAAA-a", .refresh_token = "EQAA-r"}, "L1");
  const auto from_connection = OrderedJson::parse(get("/kds/setup").body);
  EXPECT_EQ(from_connection["source"], "connection");
  // The location's id is given only when it comes from the settings; with a connected account the
  // member is absent.
  EXPECT_FALSE(from_connection.contains("location_id"));
}

// A due token refreshed through a poll: neither the old nor the new tokens
// are in a reply or in any file of the data folder.
TEST_F(KdsApiTest, TokensNeverLeaveTheProtectedColumn) {
  store_connection({.merchant_id = "M1",
                    .access_token = "EAAA-old-secret-access",
                    .refresh_token = "EQAA-old-secret-refresh",
                    .token_expires_at = system_now() + 24h},
                   "L1");
  // The fixture's tokens are kept, but their expiry is moved 30 days ahead. The old token had 24
  // hours left and was already due, so a near expiry here would make the second poll refresh
  // again.
  auto fresh = nlohmann::json::parse(read_fixture("oauth-token-refresh.json"));
  fresh["expires_at"] = utc_timestamp_text(system_now() + 30 * 24h);
  fake.script("POST", "/oauth2/token", FakeReply::json(200, fresh.dump()));
  fake.script("POST", "/v2/orders/search", FakeReply::json(200, young_orders()));
  const HttpResult ok = get("/kds/orders");
  fake.script("POST", "/v2/orders/search", FakeReply::json(500, "{}"));
  // One poll succeeds and one fails, so both a listing and an error text are searched for tokens.
  const HttpResult failed = get("/kds/orders");
  // Proves that a refresh took place, and only once. Without one, the new tokens would be absent
  // from the replies and files for the wrong reason.
  ASSERT_EQ(fake.requests_to("POST", "/oauth2/token").size(), 1u);

  // "old-secret" is part of both old tokens, so one entry finds either of them. The new ones are
  // searched for whole.
  const std::vector<std::string> secrets{"old-secret", fresh["access_token"],
                                         fresh["refresh_token"]};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(ok.body.find(secret), std::string::npos);
    EXPECT_EQ(failed.body.find(secret), std::string::npos);
    // Looks at the raw bytes of each regular file below the data folder, subfolders included, so
    // the database's own files are searched as well.
    for (const auto& entry : fs::recursive_directory_iterator(service->data_dir())) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().filename().string());
      EXPECT_EQ(read_file(entry.path()).find(secret), std::string::npos);
    }
  }
  // The very first search already carried the new token, so the refresh came before the listing
  // and not after it.
  const auto search = fake.requests_to("POST", "/v2/orders/search").at(0);
  EXPECT_EQ(*search.header("Authorization"), "Bearer " + fresh["access_token"].get<std::string>());
}

}  // namespace
}  // namespace mirevo::test
