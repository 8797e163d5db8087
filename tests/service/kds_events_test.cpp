// GET /kds/events through the running service with a fake Square: one shared
// poll whatever the number of screens, every order of the window through the
// search's cursor, kitchen changes on every stream, the stream limit, and
// resuming with Last-Event-ID; screens that end in the saved state however
// the changes and the reconnects fall; bursts and large boards reach reading
// screens while one that does not read is closed; a tablet's share of the
// streams, and its streams ending when it is unpaired.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/event_stream.h"

#include "support/fake_square.h"
#include "support/service_fixture.h"
#include "support/sse_client.h"
#include "support/test_settings.h"
#include "text/utc_time.h"

namespace mirevo::test {
namespace {
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Counted from the clock at call time, so an order's age holds whenever the test runs.
std::string minutes_ago(int minutes) {
  return utc_timestamp_text(system_now() - std::chrono::minutes(minutes));
}

// An order with a single line whose uid is the order id plus "-1". Order a has the line a-1, which
// is the name the item changes and the state file checks use.
Json order(const std::string& id, int minutes_old) {
  return {{"id", id},
          {"state", "OPEN"},
          {"created_at", minutes_ago(minutes_old)},
          {"line_items", {{{"uid", id + "-1"}, {"name", "Soup"}, {"quantity", "1"}}}}};
}

// An order of `lines` lines, each with a long note that starts with `variant`.
Json large_order(const std::string& id, int lines, const std::string& variant) {
  Json order_json = order(id, 5);
  order_json["line_items"] = Json::array();
  for (int i = 0; i < lines; ++i) {
    order_json["line_items"].push_back({{"uid", id + "-" + std::to_string(i)},
                                        {"name", "Dish " + std::to_string(i)},
                                        {"quantity", "1"},
                                        {"note", variant + std::string(1800, 'n')}});
  }
  return order_json;
}

// Without a cursor the member is left out altogether, which is how a search's last page looks.
// With one, the service is told that more orders follow.
FakeReply page(const std::vector<Json>& orders, const std::string& cursor = {}) {
  Json body{{"orders", orders}};
  if (!cursor.empty()) body["cursor"] = cursor;
  return FakeReply::json(200, body.dump());
}

std::vector<std::string> ticket_ids(const SseEvent& listing) {
  std::vector<std::string> ids;
  // The parsed document is kept in a variable because the loop only refers to a part of it.
  // Indexing a temporary in the loop header would leave the loop reading a destroyed value.
  const Json parsed = Json::parse(listing.data);
  for (const Json& ticket : parsed["orders"]) ids.push_back(ticket["id"]);
  return ids;
}

// Starts with two open orders, a at 5 minutes and b at 10, so b leads in a list sorted oldest
// first. Tests change what Square holds by scripting new replies and then wait for the shared poll
// to bring the difference to the streams.
class KdsEventsTest : public ::testing::Test {
 protected:
  KdsEventsTest() {
    // Scripted before the service starts, so that even its first search finds both orders.
    fake.script("POST", "/v2/orders/search", page({order("a", 5), order("b", 10)}));
    service = start();
  }
  [[nodiscard]] std::unique_ptr<RunningService> start() const {
    return std::make_unique<RunningService>(ServiceOptions{
        .worker_threads = 8, .settings = with_configured_credentials(fake_square_settings(fake))});
  }
  // Stops the service, and with it the polling, while the fake is still there to answer.
  ~KdsEventsTest() override { service.reset(); }

  [[nodiscard]] std::unique_ptr<SseClient> open(std::vector<std::string> headers = {}) const {
    return std::make_unique<SseClient>(service->port(), SseOptions{.headers = std::move(headers)});
  }
  // A stream that has had its whole list.
  [[nodiscard]] std::unique_ptr<SseClient> open_listed() const {
    // Reading up to the whole list puts the stream past its start. What a test reads afterwards
    // are changes, and a change made from now on cannot already be contained in the list.
    auto stream = open();
    EXPECT_EQ(stream->status(), 200) << stream->head() << stream->body();
    EXPECT_TRUE(stream->next_named("orders", 10s)) << "no whole list";
    return stream;
  }
  [[nodiscard]] HttpResult complete(const std::string& order_id) const {
    return service->call(post_json("/kds/complete", Json{{"order_id", order_id}}.dump()));
  }

