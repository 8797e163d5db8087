// Stations through the running service with a fake Square: the stations
// document and its refusals, tickets routed once a station exists, a
// station's finish on a ticket shared by two stations, auto_complete, and
// every change on the other screens' streams, with the stations' progress.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_square.h"
#include "support/service_fixture.h"
#include "support/sse_client.h"
#include "support/test_settings.h"
#include "text/utc_time.h"

namespace mirevo::test {
namespace {
using Json = nlohmann::json;
using namespace std::chrono_literals;

// `modifiers` stays absent for a line without any: the key comes into being with the first
// push_back, which turns the null into an array. The catalog id follows from the uid, "a-1" giving
// "VAR-a-1", and the preview test relies on that prefix.
Json line(const std::string& uid, const std::string& name, std::vector<std::string> modifiers = {}) {
  Json out{{"uid", uid}, {"name", name}, {"quantity", "1"}, {"catalog_object_id", "VAR-" + uid}};
  for (const std::string& modifier : modifiers) out["modifiers"].push_back({{"name", modifier}});
  return out;
}

// A burger with a side salad (grill and cold), a burger (grill), a salad (cold).
Json shared_order() {
  return {{"id", "a"},
          {"state", "OPEN"},
          {"created_at", utc_timestamp_text(system_now() - std::chrono::minutes(3))},
          {"line_items",
           {line("a-1", "Cheeseburger", {"Side Salad"}), line("a-2", "Burger"), line("a-3", "Salad")}}};
}

// Three stations, of which two have lines on the shared order. "*burger*" takes Cheeseburger and
// Burger, "side salad" takes the first line by its modifier, and "SALAD" takes the line "Salad",
// so case does not matter. Nothing matches bar; it is there to show how a station without lines is
// treated.
constexpr const char* TWO_STATIONS = R"({"stations":[
  {"id":"grill","name":"Grill","rules":[{"match":"name","value":"*burger*"}]},
  {"id":"cold","name":"Cold","rules":[{"match":"modifier","value":"side salad"},
                                      {"match":"name","value":"SALAD"}]},
  {"id":"bar","name":"Bar","rules":[{"match":"name","value":"*beer*"}]}]})";

// Gives each test a fresh service on a fake Square that lists the shared order. No stations
// document exists at the start, so a test that needs stations has to save one first.
class KdsStationsTest : public ::testing::Test {
 protected:
  KdsStationsTest() {
    fake.script("POST", "/v2/orders/search",
                FakeReply::json(200, Json{{"orders", {shared_order()}}}.dump()));
    service = std::make_unique<RunningService>(ServiceOptions{
        .worker_threads = 8, .settings = with_configured_credentials(fake_square_settings(fake))});
  }
  // The service goes first, while the fake it polls is still there.
  ~KdsStationsTest() override { service.reset(); }

  [[nodiscard]] std::filesystem::path file() const { return service->data_dir() / "kds_stations.json"; }
  // Returns the raw reply, because many tests look at a refusal's status and body.
  [[nodiscard]] HttpResult put(const std::string& body) const {
    return service->call(json_call("PUT", "/kds/stations", body));
  }
  // By default finishes the station's part of the shared order; the status "active" takes the
  // finish back. The status is left to the caller to check, as several tests expect 404 or an
  // empty result.
  [[nodiscard]] HttpResult done(const std::string& station, const std::string& status = "completed",
                                const std::string& order = "square:a") const {
    return service->call(post_json(
        "/kds/station-done",
        Json{{"order_id", order}, {"station_id", station}, {"status", status}}.dump()));
  }
  [[nodiscard]] Json ticket() const {
    const HttpResult listing = service->get("/kds/orders");
    EXPECT_EQ(listing.status, 200) << listing.body;
    // at(0) throws on an empty list, so a missing ticket fails the test at once. Tests also call
    // this for its side: asking for the list lets the kitchen see the order before a station
    // finishes it.
    return Json::parse(listing.body)["orders"].at(0);
  }
  [[nodiscard]] std::unique_ptr<SseClient> open_listed() const {
    auto stream = std::make_unique<SseClient>(service->port(), SseOptions{});
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
    // Waiting for the first list makes sure the screen is listening before the test changes
    // anything, so no later event is missed.
    EXPECT_TRUE(stream->next_named("orders", 10s)) << "no whole list";
    return stream;
  }

