// The guests' pickup screen through the running service with a fake Square:
// a name moves Preparing -> Ready -> gone (handed off, or timed out), the
// handoff completes a ticket first and is kept in the state file, the
// pickup feed carries the board's members and nothing of the kitchen's, and
// a screen paired as a pickup screen gets nothing else.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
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

constexpr const char* TABLET = "192.168.1.20";
const std::string JSON_TYPE = "Content-Type: application/json";

std::string minutes_ago(int minutes) {
  return utc_timestamp_text(system_now() - std::chrono::minutes(minutes));
}

// A pickup order whose guest is `guest` (none: the ticket's name shows),
// with what a pickup screen must never show: items, a note, an amount and
// a phone number.
Json order(const std::string& id, int minutes_old, const std::string& guest = {}) {
  // The phone number is present in every order, while display_name is left out entirely when no
  // guest is given. That missing member is what makes the board fall back to the ticket's name.
  Json recipient{{"phone_number", "+15550100"}};
  if (!guest.empty()) recipient["display_name"] = guest;
  return {{"id", id},
          {"state", "OPEN"},
          {"ticket_name", "Ticket " + id},
          {"created_at", minutes_ago(minutes_old)},
          {"total_money", {{"amount", 1250}, {"currency", "USD"}}},
          {"line_items", {{{"uid", id + "-1"}, {"name", "Soup"}, {"quantity", "1"},
                           {"note", "no salt"}}}},
          {"fulfillments", {{{"uid", id + "-f"}, {"type", "PICKUP"}, {"state", "PROPOSED"},
                             {"pickup_details", {{"recipient", recipient}, {"note", "door 2"}}}}}}};
}

// The ids of one column.
std::vector<std::string> column(const Json& board, const char* name) {
  // The ids keep the order of the board, so comparing with a vector checks the sorting too. An id
  // that is not a string throws and fails the test.
  std::vector<std::string> ids;
  for (const Json& entry : board[name]) ids.push_back(entry["id"]);
  return ids;
}

// Each test starts with the same three open orders: a is 5 minutes old, b is 10 and has no guest,
// c is 20. Oldest first they read c, b, a.
class KdsPickupTest : public ::testing::Test {
 protected:
  KdsPickupTest() {
    const Json orders{order("a", 5, "Ann"), order("b", 10), order("c", 20, "Cy")};
    // Scripted before the service starts, so that its first search already finds the orders. The
    // one script serves the whole test.
    fake.script("POST", "/v2/orders/search", FakeReply::json(200, Json{{"orders", orders}}.dump()));
    service = std::make_unique<RunningService>(ServiceOptions{
        .settings = with_configured_credentials(fake_square_settings(fake))});
  }

  [[nodiscard]] Json board() const {
    const HttpResult reply = service->get("/kds/pickup");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  }
  [[nodiscard]] HttpResult post(const std::string& path, const std::string& order_id) const {
    return service->call(post_json(path, Json{{"order_id", order_id}}.dump()));
  }
  // Takes the raw body, so a test can also send a value that is no whole number or a body that is
  // no object.
  [[nodiscard]] HttpResult put_minutes(const std::string& body) const {
    return service->call(json_call("PUT", "/kds/pickup-settings", body));
  }
  // Reads the file anew at each call. An id without an entry gives null instead of an error,
  // because the parsed document is not const. The entry is copied out before that document is
  // destroyed.
  [[nodiscard]] Json state_entry(const std::string& id) const {
    return Json::parse(read_file(service->data_dir() / "kds_square_state.json"))["orders"][id];
  }

  FakeSquare fake;
  std::unique_ptr<RunningService> service;
};