  FakeSquare fake;
  std::unique_ptr<RunningService> service;
};

TEST_F(KdsEventsTest, AStreamStartsWithTheWholeListAndTheConnection) {
  auto stream = open();
  ASSERT_EQ(stream->status(), 200);
  EXPECT_NE(stream->head().find("Content-Type: text/event-stream"), std::string::npos)
      << stream->head();
  const auto listing = stream->next_named("orders", 10s);
  ASSERT_TRUE(listing);
  // The reply had a before b; the stream lists the older b first, as the ordinary listing does.
  EXPECT_EQ(ticket_ids(*listing), (std::vector<std::string>{"square:b", "square:a"})) << listing->data;
  const auto connection = stream->next_named("connection", 10s);
  ASSERT_TRUE(connection);
  const Json state = Json::parse(connection->data);
  EXPECT_EQ(state["square"], "reachable");
  EXPECT_TRUE(state["last_good_poll"].is_string());
}

TEST_F(KdsEventsTest, AKitchenChangeOnOneConnectionReachesEveryOtherStream) {
  std::vector<std::unique_ptr<SseClient>> streams;
  // As many streams as the service has worker threads. The two changes below must still be
  // answered while all of them stay open.
  for (int i = 0; i < 8; ++i) streams.push_back(open_listed());
  ASSERT_EQ(complete("square:a").status, 200);
  ASSERT_EQ(service->call(post_json("/kds/item-status",
                                    R"({"order_id":"square:b","item_id":"b-1","status":"completed"})"))
                .status,
            200);
  // Each stream gets both changes, in order, each with an id.
  const Json expected[] = {
      {{"order_id", "square:a"}, {"change", "status"}, {"status", "completed"}},
      {{"order_id", "square:b"}, {"change", "item"}, {"item_id", "b-1"}, {"status", "completed"}},
  };
  for (auto& stream : streams) {
    for (const Json& want : expected) {
      const auto event = stream->next_named("kitchen", 5s);
      ASSERT_TRUE(event);
      EXPECT_FALSE(event->id.empty());
      const Json change = Json::parse(event->data);
      // Only the members named in the expectation are compared, so an event may carry more than
      // these.
      for (const auto& [key, value] : want.items()) EXPECT_EQ(change[key], value) << key;
    }
  }
}

// A cancelled order's acknowledgement on one screen reaches every screen as
// a kitchen change and stays in the order's entry, the rest of it untouched.
TEST_F(KdsEventsTest, AVoidAcknowledgedOnOneScreenReachesEveryOtherAndIsKept) {
  ASSERT_EQ(complete("square:a").status, 200);
  std::vector<std::unique_ptr<SseClient>> streams;
  for (int i = 0; i < 2; ++i) streams.push_back(open_listed());
  const HttpResult acked =
      service->call(post_json("/kds/void-ack", R"({"order_id":"square:a"})"));
  ASSERT_EQ(acked.status, 200) << acked.body;
  const Json reply = Json::parse(acked.body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["order_id"], "square:a");
  ASSERT_TRUE(reply["void_acked_at"].is_string());
  for (auto& stream : streams) {
    const auto event = stream->next_named("kitchen", 5s);
    ASSERT_TRUE(event);
    const Json change = Json::parse(event->data);
    EXPECT_EQ(change["change"], "void-ack");
    EXPECT_EQ(change["order_id"], "square:a");
    EXPECT_EQ(change["void_acked_at"], reply["void_acked_at"]);
    EXPECT_TRUE(change["seq"].is_number_unsigned());
  }
  const Json entry =
      Json::parse(read_file(service->data_dir() / "kds_square_state.json"))["orders"]["square:a"];
  EXPECT_EQ(entry["void_acked_at"], reply["void_acked_at"]);
  EXPECT_EQ(entry["status"], "completed") << "the acknowledgement changes nothing else";
}

TEST_F(KdsEventsTest, ChangesAtSquareArriveAsOrderEvents) {
  // Between the two polls a gains a line, b is cancelled and c is new, so one poll has to produce
  // each of the three kinds of change.
  Json grown = order("a", 5);
  grown["line_items"].push_back({{"uid", "a-2"}, {"name", "Tea"}, {"quantity", "1"}});
  Json cancelled = order("b", 10);
  cancelled["state"] = "CANCELED";
  // The replies are handed out in turn and the last one repeats, so the polls after the second
  // find nothing new.
  fake.script("POST", "/v2/orders/search",
              {page({order("a", 5), order("b", 10)}), page({grown, cancelled, order("c", 1)})});
  auto stream = open_listed();
  // Collected by order id, because the order in which one poll's changes arrive is not part of
  // this test.
  std::map<std::string, Json> changes;
  while (changes.size() < 3) {
    const auto event = stream->next_named("order", 10s);
    ASSERT_TRUE(event) << "the next poll's changes did not come";
    const Json change = Json::parse(event->data);
    changes[change["id"]] = change;
  }
  EXPECT_EQ(changes["square:a"]["change"], "changed");
  // Names the new line only; the ticket that comes with the event holds both lines.
  EXPECT_EQ(changes["square:a"]["added_lines"], Json::array({"a-2"}));
  EXPECT_EQ(changes["square:a"]["ticket"]["items"].size(), 2U);
  EXPECT_EQ(changes["square:b"]["change"], "cancelled");
  // A cancelled order has no ticket to show, so the member is there but null.
  EXPECT_TRUE(changes["square:b"]["ticket"].is_null());
  EXPECT_EQ(changes["square:c"]["change"], "added");
  EXPECT_EQ(changes["square:c"]["ticket"]["id"], "square:c");
}

// A completed ticket that gains an item at Square comes back with only the
// new item to make; the state file carries what it needs, and the next bump
// clears it.
TEST_F(KdsEventsTest, ACompletedTicketThatGainsItemsComesBackAdded) {
  Json grown = order("a", 5);
  grown["line_items"].push_back({{"uid", "a-2"}, {"name", "Tea"}, {"quantity", "1"}});
  Json changed_b = order("b", 10);
  // Order b changes its quantity while still open. It is the counterpart to a, which changes after
  // it was completed.
  changed_b["line_items"][0]["quantity"] = "2";
  fake.script("POST", "/v2/orders/search", page({order("a", 5), order("b", 10)}));
  auto stream = open_listed();
  // The bump has to be stored before Square's reply grows. The other way round, a would still be
  // open when the line arrives and would count as an ordinary change.
  ASSERT_EQ(complete("square:a").status, 200);
  fake.script("POST", "/v2/orders/search", page({grown, changed_b}));
  std::map<std::string, Json> tickets;
  while (tickets.size() < 2) {
    const auto event = stream->next_named("order", 10s);
    ASSERT_TRUE(event) << "the changes did not come";
    const Json change = Json::parse(event->data);
    tickets[change["id"]] = change["ticket"];
  }
  const Json& a = tickets["square:a"];
  EXPECT_EQ(a["kds_status"], "active");
  EXPECT_EQ(a["added_item_ids"], Json::array({"a-2"}));
  // The line a-1 was not marked by itself, only its ticket was completed. When the ticket returns,
  // the old line must read completed so that the kitchen makes the tea alone.
  EXPECT_EQ(a["items"][0]["kds_status"], "completed");
  EXPECT_EQ(a["items"][1]["kds_status"], "active");
  // An open ticket that changed is not brought back: it was never gone.
  EXPECT_FALSE(tickets["square:b"].contains("added_item_ids"));
  EXPECT_EQ(tickets["square:b"]["items"][0]["kds_status"], "active");

  // Read from the file, because the returned state has to be stored and not just sent out with the
  // event.
  const Json entry = Json::parse(read_file(service->data_dir() / "kds_square_state.json"))["orders"]["square:a"];
  EXPECT_EQ(entry["status"], "active");
  EXPECT_EQ(entry["added_item_ids"], Json::array({"a-2"}));
  EXPECT_EQ(entry["item_statuses"]["a-1"]["status"], "completed");

  ASSERT_EQ(complete("square:a").status, 200);
  const Json bumped = Json::parse(read_file(service->data_dir() / "kds_square_state.json"))["orders"]["square:a"];
  EXPECT_EQ(bumped["status"], "completed");
  // The member is removed and not left as an empty list, both in the file and in the listing
  // below.
  EXPECT_FALSE(bumped.contains("added_item_ids"));
  const Json listing = Json::parse(service->get("/kds/orders").body);
  for (const Json& ticket : listing["orders"]) EXPECT_FALSE(ticket.contains("added_item_ids"));
}

TEST_F(KdsEventsTest, SquareCallsStayTheSameWithMoreStreams) {
  // Calls during a fixed span with 1, 8 and 32 streams open: one shared poll.
  std::vector<std::size_t> searches;
  for (const int count : {1, 8, 32}) {
    std::vector<std::unique_ptr<SseClient>> streams;
    for (int i = 0; i < count; ++i) streams.push_back(open_listed());
    fake.clear();
    std::this_thread::sleep_for(8s);
    searches.push_back(fake.requests_to("POST", "/v2/orders/search").size());
    // Receipt numbers are asked for new orders, else once a minute at most.
    EXPECT_LE(fake.requests_to("GET", "/v2/payments").size(), 1U);
  }
  EXPECT_GE(searches[0], 3U);  // every 2 s
  EXPECT_NEAR(static_cast<double>(searches[1]), static_cast<double>(searches[0]), 1.0);
  EXPECT_NEAR(static_cast<double>(searches[2]), static_cast<double>(searches[0]), 1.0);
}

TEST_F(KdsEventsTest, TheCursorIsFollowedThroughTheWindow) {
  // The field searches is the number of requests needed to reach the end of the window. The first
  // of them has no cursor, so one fewer cursor is expected.
  struct Case {
    const char* name;
    std::vector<FakeReply> pages;
    std::vector<std::string> listed;
    std::size_t searches;
  };
  const Case cases[] = {
      {"three pages, the last without a cursor",
       {page({order("a", 1), order("b", 2)}, "c1"), page({order("c", 3), order("d", 4)}, "c2"),
        page({order("e", 5)})},
       {"square:e", "square:d", "square:c", "square:b", "square:a"},
       3},
      {"an order a shifted page repeats is listed once; a page of nothing new ends the search",
       {page({order("a", 1), order("b", 2)}, "c1"), page({order("b", 2), order("c", 3)}, "c2"),
        page({order("c", 3)}, "c3"), page({order("never", 4)})},
       {"square:c", "square:b", "square:a"},
       3},
      {"a page that reaches past the window ends the search",
       {page({order("a", 1), order("old", 13 * 60)}, "c1"), page({order("never", 14 * 60)})},
       {"square:a"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("POST", "/v2/orders/search", c.pages);
    // Forgets the recorded requests only; the pages scripted on the line before stay in place.
    fake.clear();
    auto stream = open();
    const auto listing = stream->next_named("orders", 10s);
    ASSERT_TRUE(listing);
    EXPECT_EQ(ticket_ids(*listing), c.listed);
    // Later polls repeat the last page, which has no cursor to follow.
    std::vector<std::string> cursors;
    for (const RecordedRequest& search : fake.requests_to("POST", "/v2/orders/search")) {
      const Json body = Json::parse(search.body);
      // The shared poll asks for 100 orders a page.
      EXPECT_EQ(body["limit"], 100);
      if (body.contains("cursor")) cursors.push_back(body["cursor"]);
    }
    std::vector<std::string> expected;
    // In the first case three searches give c1 and c2. In the second c3 must not appear, because
    // the page that offered it held nothing new. In the third the list is empty: the order 13
    // hours old ends the search before c1 is used.
    for (std::size_t i = 1; i < c.searches; ++i) expected.push_back("c" + std::to_string(i));
    EXPECT_EQ(cursors, expected);
    stream.reset();
    // Tear the poll down between cases: a fresh service.
    service.reset();
    // The new service has no list from the previous case, so the next stream cannot start with old
    // tickets.
    service = start();
  }
  // The listing for every other caller still reads one page.
  fake.script("POST", "/v2/orders/search", {page({order("a", 1)}, "c1"), page({order("b", 2)})});
  fake.clear();
  // The first page offers the cursor c1, yet only one search is made and only its one order is
  // listed.
  const HttpResult listing = service->get("/kds/orders");
  ASSERT_EQ(listing.status, 200);
  EXPECT_EQ(Json::parse(listing.body)["orders"].size(), 1U);
  EXPECT_EQ(fake.requests_to("POST", "/v2/orders/search").size(), 1U);
}

TEST_F(KdsEventsTest, TheSixtyFifthStreamIsRefusedUntilOneCloses) {
  std::vector<std::unique_ptr<SseClient>> streams;
  // The status is enough here: a stream takes its place when it is accepted, whether or not its
  // list has been read.
  for (int i = 0; i < 64; ++i) {
    streams.push_back(open());
    ASSERT_EQ(streams.back()->status(), 200) << i;
  }
  // A refusal is an ordinary JSON reply with a detail and a Retry-After header, not an event
  // stream, so its body can be parsed as a whole.
  auto refused = open();
  EXPECT_EQ(refused->status(), 503);
  EXPECT_NE(Json::parse(refused->body())["detail"].get<std::string>().find("Too many open event streams"),
            std::string::npos);
  EXPECT_NE(refused->head().find("Retry-After: 10"), std::string::npos);
  streams.back()->close();
  streams.pop_back();
  // The closed connection frees its place once the server hears of the close:
  // at once when its I/O thread reads the end, at the latest when the stream's
  // next writes fail (a connection event goes out after every poll, 2 s).
  std::unique_ptr<SseClient> again;
  // 160 attempts with 50 ms between them allow at least 8 s, which spans several polls. A refused
  // client is dropped when the next one takes its place.
  for (int attempt = 0; attempt < 160; ++attempt) {
    again = open();
    if (again->status() == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(again->status(), 200);
}

TEST_F(KdsEventsTest, LastEventIdResumesWithWhatWasMissed) {
  auto first = open_listed();
  ASSERT_EQ(complete("square:a").status, 200);
  const auto seen = first->next_named("kitchen", 5s);
  ASSERT_TRUE(seen);
  // The stream is gone before the next two changes are made, so they can reach this screen only by
  // being sent again.
  first.reset();
  ASSERT_EQ(complete("square:b").status, 200);
  ASSERT_EQ(service->call(post_json("/kds/recall", R"({"order_id":"square:a"})")).status, 200);

  // The id is that of the last event the first stream read. Resuming must start right after it:
  // the completion of a is not repeated.
  auto resumed = open({"Last-Event-ID: " + seen->id});
  ASSERT_EQ(resumed->status(), 200);
  std::vector<std::string> got;
  while (got.size() < 2) {
    const auto event = resumed->next(5s);
    ASSERT_TRUE(event) << "missed events did not come";
    // Other events, such as the state of the connection, may come in between and are passed over.
    // A whole list would mean that the service did not recognise the id.
    ASSERT_NE(event->name, "orders") << "a whole list instead of the missed events";
    if (event->name == "kitchen") got.push_back(Json::parse(event->data)["change"]);
  }
  // The completion of b comes before the recall of a, in the order in which they were made.
  EXPECT_EQ(got, (std::vector<std::string>{"status", "recall"}));

  // An id the service cannot serve (another run, or nonsense) gets the whole list.
  for (const char* id : {"someotherrun-3", "garbage", ""}) {
    SCOPED_TRACE(id);
    auto fresh = open({std::string{"Last-Event-ID: "} + id});
    const auto event = fresh->next_named("orders", 5s);
    ASSERT_TRUE(event);
  }
}

// One order as a screen shows it from the kitchen events it applies, by the
// board's rule: an event numbered at most as the newest applied is left out.
struct ShownOrder {
  std::string status = "active";
  std::set<std::string> done;  // the items marked done
  std::optional<std::uint64_t> held;

  void apply(const Json& event) {
    const std::uint64_t seq = event["seq"];
    if (held && seq <= *held) return;
    held = seq;
    if (event["change"] == "item") {
      if (event["status"] == "completed") {
        done.insert(event["item_id"]);
      } else {
        done.erase(event["item_id"]);
      }
      return;
    }
    status = event["status"];
    done.clear();
    for (const auto& [id, mark] : event["item_statuses"].items()) {
      if (mark["status"] == "completed") done.insert(id);
    }
  }
  [[nodiscard]] bool operator==(const ShownOrder& other) const {
    return status == other.status && done == other.done;
  }
};

ShownOrder saved_order(const std::filesystem::path& state_file, const std::string& id) {
  ShownOrder saved;
  const Json entry = Json::parse(read_file(state_file))["orders"][id];
  saved.status = entry["status"];
  for (const auto& [item, mark] : entry["item_statuses"].items()) {
    if (mark["status"] == "completed") saved.done.insert(item);
  }
  return saved;
}

// Two changes of one order at the same moment, many times over: each
// stream's events, applied as a screen applies them, end as the state file
// does, whichever change the kitchen saved last.
TEST_F(KdsEventsTest, ScreensEndAsTheFileAfterTwoChangesToOneOrderAtOnce) {
  const HttpCall mark_a =
      post_json("/kds/item-status", R"({"order_id":"square:a","item_id":"a-1","status":"completed"})");
  const HttpCall recall_a = post_json("/kds/recall", R"({"order_id":"square:a"})");
  const HttpCall bump_b = post_json("/kds/complete", R"({"order_id":"square:b"})");
  const HttpCall recall_b = post_json("/kds/recall", R"({"order_id":"square:b"})");
  struct Pair {
    const char* name;
    const std::string order_id;
    const HttpCall* first;
    const HttpCall* second;
  };
  const Pair pairs[] = {{"an item mark and a recall", "square:a", &mark_a, &recall_a},
                        {"a bump and a recall", "square:b", &bump_b, &recall_b}};
  std::vector<std::unique_ptr<SseClient>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(open_listed());
  std::vector<std::map<std::string, ShownOrder>> shown(streams.size());
  const auto state_file = service->data_dir() / "kds_square_state.json";
  constexpr int TRIALS = 300;
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    int differing = 0;
    for (int trial = 0; trial < TRIALS; ++trial) {
      std::latch go{2};
      HttpResult replies[2];
      std::thread other{[&] {
        go.arrive_and_wait();
        replies[1] = service->call(*pair.second);
      }};
      go.arrive_and_wait();
      replies[0] = service->call(*pair.first);
      other.join();
      ASSERT_EQ(replies[0].status, 200) << replies[0].body;
      ASSERT_EQ(replies[1].status, 200) << replies[1].body;
      const ShownOrder saved = saved_order(state_file, pair.order_id);
      for (std::size_t i = 0; i < streams.size(); ++i) {
        for (int events = 0; events < 2; ++events) {
          const auto event = streams[i]->next_named("kitchen", 5s);
          ASSERT_TRUE(event) << "trial " << trial << ": stream " << i << " missed a change";
          shown[i][pair.order_id].apply(Json::parse(event->data));
        }
        if (!(shown[i][pair.order_id] == saved)) ++differing;
      }
    }
    EXPECT_EQ(differing, 0) << "screens that ended otherwise than the file, of "
                            << TRIALS * streams.size();
  }
}

// A bump while 30 screens open their streams at once on a large state file:
// the bump is answered, and every screen ends showing it, whether its whole
// list was built before the bump or after.
TEST_F(KdsEventsTest, ABumpDuringThirtyReconnectsReachesEveryScreen) {
  constexpr int ENTRIES = 20'000;
  Json orders = Json::object();
  for (int i = 0; i < ENTRIES; ++i) {
    orders["square:older-" + std::to_string(i)] = {{"status", "completed"},
                                                   {"updated_at", "2026-12-20T12:00:00+00:00"},
                                                   {"item_statuses", Json::object()}};
  }
  const auto state_file = service->data_dir() / "kds_square_state.json";
  write_file(state_file, Json{{"orders", orders}}.dump());
  auto first = open_listed();  // the poll has run: every later stream gets its list at once

  constexpr int SCREENS = 30;
  std::latch go{SCREENS + 1};
  std::vector<std::string> failures(SCREENS);
  std::vector<std::thread> screens;
  for (int i = 0; i < SCREENS; ++i) {
    screens.emplace_back([&, i] {
      go.arrive_and_wait();
      SseClient stream{service->port()};
      if (stream.status() != 200) {
        failures[i] = "status " + std::to_string(stream.status());
        return;
      }
      // The ticket as this screen shows it: from its whole list, then its events.
      std::string status;
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (status != "completed" && std::chrono::steady_clock::now() < until) {
        const auto event = stream.next(1s);
        if (!event) continue;
        if (event->name == "orders") {
          const Json listing = Json::parse(event->data);
          for (const Json& ticket : listing["orders"]) {
            if (ticket["id"] == "square:a") status = ticket["kds_status"];
          }
        } else if (event->name == "kitchen") {
          const Json change = Json::parse(event->data);
          if (change["order_id"] == "square:a" && !status.empty()) status = change["status"];
        }
      }
      if (status != "completed") failures[i] = "shows square:a as '" + status + "'";
    });
  }
  go.arrive_and_wait();
  std::this_thread::sleep_for(20ms);
  const HttpResult bumped = complete("square:a");
  for (std::thread& t : screens) t.join();
  ASSERT_EQ(bumped.status, 200) << bumped.body;
  for (int i = 0; i < SCREENS; ++i) EXPECT_EQ(failures[i], "") << "screen " << i;
  const Json saved = Json::parse(read_file(state_file))["orders"];
  EXPECT_EQ(saved.size(), static_cast<std::size_t>(ENTRIES + 1));
  EXPECT_EQ(saved["square:a"]["status"], "completed");
}

TEST_F(KdsEventsTest, BoardSettingsAreKeptForTheKitchenAndSentToEveryScreen) {
  const auto file = service->data_dir() / "kds_board_settings.json";
  const HttpResult defaults = service->get("/kds/board-settings");
  ASSERT_EQ(defaults.status, 200);
  EXPECT_EQ(defaults.body, R"({"ok":true,"amber_minutes":5,"red_minutes":10,"scheduled_lead_minutes":15})");
  // Asking for the settings answers with the defaults and must not write them to disk.
  EXPECT_FALSE(std::filesystem::exists(file));

  auto a = open_listed();
  auto b = open_listed();
  const auto put = [this](const std::string& body) {
    return service->call(json_call("PUT", "/kds/board-settings", body));
  };
  // The member left out keeps its value, 15, and the reply gives all three as they now stand.
  const HttpResult saved = put(R"({"amber_minutes":3,"red_minutes":7})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"ok":true,"amber_minutes":3,"red_minutes":7,"scheduled_lead_minutes":15})");
  for (auto* stream : {a.get(), b.get()}) {
    const auto event = stream->next_named("board-settings", 5s);
    ASSERT_TRUE(event);
    EXPECT_EQ(Json::parse(event->data)["amber_minutes"], 3);
  }
  // Kept as text, so the refused changes below can be shown to leave the file as it was, byte for
  // byte.
  const std::string stored = read_file(file);
  EXPECT_EQ(Json::parse(stored)["red_minutes"], 7);
  // A new screen gets them with its whole list.
  auto c = open();
  const auto first = c->next_named("board-settings", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(first->data)["red_minutes"], 7);

  // Zero and 241 minutes are out of range, and so is a negative lead. Amber equal to red is
  // refused, since amber has to come first. A number in quotes, a null and a body that is not an
  // object are refused as well.
  for (const char* bad : {R"({"amber_minutes":0})", R"({"red_minutes":241})",
                          R"({"amber_minutes":8,"red_minutes":8})", R"({"amber_minutes":"5"})",
                          R"({"red_minutes":null})", R"({"scheduled_lead_minutes":-1})", "[]"}) {
    SCOPED_TRACE(bad);
    const HttpResult refused = put(bad);
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(read_file(file), stored);
  }
  // A file edited by hand: each bad member falls back alone.
  write_file(file, R"({"amber_minutes":"x","red_minutes":30,"scheduled_lead_minutes":5000})");
  // The file is read again without a restart. Amber falls back to the default 5, not to the 3
  // saved earlier, and the lead of 5000 falls back to 15, while the valid 30 for red is kept.
  EXPECT_EQ(service->get("/kds/board-settings").body,
            R"({"ok":true,"amber_minutes":5,"red_minutes":30,"scheduled_lead_minutes":15})");
}

TEST_F(KdsEventsTest, ThreeHundredOrdersInOnePollReachEveryReadingStream) {
  std::vector<std::unique_ptr<SseClient>> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(open_listed());
  // Three pages a poll, the same each time.
  std::vector<std::vector<Json>> pages(3);
  for (int i = 0; i < 300; ++i) pages[i / 100].push_back(order("n" + std::to_string(i), 1 + i / 60));
  std::vector<FakeReply> replies;
  for (int poll = 0; poll < 40; ++poll) {
    replies.push_back(page(pages[0], "c1"));
    replies.push_back(page(pages[1], "c2"));
    replies.push_back(page(pages[2]));
  }
  fake.script("POST", "/v2/orders/search", replies);

  std::vector<std::set<std::string>> seen(streams.size());
  std::vector<int> whole_lists(streams.size(), 0);
  std::vector<std::thread> readers;
  for (std::size_t s = 0; s < streams.size(); ++s) {
    readers.emplace_back([&, s] {
      while (seen[s].size() < 300) {
        const auto event = streams[s]->next(15s);
        if (!event) return;
        if (event->name == "orders") {
          ++whole_lists[s];
          for (const std::string& id : ticket_ids(*event)) {
            if (id.starts_with("square:n")) seen[s].insert(id);
          }
        } else if (event->name == "order") {
          const Json change = Json::parse(event->data);
          if (!change["ticket"].is_null()) seen[s].insert(change["id"].get<std::string>());
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (std::size_t s = 0; s < streams.size(); ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(seen[s].size(), 300U);
    EXPECT_GE(whole_lists[s], 1) << "the burst came as single events";
  }
  EXPECT_EQ(service->service().context().event_hub->stats().dropped, 0U);
}

// Every poll changes all 50 tickets of 64 lines with long notes (about 6 MB
// of events a poll): a reading screen still gets each bump within 2 s, and
// a screen that takes no bytes is closed within 20 s, its place freed.
TEST_F(KdsEventsTest, ALargeBoardKeepsAReadingStreamCurrentAndClosesOneThatDoesNotRead) {
  const auto board = [](const std::string& variant) {
    std::vector<Json> orders;
    for (int i = 0; i < 50; ++i) orders.push_back(large_order("o" + std::to_string(i), 64, variant));
    return page(orders);
  };
  const FakeReply boards[] = {board("a"), board("b")};
  ASSERT_GT(boards[0].body.size(), 5'500'000U);
  service.reset();
  fake.script("POST", "/v2/orders/search", boards[0]);
  service = start();
  http::EventHub& hub = *service->service().context().event_hub;

  auto reader = open_listed();
  SseClient stalled{service->port(), SseOptions{.receive_buffer = 4096}};
  ASSERT_EQ(stalled.status(), 200);
  const auto stalled_opened = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  // Each search gets the other board.
  std::thread flipping([&] {
    std::size_t searches = fake.requests_to("POST", "/v2/orders/search").size();
    for (int i = 1; !done; ++i) {
      fake.script("POST", "/v2/orders/search", boards[i % 2]);
      while (!done && fake.requests_to("POST", "/v2/orders/search").size() == searches) {
        std::this_thread::sleep_for(20ms);
      }
      searches = fake.requests_to("POST", "/v2/orders/search").size();
    }
  });
  std::mutex mutex;
  std::set<std::string> bumped;  // as the reading stream heard of them
  std::size_t order_events = 0;  // and whole lists
  std::thread reading([&] {
    while (!done) {
      const auto event = reader->next(200ms);
      if (!event) continue;
      const std::lock_guard hold{mutex};
      if (event->name == "order" || event->name == "orders") ++order_events;
      if (event->name == "kitchen") bumped.insert(Json::parse(event->data)["order_id"].get<std::string>());
    }
  });
  const auto heard = [&](const std::string& id) {
    const std::lock_guard hold{mutex};
    return bumped.contains(id);
  };
  for (int i = 0; i < 7; ++i) {
    const std::string id = "square:o" + std::to_string(i);
    ASSERT_EQ(complete(id).status, 200);
    const auto asked = std::chrono::steady_clock::now();
    while (!heard(id) && std::chrono::steady_clock::now() - asked < 2s) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(heard(id)) << "bump " << i << " did not reach the reading stream within 2 s";
    std::this_thread::sleep_for(1s);
  }
  while (hub.stream_count() > 1 && std::chrono::steady_clock::now() - stalled_opened < 20s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(hub.stream_count(), 1U) << "the stream that does not read still holds its place";
  EXPECT_EQ(hub.stats().dropped, 1U);
  done = true;
  flipping.join();
  reading.join();
  EXPECT_FALSE(reader->closed());
  EXPECT_GT(order_events, 3U) << "the polls' changes never reached the reading stream";
  std::printf("order events and whole lists: %zu; whole lists in place of events: %llu\n", order_events,
              static_cast<unsigned long long>(hub.stats().whole_lists));
  EXPECT_TRUE(stalled.wait_closed(2s)) << "its connection is still open";
}

// A tablet's requests straight to the service's dispatch (its address is
// not this machine's), with the stream's output played by the test.
class TabletStreams : public KdsEventsTest {
 protected:
  static constexpr const char* TABLET = "192.168.1.20";

  [[nodiscard]] http::Response ask(const std::string& method, const std::string& target,
                                   std::vector<std::string> headers, const std::string& peer,
                                   std::string body = {}) const {
    http::Request r;
    r.method = method;
    r.path = target;
    r.headers.emplace_back("Host", "127.0.0.1:8003");
    for (const std::string& line : headers) {
      const std::size_t colon = line.find(':');
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    r.body = std::move(body);
    r.peer_address = peer;
    return service->service().app().handle(std::move(r));
  }
  // Pairs a tablet at `peer` under `name`: its cookie header.
  [[nodiscard]] std::string pair(const std::string& peer, const std::string& name) const {
    const http::Response code = ask("POST", "/pairing/code", {}, "127.0.0.1");
    const std::string digits = Json::parse(code.body)["code"];
    const http::Response paired = ask("POST", "/pairing/pair", {"Content-Type: application/json"}, peer,
                                      Json{{"code", digits}, {"name", name}}.dump());
    EXPECT_EQ(paired.status, 200) << paired.body;
    const std::string* set = paired.header("Set-Cookie");
    return set == nullptr ? std::string{} : "Cookie: " + set->substr(0, set->find(';'));
  }
};

class RecordedOutput final : public http::StreamOutput {
 public:
  void write(std::shared_ptr<const std::string>, std::size_t, std::size_t,
             std::function<void(bool)> written) override {
    written(true);
  }
  void close() override { closed = true; }
  std::atomic<bool> closed{false};
};

TEST_F(TabletStreams, ATabletHoldsEightStreamsAndUnpairingEndsThemAtOnce) {
  const std::string tablet = pair(TABLET, "Grill");
  const std::string other = pair("192.168.1.21", "Pass");
  std::vector<http::Response> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(ask("GET", "/kds/events", {tablet}, TABLET));
    ASSERT_EQ(streams.back().status, 200) << streams.back().body;
    ASSERT_TRUE(streams.back().stream);
  }
  const http::Response ninth = ask("GET", "/kds/events", {tablet}, TABLET);
  EXPECT_EQ(ninth.status, 503);
  EXPECT_NE(ninth.body.find("Too many open event streams on this screen (8)"), std::string::npos) << ninth.body;
  const http::Response of_other = ask("GET", "/kds/events", {other}, "192.168.1.21");
  EXPECT_EQ(of_other.status, 200) << "another tablet has its own share";
  std::vector<std::unique_ptr<SseClient>> here;
  for (int i = 0; i < 9; ++i) {
    here.push_back(open());
    EXPECT_EQ(here.back()->status(), 200) << "this machine is limited only by the total";
  }

  auto output = std::make_shared<RecordedOutput>();
  streams.front().stream->start(output);
  const Json devices = Json::parse(ask("GET", "/pairing/devices", {}, "127.0.0.1").body)["devices"];
  std::string id;
  for (const Json& device : devices) {
    if (device["name"] == "Grill") id = device["id"];
  }
  ASSERT_FALSE(id.empty()) << devices;
  ASSERT_EQ(ask("DELETE", "/pairing/devices/" + id, {}, "127.0.0.1").status, 200);
  EXPECT_TRUE(output->closed) << "the unpaired tablet's stream is still open";
  http::EventHub& hub = *service->service().context().event_hub;
  EXPECT_EQ(hub.stream_count(), 1U + here.size());
  const http::Response again = ask("GET", "/kds/events", {tablet}, TABLET);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(Json::parse(again.body)["pairing_required"], true);
  EXPECT_EQ(ask("GET", "/kds/events", {other}, "192.168.1.21").status, 200);
}

}  // namespace
}  // namespace mirevo::test