  FakeSquare fake;
  std::unique_ptr<RunningService> service;
};

TEST_F(KdsStationsTest, WithoutAFileEveryScreenWorksAsBefore) {
  const HttpResult got = service->get("/kds/stations");
  ASSERT_EQ(got.status, 200);
  // Compared as text: the defaults and the order of the members are both part of what the screens
  // get.
  EXPECT_EQ(got.body,
            R"({"stations":[],"unrouted":"all","auto_complete":false,)"
            R"("catalog":{"available":true,"refreshed_at":null}})");
  const Json listed = ticket();
  // The members are absent, not empty: a kitchen without stations gets tickets of the same shape
  // as before stations existed.
  EXPECT_FALSE(listed.contains("stations"));
  for (const Json& item : listed["items"]) {
    EXPECT_FALSE(item.contains("stations"));
    EXPECT_FALSE(item.contains("unrouted"));
  }
  // No station is configured, so even a well-formed id is unknown.
  EXPECT_EQ(done("grill").status, 404);
  // Neither reading the document nor a refused finish creates the file.
  EXPECT_FALSE(std::filesystem::exists(file()));
  // A document without stations keeps the tickets as they were.
  ASSERT_EQ(put(R"({"stations":[]})").status, 200);
  EXPECT_FALSE(ticket().contains("stations"));
}

// Connecting asks Square for ITEMS_READ only while a station routes by item
// or category: the running service's stations decide the authorize URL.
TEST_F(KdsStationsTest, ConnectingAsksForItemsReadOnlyWhileARuleNeedsTheCatalog) {
  const auto scope = [this] {
    const HttpResult r = service->get("/square/connect");
    EXPECT_EQ(r.status, 307) << r.body;
    const std::string location = r.header("location");
    const auto at = location.find("scope=");
    // Cuts out "scope=..." up to the next "&". When the scope is the last parameter, find gives
    // npos and substr takes the rest of the URL.
    return at == std::string::npos ? std::string{} : location.substr(at, location.find('&', at) - at);
  };
  const std::string plain = scope();
  EXPECT_EQ(plain.find("ITEMS_READ"), std::string::npos) << plain;
  ASSERT_EQ(put(TWO_STATIONS).status, 200);
  EXPECT_EQ(scope(), plain) << "name and modifier rules need no catalog";
  ASSERT_EQ(put(R"({"stations":[{"id":"grill","name":"Grill",)"
                R"("rules":[{"match":"category","value":"CAT-GRILL"}]}]})")
                .status,
            200);
  // Exactly the earlier scope with one permission added at its end; "+" is the space between
  // scopes in a query. The permissions asked for before must stay unchanged.
  EXPECT_EQ(scope(), plain + "+ITEMS_READ");
  ASSERT_EQ(put(R"({"stations":[]})").status, 200);
  // The permission is dropped again with the rule that needed it, so the URL follows the current
  // document and not what was once saved.
  EXPECT_EQ(scope(), plain);
}