TEST_F(KdsPickupTest, ANameMovesFromPreparingToReadyAndGoesWhenHandedOff) {
  Json shown = board();
  EXPECT_EQ(column(shown, "preparing"), (std::vector<std::string>{"square:c", "square:b", "square:a"}))
      << "oldest first";
  EXPECT_TRUE(shown["ready"].empty());
  EXPECT_EQ(shown["ready_minutes"], 10);
  // The guest's name, else the ticket's; nothing else of the order.
  EXPECT_EQ(shown["preparing"][2], (Json{{"id", "square:a"}, {"name", "Ann"},
                                         {"since", shown["preparing"][2]["since"]}}));
  // b was built without a display_name, so its ticket_name stands in.
  EXPECT_EQ(shown["preparing"][1]["name"], "Ticket b");

  ASSERT_EQ(post("/kds/complete", "square:a").status, 200);
  // c is the older order but is completed last. Ready goes by the time of completion, so c comes
  // before a, although both columns would agree on that order by age as well.
  ASSERT_EQ(post("/kds/complete", "square:c").status, 200);
  shown = board();
  EXPECT_EQ(column(shown, "preparing"), (std::vector<std::string>{"square:b"}));
  EXPECT_EQ(column(shown, "ready"), (std::vector<std::string>{"square:c", "square:a"}))
      << "newest first";
  // The ready time is the moment the kitchen's entry was last changed, here by the completion, and
  // not the time of the order.
  EXPECT_EQ(shown["ready"][1]["ready_at"], state_entry("square:a")["updated_at"]);
  // Exactly id, name and ready_at; a fourth member would mean that something else of the order had
  // reached the guests' screen.
  EXPECT_EQ(shown["ready"][1].size(), 3u) << shown.dump();

  const HttpResult handed = post("/kds/handoff", "square:a");
  ASSERT_EQ(handed.status, 200) << handed.body;
  const Json reply = Json::parse(handed.body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["order_id"], "square:a");
  const std::string at = reply["handed_off_at"];
  EXPECT_TRUE(at.ends_with("Z")) << at;
  EXPECT_EQ(state_entry("square:a")["handed_off_at"], at);
  EXPECT_EQ(column(board(), "ready"), (std::vector<std::string>{"square:c"}));
  // Handing off twice is harmless to the record: the second call succeeds and answers with the
  // time already saved.
  const HttpResult again = post("/kds/handoff", "square:a");
  EXPECT_EQ(Json::parse(again.body)["handed_off_at"], at) << "the first handoff's time stays";

  // Kept through the kitchen's later changes of the entry.
  ASSERT_EQ(service->call(post_json("/kds/item-status",
                                    R"({"order_id":"square:a","item_id":"a-1","status":"completed"})"))
                .status,
            200);
  ASSERT_EQ(post("/kds/recall", "square:a").status, 200);
  // The time stays in the file although the ticket is active again. It does not keep the ticket
  // off the board, for a is back under Preparing in the next line.
  EXPECT_EQ(state_entry("square:a")["handed_off_at"], at);
  EXPECT_EQ(column(board(), "preparing"), (std::vector<std::string>{"square:b", "square:a"}));
  // Completed again, it is ready anew: this completion was not handed over.
  ASSERT_EQ(post("/kds/complete", "square:a").status, 200);
  // Completing is what removes the old handoff time. If it stayed, the newly completed ticket
  // would count as handed off and would not show as Ready.
  EXPECT_FALSE(state_entry("square:a").contains("handed_off_at"));
  EXPECT_EQ(column(board(), "ready"), (std::vector<std::string>{"square:a", "square:c"}));
}

TEST_F(KdsPickupTest, AHandoffOfAnActiveTicketCompletesItInTheSameChange) {
  auto kitchen = std::make_unique<SseClient>(service->port());
  // Waits for the stream's first listing, so that the kitchen is surely subscribed before the
  // handoff and cannot miss its event.
  ASSERT_TRUE(kitchen->next_named("orders", 10s));
  const HttpResult handed = post("/kds/handoff", "square:b");
  ASSERT_EQ(handed.status, 200) << handed.body;
  const Json entry = state_entry("square:b");
  EXPECT_EQ(entry["status"], "completed");
  EXPECT_EQ(entry["handed_off_at"], Json::parse(handed.body)["handed_off_at"]);
  // The kitchen hears of the handoff as an ordinary status change to completed. next_named passes
  // over events with other names that may come in between.
  const auto event = kitchen->next_named("kitchen", 5s);
  ASSERT_TRUE(event);
  const Json change = Json::parse(event->data);
  EXPECT_EQ(change["change"], "status");
  EXPECT_EQ(change["order_id"], "square:b");
  EXPECT_EQ(change["status"], "completed");
  const Json shown = board();
  EXPECT_EQ(column(shown, "preparing"), (std::vector<std::string>{"square:c", "square:a"}));
  // The ticket goes from Preparing straight off the board, since its completion and its handoff
  // are saved together.
  EXPECT_TRUE(shown["ready"].empty());
}

TEST_F(KdsPickupTest, AHandoffTakesOnlyASquareOrderId) {
  struct Row {
    std::string body;
    int status;
  };
  // Only a well-formed id without the "square:" prefix gets a 400. A missing, empty or numeric id
  // gets a 422, and so does a body that is not JSON at all.
  const Row rows[] = {
      {R"({"order_id":"sq_1"})", 400},
      {R"({})", 422},
      {R"({"order_id":""})", 422},
      {R"({"order_id":7})", 422},
      {"not json", 422},
  };
  for (const Row& row : rows) {
    const HttpResult reply = service->call(post_json("/kds/handoff", row.body));
    EXPECT_EQ(reply.status, row.status) << row.body << " " << reply.body;
  }
  EXPECT_FALSE(std::filesystem::exists(service->data_dir() / "kds_square_state.json"))
      << "nothing was saved";
}

// A name stays Ready for ready_minutes after its completion: completions
// of the past are written into the state file, which every read reads anew.
TEST_F(KdsPickupTest, AReadyNameTimesOutAfterTheReadyMinutes) {
  Json state{{"orders",
              {{"square:a", {{"status", "completed"}, {"updated_at", minutes_ago(3)}}},
               {"square:b", {{"status", "completed"}, {"updated_at", minutes_ago(12)}}},
               {"square:c", {{"status", "completed"}, {"updated_at", nullptr}}}}}};
  write_file(service->data_dir() / "kds_square_state.json", state.dump());
  // With the default of 10 minutes only a, completed 3 minutes ago, is still Ready. b was
  // completed 12 minutes ago, and c has no time to measure from.
  EXPECT_EQ(column(board(), "ready"), (std::vector<std::string>{"square:a"}));
  EXPECT_TRUE(board()["preparing"].empty()) << "a completion without a time shows nowhere";

  // A new limit applies to completions that are already saved, without a restart. At 15 minutes
  // both 3 and 12 fit, with the newer first; at 2 minutes neither does.
  ASSERT_EQ(put_minutes(R"({"ready_minutes": 15})").status, 200);
  EXPECT_EQ(column(board(), "ready"), (std::vector<std::string>{"square:a", "square:b"}));
  ASSERT_EQ(put_minutes(R"({"ready_minutes": 2})").status, 200);
  EXPECT_TRUE(board()["ready"].empty());
}

// The screens are told when a name times out, with no change to tell of:
// a completion a little under ready_minutes old is seeded in the file.
TEST_F(KdsPickupTest, APickupScreenIsToldWhenAReadyNameTimesOut) {
  // Ten minutes less 700 milliseconds, against the default limit of ten. The name is Ready when
  // the stream opens and times out less than a second later.
  const std::string almost_gone =
      utc_timestamp_text(system_now() - std::chrono::minutes(10) + std::chrono::milliseconds(700));
  const Json state{{"orders", {{"square:c", {{"status", "completed"}, {"updated_at", almost_gone}}}}}};
  write_file(service->data_dir() / "kds_square_state.json", state.dump());
  SseClient pickup{service->port(), SseOptions{.target = "/kds/events?view=pickup"}};
  bool was_ready = false;
  bool gone = false;
  // Ends by itself when no pickup event arrives for five seconds, so a timeout that is not
  // announced fails the checks below instead of hanging the test.
  while (auto event = pickup.next_named("pickup", 5s)) {
    const Json shown = Json::parse(event->data);
    const bool ready = column(shown, "ready") == std::vector<std::string>{"square:c"};
    was_ready = was_ready || ready;
    // A board without c counts only after one that had it as Ready. Otherwise an early board, sent
    // before the name showed, could pass for the timeout.
    if (was_ready && !ready) {
      // The name must have left both columns. A ticket that fell back to Preparing when its time
      // ran out would fail here.
      gone = shown["ready"].empty() &&
             column(shown, "preparing") == std::vector<std::string>{"square:b", "square:a"};
      break;
    }
  }
  EXPECT_TRUE(was_ready);
  EXPECT_TRUE(gone) << "no board without the timed-out name";
}