TEST_F(KdsStationsTest, ASavedDocumentIsKeptSentToEveryScreenAndRoutesTheTickets) {
  // Both screens are open before the PUT, so each has to receive the change as an event and not in
  // its first list.
  auto a = open_listed();
  auto b = open_listed();
  const HttpResult saved = put(TWO_STATIONS);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json reply = Json::parse(saved.body);
  EXPECT_EQ(reply["stations"].size(), 3U);
  EXPECT_EQ(reply["stations"][0]["rules"][0], (Json{{"match", "name"}, {"value", "*burger*"}}));
  EXPECT_EQ(reply["unrouted"], "all");
  EXPECT_EQ(reply["catalog"]["available"], true);  // nothing says it cannot be read
  // Saving and reading give the same bytes, and the event checked below carries them as well, so a
  // screen can treat the three alike.
  EXPECT_EQ(service->get("/kds/stations").body, saved.body);
  // The file holds the document without the catalog's facts.
  const Json stored = Json::parse(read_file(file()));
  // Whether the catalog is available is worked out for the reply; it is not part of what was
  // saved.
  EXPECT_FALSE(stored.contains("catalog"));
  EXPECT_EQ(stored["stations"], reply["stations"]);
  // Only the owner may read and write the file. The mask keeps the nine permission bits and drops
  // the others, such as set-user-id, from the comparison.
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (auto* stream : {a.get(), b.get()}) {
    // The order of the two waits is the order the screens need: first the stations, then the
    // tickets that refer to them.
    const auto event = stream->next_named("stations", 5s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->data, saved.body);
    // The tickets follow, routed by the new document.
    const auto orders = stream->next_named("orders", 5s);
    ASSERT_TRUE(orders);
    EXPECT_EQ(Json::parse(orders->data)["orders"][0]["items"][0]["stations"],
              (Json{"grill", "cold"}));
  }
  const Json listed = ticket();
  const Json& items = listed["items"];
  // The shared line lists its stations in the order of the document, grill before cold.
  EXPECT_EQ(items[0]["stations"], (Json{"grill", "cold"}));
  // The braces make a list of one; a plain string would not be equal to it.
  EXPECT_EQ(items[1]["stations"], (Json{"grill"}));
  EXPECT_EQ(items[2]["stations"], (Json{"cold"}));
  for (const Json& item : items) EXPECT_EQ(item["unrouted"], false);
  // The members come after every member the item had before.
  EXPECT_EQ(items[0].items().begin().key(), "id");
  // The shared line counts for both stations: grill has a-1 and a-2, cold has a-1 and a-3, so the
  // totals add up to four over three lines. bar has no line on the ticket and is left out.
  EXPECT_EQ(listed["stations"],
            Json::parse(R"([{"id":"grill","done":0,"total":2,"done_at":null},
                            {"id":"cold","done":0,"total":2,"done_at":null}])"));
  // A new screen gets the document with its whole list.
  SseClient c{service->port(), SseOptions{}};
  const auto first = c.next_named("stations", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, saved.body);
}

TEST_F(KdsStationsTest, EveryRefusalNamesItsFieldAndWritesNothing) {
  ASSERT_EQ(put(TWO_STATIONS).status, 200);
  // A valid document is saved first. Each refusal is then held against these bytes, which shows
  // that a bad document neither replaces nor damages the good one.
  const std::string stored = read_file(file());
  const std::string seventeen = [] {
    Json stations = Json::array();
    // The ids differ and are well formed, so the number of stations is the only ground for the
    // refusal. The 201 rules below are built in the same way.
    for (int i = 0; i < 17; ++i) stations.push_back({{"id", "s" + std::to_string(i)}, {"name", "S"}});
    return Json{{"stations", stations}}.dump();
  }();
  const std::string many_rules = [] {
    Json rules = Json::array();
    for (int i = 0; i < 201; ++i) rules.push_back({{"match", "name"}, {"value", "x"}});
    return Json{{"stations", {{{"id", "grill"}, {"name", "Grill"}, {"rules", rules}}}}}.dump();
  }();
  // `loc` is the path to the field inside the body, names and list positions mixed and counted
  // from 0: {"body", "stations", 1, "id"} is the id of the second station.
  struct Case {
    std::string body;
    Json loc;
    std::string type;
  };
  // These two go into cases where the rest of the document is valid, so the length alone decides.
  const std::string long_name(41, 'n');
  const std::string long_value(201, 'v');
  // Some cases need a second look. "expo" and "all" have the right shape but may not be used as
  // ids, hence value_error and not a pattern mismatch. Of two equal ids the second is blamed. A
  // name of spaces is too short, not merely odd. "unrouted" must be "all" or the id of a station
  // in the same document, so "b" fails beside station "a", and "grill" fails when there are no
  // stations.
  const Case cases[] = {
      {R"({"unrouted":"all"})", {"body", "stations"}, "missing"},
      {R"({"stations":{}})", {"body", "stations"}, "list_type"},
      {R"({"stations":[{"id":"Grill","name":"G"}]})", {"body", "stations", 0, "id"}, "string_pattern_mismatch"},
      {R"({"stations":[{"id":"-grill","name":"G"}]})", {"body", "stations", 0, "id"}, "string_pattern_mismatch"},
      {R"({"stations":[{"id":"abcdefghijklmnopqrstuvwxyz0123456","name":"G"}]})", {"body", "stations", 0, "id"}, "string_pattern_mismatch"},
      {R"({"stations":[{"id":"expo","name":"G"}]})", {"body", "stations", 0, "id"}, "value_error"},
      {R"({"stations":[{"id":"all","name":"G"}]})", {"body", "stations", 0, "id"}, "value_error"},
      {R"({"stations":[{"id":"a","name":"A"},{"id":"a","name":"B"}]})", {"body", "stations", 1, "id"}, "value_error"},
      {R"({"stations":[{"id":"a","name":""}]})", {"body", "stations", 0, "name"}, "string_too_short"},
      {R"({"stations":[{"id":"a","name":"   "}]})", {"body", "stations", 0, "name"}, "string_too_short"},
      {R"({"stations":[{"id":"a","name":")" + long_name + R"("}]})", {"body", "stations", 0, "name"}, "string_too_long"},
      {R"({"stations":[{"id":"a"}]})", {"body", "stations", 0, "name"}, "missing"},
      {seventeen, {"body", "stations"}, "too_long"},
      {many_rules, {"body", "stations", 0, "rules"}, "too_long"},
      {R"({"stations":[{"id":"a","name":"A","rules":[{"match":"colour","value":"x"}]}]})", {"body", "stations", 0, "rules", 0, "match"}, "literal_error"},
      {R"({"stations":[{"id":"a","name":"A","rules":[{"match":"name","value":""}]}]})", {"body", "stations", 0, "rules", 0, "value"}, "string_too_short"},
      {R"({"stations":[{"id":"a","name":"A","rules":[{"match":"name","value":")" + long_value + R"("}]}]})", {"body", "stations", 0, "rules", 0, "value"}, "string_too_long"},
      {R"({"stations":[{"id":"a","name":"A","rules":[{"match":"name"}]}]})", {"body", "stations", 0, "rules", 0, "value"}, "missing"},
      {R"({"stations":[{"id":"a","name":"A"}],"unrouted":"b"})", {"body", "unrouted"}, "literal_error"},
      {R"({"stations":[],"unrouted":"grill"})", {"body", "unrouted"}, "literal_error"},
      {R"({"stations":[{"id":"a","name":"A"}],"unrouted":1})", {"body", "unrouted"}, "literal_error"},
      {R"({"stations":[],"auto_complete":"yes"})", {"body", "auto_complete"}, "bool_type"},
      {R"({"stations":[{"id":7,"name":"A"}]})", {"body", "stations", 0, "id"}, "string_type"},
      {R"({"stations":[{"id":"a","name":"A","rules":{}}]})", {"body", "stations", 0, "rules"}, "list_type"},
      {R"({"stations":[{"id":"a","name":"A","rules":["name"]}]})", {"body", "stations", 0, "rules", 0}, "dict_type"},
      {R"({"stations":["grill"]})", {"body", "stations", 0}, "dict_type"},
      {R"([])", {"body"}, "model_attributes_type"},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters, as the bodies with many stations or rules would flood the output.
    SCOPED_TRACE(c.body.substr(0, 120));
    const HttpResult refused = put(c.body);
    ASSERT_EQ(refused.status, 422) << refused.body;
    const Json detail = Json::parse(refused.body)["detail"];
    ASSERT_FALSE(detail.empty());
    EXPECT_EQ(detail[0]["loc"], c.loc) << refused.body;
    EXPECT_EQ(detail[0]["type"], c.type) << refused.body;
    EXPECT_TRUE(detail[0]["msg"].is_string());
    EXPECT_EQ(read_file(file()), stored);
  }
  // Every failing field at once.
  const HttpResult several = put(R"({"stations":[{"id":"expo","name":""}],"auto_complete":1})");
  // The id, the name and the number given for auto_complete are each reported, so a user can mend
  // a form in one go.
  ASSERT_EQ(several.status, 422);
  EXPECT_EQ(Json::parse(several.body)["detail"].size(), 3U) << several.body;
}