TEST_F(KdsPickupTest, TheReadyMinutesAreKeptAndCheckedLikeTheOtherSettings) {
  EXPECT_EQ(Json::parse(service->get("/kds/pickup-settings").body), (Json{{"ready_minutes", 10}}));
  // 0 and 121 lie just outside the accepted range of 1 to 120. The others are a number as text, a
  // fraction, a null and a body that is no object.
  for (const char* body : {R"({"ready_minutes": 0})", R"({"ready_minutes": 121})",
                           R"({"ready_minutes": "10"})", R"({"ready_minutes": 10.5})",
                           R"({"ready_minutes": null})", R"([])"}) {
    const HttpResult reply = put_minutes(body);
    EXPECT_EQ(reply.status, 422) << body;
    // A refused setting is answered with a list of errors, where the 400 of a change route has a
    // single text.
    EXPECT_TRUE(Json::parse(reply.body)["detail"].is_array()) << reply.body;
  }
  EXPECT_FALSE(std::filesystem::exists(service->data_dir() / "kds_pickup.json"));
  // Both ends of the range are accepted and sent back. 120 is saved last, so it is the value the
  // file and the restarted service must have.
  for (const int minutes : {1, 120}) {
    const HttpResult reply = put_minutes(Json{{"ready_minutes", minutes}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Json::parse(reply.body), (Json{{"ready_minutes", minutes}}));
  }
  EXPECT_EQ(Json::parse(read_file(service->data_dir() / "kds_pickup.json")),
            (Json{{"ready_minutes", 120}}));
  service->restart(with_configured_credentials(fake_square_settings(fake)));
  EXPECT_EQ(Json::parse(service->get("/kds/pickup-settings").body)["ready_minutes"], 120);
  // A file of no use gives the default; it is read, never written over.
  write_file(service->data_dir() / "kds_pickup.json", R"({"ready_minutes": 500})");
  // 500 is outside the range, so the default of 10 is used instead of the nearest bound. The file
  // was swapped while the service was running, so the setting is read at each request.
  EXPECT_EQ(Json::parse(service->get("/kds/pickup-settings").body)["ready_minutes"], 10);
}

// Every member of a board, at every depth, is one of these.
void expect_only_board_members(const Json& board) {
  const std::set<std::string> top{"preparing", "ready", "ready_minutes"};
  // Checks that nothing beyond the allowed members is there, not that all of them are. The tests
  // that compare whole entries cover the rest.
  for (const auto& [key, value] : board.items()) EXPECT_TRUE(top.contains(key)) << key;
  for (const char* name : {"preparing", "ready"}) {
    // The std::string makes this a comparison of the text; two const char pointers would be
    // compared by address. Each column has its own time member, ready_at or since.
    const std::set<std::string> members{"id", "name", name == std::string{"ready"} ? "ready_at" : "since"};
    for (const Json& entry : board[name]) {
      for (const auto& [key, value] : entry.items()) {
        EXPECT_TRUE(members.contains(key)) << name << "." << key;
        // An allowed member must also be a plain value, since an object or array under a known
        // name could carry parts of the order.
        EXPECT_FALSE(value.is_structured()) << name << "." << key;
      }
    }
  }
}

TEST_F(KdsPickupTest, ThePickupFeedCarriesTheBoardAndNothingElse) {
  SseClient pickup{service->port(), SseOptions{.target = "/kds/events?view=pickup"}};
  ASSERT_EQ(pickup.status(), 200) << pickup.body();
  auto kitchen = std::make_unique<SseClient>(service->port());
  // Both streams are open and have had their first event before the ticket is completed, so
  // neither can miss the change.
  ASSERT_TRUE(kitchen->next_named("orders", 10s));
  const auto first = pickup.next_named("pickup", 10s);
  ASSERT_TRUE(first);
  expect_only_board_members(Json::parse(first->data));

  ASSERT_EQ(post("/kds/complete", "square:a").status, 200);
  // Keeps the event that first showed a as Ready. Its id is needed further down to resume the
  // stream from that point.
  std::optional<SseEvent> moved;
  std::set<std::string> names;
  while (auto event = pickup.next(5s)) {
    // Comment lines of the stream have no JSON to parse and no event name, so they are passed
    // over.
    if (event->comment) continue;
    // Collects each event name seen on the way, so an event of the kitchen's that slipped into
    // this stream shows up in the comparison after the loop.
    names.insert(event->name);
    const Json board = Json::parse(event->data);
    expect_only_board_members(board);
    if (column(board, "ready") == std::vector<std::string>{"square:a"}) {
      moved = event;
      break;
    }
  }
  ASSERT_TRUE(moved) << "the name never turned Ready";
  EXPECT_FALSE(moved->id.empty()) << "a pickup screen resumes like any other";
  EXPECT_EQ(Json::parse(moved->data)["ready"][0]["name"], "Ann");
  EXPECT_EQ(names, (std::set<std::string>{"pickup"}));
  // The kitchen's stream has its change and no pickup event.
  const auto change = kitchen->next_named("kitchen", 5s);
  ASSERT_TRUE(change);
  while (auto event = kitchen->next(300ms)) EXPECT_NE(event->name, "pickup");

  // Resumed after the last board, a pickup stream gets only what followed.
  ASSERT_EQ(post("/kds/handoff", "square:a").status, 200);
  // Connects anew after the handoff and names the board that had a as Ready as the last one
  // received. The first event must then be a later board with Ready empty; a replay of older
  // boards would show a again.
  SseClient resumed{service->port(), SseOptions{.target = "/kds/events?view=pickup",
                                                .headers = {"Last-Event-ID: " + moved->id}}};
  const auto next = resumed.next_named("pickup", 5s);
  ASSERT_TRUE(next);
  EXPECT_TRUE(Json::parse(next->data)["ready"].empty()) << next->data;

  // An unknown view is refused outright rather than answered with the kitchen's full stream.
  const HttpResult wrong = service->get("/kds/events?view=kitchen");
  EXPECT_EQ(wrong.status, 422) << wrong.body;
}

}  // namespace
}  // namespace mirevo::test