TEST_F(KdsStationsTest, APreviewRoutesTheNewestTicketsUnderTheUnsavedDocumentAndWritesNothing) {
  // Newest first, as Square lists them: an online order of a drink the
  // catalog lacks, a line with no catalog id, then the shared order (every
  // "VAR-" variation is in CAT-GRILL).
  Json online{{"id", "b"}, {"state", "OPEN"}, {"source", {{"name", "Online"}}},
              {"line_items", {line("b-1", "Lemonade")}}};
  // Replaces the "VAR-" id that line() gave, so the category rule cannot take the drink and only
  // the order's source is left to route it.
  online["line_items"][0]["catalog_object_id"] = "MISSING-1";
  const Json custom{{"id", "c"}, {"state", "OPEN"},
                    {"line_items", {{{"uid", "c-1"}, {"name", "Water"}, {"quantity", "1"}}}}};
  // Scripted before the stream is opened, so that its first list already holds the three orders.
  fake.script("POST", "/v2/orders/search",
              FakeReply::json(200, Json{{"orders", {online, custom, shared_order()}}}.dump()));
  auto stream = open_listed();
  ASSERT_EQ(service->get("/kds/orders").status, 200);
  // Three kinds of rule and a fallback. Water matches none of them and goes to cold, the station
  // named by "unrouted". Salad matches two, grill by its category and cold by its name.
  const std::string document = R"({"stations":[
    {"id":"grill","name":"Grill","rules":[{"match":"category","value":"CAT-GRILL"}]},
    {"id":"web","name":"Web","rules":[{"match":"source","value":"Online"}]},
    {"id":"cold","name":"Cold","rules":[{"match":"name","value":"salad"}]}],"unrouted":"cold"})";
  const auto preview = [&] {
    const HttpResult reply = service->call(post_json("/kds/stations/preview", document));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  };
  // The first preview tells the catalog the variations; it learns them off
  // the request's thread.
  Json reply = preview();
  // Waits until the category rule takes the Cheeseburger, for at most 100 rounds of 50ms or about
  // five seconds. Until the catalog has answered, that line has no known category. If time runs
  // out, the comparison below fails and prints the reply.
  for (int tries = 0; tries < 100 && reply["tickets"][2]["lines"][0]["stations"] != Json{"grill"}; ++tries) {
    std::this_thread::sleep_for(50ms);
    reply = preview();
  }
  EXPECT_EQ(reply["ok"], true);
  // Builds a whole line, so a missing or surplus member in the reply fails the comparison too.
  const auto routed = [](const std::string& uid, const std::string& name, Json stations,
                         bool unrouted) {
    return Json{{"uid", uid}, {"name", name}, {"stations", std::move(stations)}, {"unrouted", unrouted}};
  };
  // "unrouted" is true for Water alone, which tells a line sent to cold by the fallback from one
  // sent there by a rule. The Cheeseburger is not at cold, since this document has no rule for its
  // side salad.
  EXPECT_EQ(reply["tickets"],
            (Json{{{"order_id", "square:b"}, {"name", "b"},
                   {"lines", {routed("b-1", "Lemonade", {"web"}, false)}}},
                  {{"order_id", "square:c"}, {"name", "c"},
                   {"lines", {routed("c-1", "Water", {"cold"}, true)}}},
                  {{"order_id", "square:a"}, {"name", "a"},
                   {"lines", {routed("a-1", "Cheeseburger", {"grill"}, false),
                              routed("a-2", "Burger", {"grill"}, false),
                              routed("a-3", "Salad", {"grill", "cold"}, false)}}}}))
      << reply.dump();
  // Nothing saved, nothing sent, the tickets routed as before.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(Json::parse(service->get("/kds/stations").body)["stations"], Json::array());
  // That nothing comes can only be shown by waiting a while; 300ms keeps the test short.
  EXPECT_FALSE(stream->next_named("stations", 300ms));
  EXPECT_FALSE(ticket()["items"][0].contains("stations"));
  // The document is refused as a PUT refuses it.
  const HttpResult refused =
      service->call(post_json("/kds/stations/preview", R"({"stations":[{"id":"expo","name":"G"}]})"));
  ASSERT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["detail"][0]["loc"], (Json{"body", "stations", 0, "id"}));
  // A body that is not JSON at all gets the same status as a document with a bad field.
  EXPECT_EQ(service->call(post_json("/kds/stations/preview", "{")).status, 422);
}

TEST_F(KdsStationsTest, TwoStationsFinishASharedTicketAndEveryScreenSeesEachChange) {
  ASSERT_EQ(put(TWO_STATIONS).status, 200);
  (void)ticket();  // the kitchen has seen the order
  auto other = open_listed();

  const HttpResult grill = done("grill");
  ASSERT_EQ(grill.status, 200) << grill.body;
  const Json first = Json::parse(grill.body);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["order_id"], "square:a");
  EXPECT_EQ(first["station_id"], "grill");
  EXPECT_EQ(first["status"], "completed");
  // Both lines of grill are named, the shared one as well, although that line is not finished for
  // the ticket yet.
  EXPECT_EQ(first["item_ids"], (Json{"a-1", "a-2"}));
  EXPECT_TRUE(first["updated_at"].is_string());
  // The member is left out when the finish did not complete the ticket; it is not sent as false.
  EXPECT_FALSE(first.contains("completed"));
  Json listed = ticket();
  EXPECT_EQ(listed["kds_status"], "active");
  EXPECT_EQ(listed["items"][0]["kds_status"], "active") << "the shared line waits for cold";
  EXPECT_EQ(listed["items"][1]["kds_status"], "completed");
  EXPECT_EQ(listed["items"][2]["kds_status"], "active");
  // A station's progress counts its own finishes: grill is at 2 of 2 while the shared line is
  // still active. The progress and the status of a line therefore may differ.
  EXPECT_EQ(listed["stations"][0]["done"], 2);
  // The reply and the ticket show the same moment, so the screen that sent the finish and those
  // that read the list agree.
  EXPECT_EQ(listed["stations"][0]["done_at"], first["updated_at"]);
  EXPECT_EQ(listed["stations"][1]["done"], 0);
  const auto grill_event = other->next_named("kitchen", 5s);
  ASSERT_TRUE(grill_event);
  const Json grill_change = Json::parse(grill_event->data);
  EXPECT_EQ(grill_change["change"], "station");
  EXPECT_EQ(grill_change["station_id"], "grill");
  EXPECT_EQ(grill_change["item_ids"], (Json{"a-1", "a-2"}));
  // The event carries the progress of all stations on the ticket, so the other screens need not
  // fetch the list again.
  EXPECT_EQ(grill_change["stations"], listed["stations"]);

  const HttpResult cold = done("cold");
  ASSERT_EQ(cold.status, 200) << cold.body;
  // The shared line is named here a second time. With cold's finish its last station is done, and
  // it becomes completed.
  EXPECT_EQ(Json::parse(cold.body)["item_ids"], (Json{"a-1", "a-3"}));
  listed = ticket();
  EXPECT_EQ(listed["kds_status"], "active") << "auto_complete is off";
  for (const Json& item : listed["items"]) EXPECT_EQ(item["kds_status"], "completed");
  const auto cold_event = other->next_named("kitchen", 5s);
  ASSERT_TRUE(cold_event);
  EXPECT_EQ(Json::parse(cold_event->data)["stations"][1]["done"], 2);

  // The file keeps the finishes in the order's entry, beside what it always held.
  const Json state = Json::parse(read_file(service->data_dir() / "kds_square_state.json"));
  const Json& entry = state["orders"]["square:a"];
  EXPECT_EQ(entry["status"], "active");
  EXPECT_EQ(entry["item_statuses"].size(), 3U);
  EXPECT_EQ(entry["station_done"]["grill"]["item_ids"], (Json{"a-1", "a-2"}));

  // Taken back: the station's lines are open again, the other's stay done.
  ASSERT_EQ(done("grill", "active").status, 200);
  listed = ticket();
  // The shared line opens again because one of its stations is no longer done; a-3, which belongs
  // to cold alone, is untouched.
  EXPECT_EQ(listed["items"][0]["kds_status"], "active");
  EXPECT_EQ(listed["items"][1]["kds_status"], "active");
  EXPECT_EQ(listed["items"][2]["kds_status"], "completed");
  EXPECT_EQ(listed["stations"][0]["done_at"], nullptr);
  // Taking a finish back is a change like any other and reaches the other screen too.
  EXPECT_TRUE(other->next_named("kitchen", 5s));
}

// A bump or a recall tells the other screens the stations' progress as
// saved: a bump keeps what the stations finished, a recall clears it.
TEST_F(KdsStationsTest, ABumpOrARecallTellsTheStationsProgressAsSaved) {
  ASSERT_EQ(put(TWO_STATIONS).status, 200);
  (void)ticket();
  auto other = open_listed();
  // grill has finished its two lines before the loop starts. Its event is read off here, so that
  // the first one in the loop belongs to the first case.
  ASSERT_EQ(done("grill").status, 200);
  ASSERT_TRUE(other->next_named("kitchen", 5s));
  struct Case {
    const char* path;
    const char* body;
    const char* change;
    int grill_done;  // of its two lines, one of them shared with cold
  };
  // The cases run on the same ticket and build on each other: completed, then active again, then
  // recalled. The first two leave grill at 2, so setting a ticket back to active is not a recall;
  // the recall brings it to 0.
  for (const Case& c : {Case{"/kds/status", R"({"order_id":"square:a","status":"completed"})", "status", 2},
                        Case{"/kds/status", R"({"order_id":"square:a","status":"active"})", "status", 2},
                        Case{"/kds/recall", R"({"order_id":"square:a"})", "recall", 0}}) {
    SCOPED_TRACE(c.body);
    const HttpResult reply = service->call(post_json(c.path, c.body));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto event = other->next_named("kitchen", 5s);
    ASSERT_TRUE(event);
    const Json change = Json::parse(event->data);
    EXPECT_EQ(change["change"], c.change);
    EXPECT_EQ(change["stations"][0]["done"], c.grill_done);
    // The event must agree with a list fetched afterwards; otherwise the screens that follow the
    // stream would drift from those that reload.
    EXPECT_EQ(change["stations"], ticket()["stations"]);
  }
}

TEST_F(KdsStationsTest, AutoCompleteCompletesTheTicketInTheSaveThatFinishesTheLastStation) {
  Json document = Json::parse(TWO_STATIONS);
  document["auto_complete"] = true;
  ASSERT_EQ(put(document.dump()).status, 200);
  (void)ticket();
  auto other = open_listed();
  ASSERT_EQ(done("cold").status, 200);
  // cold has finished a-1 and a-3, but grill still has lines to do, so the ticket may not close
  // yet.
  EXPECT_EQ(ticket()["kds_status"], "active");
  const HttpResult last = done("grill");
  ASSERT_EQ(last.status, 200);
  // grill is the last station with lines on the ticket. bar has none and does not hold the
  // completion back.
  EXPECT_EQ(Json::parse(last.body)["completed"], true);
  EXPECT_EQ(ticket()["kds_status"], "completed");
  (void)other->next_named("kitchen", 5s);
  // The event read before this one belongs to cold. This one is grill's, and it tells of the
  // finish and of the completed ticket together, so no screen sees the one without the other.
  const auto event = other->next_named("kitchen", 5s);
  ASSERT_TRUE(event);
  const Json change = Json::parse(event->data);
  EXPECT_EQ(change["completed"], true);
  EXPECT_EQ(change["kds_status"], "completed");
}

TEST_F(KdsStationsTest, StationDoneRefusesABadBodyFirstThenForeignOrdersThenUnknownStations) {
  ASSERT_EQ(put(TWO_STATIONS).status, 200);
  (void)ticket();
  const auto state_file = service->data_dir() / "kds_square_state.json";
  struct Case {
    std::string body;
    long status;
    std::string detail;  // "" for a 422 list
  };
  // Two cases fix the order of the checks. The first has a foreign order and a bad status and gets
  // 422, so the body is judged first. The fourth has a foreign order and an unknown station and
  // gets 400, so the order is judged before the station.
  const Case cases[] = {
      {R"({"order_id":"other:1","station_id":"grill","status":"done"})", 422, ""},
      {R"({"order_id":"square:a","station_id":"grill"})", 422, ""},
      {R"({"order_id":"square:a","station_id":"","status":"completed"})", 422, ""},
      {R"({"order_id":"other:1","station_id":"nope","status":"completed"})", 400,
       "This KDS accepts Square orders only."},
      {R"({"order_id":"square:a","station_id":"expo","status":"completed"})", 404, "Unknown station"},
      {R"({"order_id":"square:a","station_id":"all","status":"completed"})", 404, "Unknown station"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResult refused = service->call(post_json("/kds/station-done", c.body));
    EXPECT_EQ(refused.status, c.status) << refused.body;
    const Json detail = Json::parse(refused.body)["detail"];
    if (c.detail.empty()) {
      EXPECT_TRUE(detail.is_array());
    } else {
      EXPECT_EQ(detail, c.detail);
    }
  }
  // A station with no lines on the ticket, and a ticket the kitchen has not seen.
  for (const auto& [station, order] : {std::pair{"bar", "square:a"}, std::pair{"grill", "square:zz"}}) {
    const HttpResult none = done(station, "completed", order);
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(Json::parse(none.body)["item_ids"], Json::array());
  }
  // Neither the refusals nor the two empty finishes have anything to keep, so the state file has
  // not even been created.
  EXPECT_FALSE(std::filesystem::exists(state_file));
}

TEST_F(KdsStationsTest, TheDocumentOutlivesARestartAndABrokenFileIsKeptAside) {
  ASSERT_EQ(put(TWO_STATIONS).status, 200);
  const std::string saved = service->get("/kds/stations").body;
  service->restart(with_configured_credentials(fake_square_settings(fake)));
  // The same text as before the restart, so nothing of the document is lost or reordered by the
  // way through the file.
  EXPECT_EQ(service->get("/kds/stations").body, saved);
  EXPECT_EQ(ticket()["items"][0]["stations"], (Json{"grill", "cold"}));

  // Well-formed JSON that breaks a rule of the document, as "expo" is refused in a PUT as well.
  // The file is held to the same rules when it is read at start.
  write_file(file(), R"({"stations":[{"id":"expo","name":"X"}]})");
  service->restart(with_configured_credentials(fake_square_settings(fake)));
  // The service still starts and works without stations; a bad file must not keep the kitchen from
  // its tickets.
  EXPECT_EQ(Json::parse(service->get("/kds/stations").body)["stations"], Json::array());
  EXPECT_FALSE(ticket().contains("stations"));
  // The file is moved, not copied: the old name is free for the next save, and the content is
  // still there for someone to look at.
  EXPECT_FALSE(std::filesystem::exists(file()));
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(service->data_dir())) {
    const std::string name = entry.path().filename().string();
    // Matched by its beginning, because the rest of the name is not fixed here. `kept ||` holds on
    // to a match while the loop goes through the other files.
    kept = kept || name.starts_with("kds_stations.json.broken-");
  }
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace mirevo::test
