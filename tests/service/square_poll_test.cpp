// The shared poll against a fake Square that filters and sorts as Square
// does: one whole read, then only what changed; the whole window again on
// its schedule and when Square refuses the filter; and Square's quirks kept
// off the board.
#include <gtest/gtest.h>

#include <algorithm>

#include <iostream>
#include <map>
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

std::string ago(std::chrono::milliseconds age) {
  return utc_timestamp_text(system_now() - age);
}

Json order(const std::string& id, std::chrono::minutes age, int version = 1) {
  const std::string created = ago(age);
  return {{"id", id},
          {"location_id", "L1"},
          {"state", "OPEN"},
          {"version", version},
          {"created_at", created},
          {"updated_at", created},
          {"line_items",
           {{{"uid", id + "-1"},
             {"name", "Soup"},
             {"quantity", "1"},
             {"note", "a note long enough to make the order as large as a real one's lines are"},
             {"base_price_money", {{"amount", 450}, {"currency", "USD"}}},
             {"total_money", {{"amount", 450}, {"currency", "USD"}}}}}},
          {"total_money", {{"amount", 450}, {"currency", "USD"}}}};
}

// The order at its next version, updated `age` ago, with `change` applied.
Json next_version(Json copy, std::chrono::milliseconds age = 0ms) {
  copy["version"] = copy["version"].get<int>() + 1;
  copy["updated_at"] = ago(age);
  return copy;
}

Json with_line(Json copy, const std::string& uid) {
  copy["line_items"].push_back({{"uid", uid}, {"name", "Tea"}, {"quantity", "1"}});
  return copy;
}

bool filtered(const RecordedRequest& search) {
  return Json::parse(search.body)["query"].contains("filter");
}

class SquarePollTest : public ::testing::Test {
 protected:
  void start(SharedPollOptions poll) {
    service = std::make_unique<RunningService>(
        ServiceOptions{.settings = with_configured_credentials(fake_square_settings(fake)),
                       .poll = poll});
  }
  ~SquarePollTest() override { service.reset(); }

  [[nodiscard]] std::unique_ptr<SseClient> open_listed() const {
    auto stream = std::make_unique<SseClient>(service->port());
    EXPECT_EQ(stream->status(), 200);
    EXPECT_TRUE(stream->next_named("orders", 10s)) << "no whole list";
    return stream;
  }
  [[nodiscard]] std::vector<RecordedRequest> searches() const {
    return fake.requests_to("POST", "/v2/orders/search");
  }
  // The next order event about `id`, skipping the others.
  static std::optional<Json> next_about(SseClient& stream, const std::string& id,
                                        std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const auto event = stream.next_named("order", 100ms);
      if (!event) continue;
      Json change = Json::parse(event->data);
      if (change["id"] == id) return change;
    }
    return std::nullopt;
  }
  [[nodiscard]] Json state_of(const std::string& id) const {
    return Json::parse(read_file(service->data_dir() / "kds_square_state.json"))["orders"][id];
  }

  FakeSquare fake;
  std::unique_ptr<RunningService> service;
};

TEST_F(SquarePollTest, AfterOneWholeReadEachPollAsksOnlyForWhatChanged) {
  std::map<std::string, Json> held;
  for (int i = 0; i < 500; ++i) {
    Json o = order("o" + std::to_string(i), std::chrono::minutes(5 + i));
    held[o["id"]] = o;
    fake.put_order(o);
  }
  // A minute of the real schedule in a twentieth of the time.
  start({.interval = 100ms, .whole_read_every = 15s, .receipts_every = 3s});
  auto stream = open_listed();
  const std::vector<RecordedRequest> first = searches();
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(filtered(first.front()));
  const FakeSquare::Traffic whole_read = fake.traffic("POST", "/v2/orders/search");
  // The whole read's pages: the searches before the first one for changes,
  // which a slow machine may already have made by now.
  const std::vector<RecordedRequest> so_far = searches();
  const auto pages = std::find_if(so_far.begin(), so_far.end(), filtered) - so_far.begin();
  EXPECT_EQ(pages, 5) << "500 orders, 100 a page";

  // One change a poll for a scaled minute.
  fake.clear();
  fake.reset_traffic();
  const auto began = std::chrono::steady_clock::now();
  std::size_t changed = 0;
  std::string last_changed;
  while (std::chrono::steady_clock::now() - began < 3s) {
    const std::size_t seen = searches().size();
    last_changed = "o" + std::to_string(changed++ % 500);
    held[last_changed] = next_version(held[last_changed]);
    fake.put_order(held[last_changed]);
    while (searches().size() == seen && std::chrono::steady_clock::now() - began < 4s) {
      std::this_thread::sleep_for(2ms);
    }
  }
  const FakeSquare::Traffic search = fake.traffic("POST", "/v2/orders/search");
  const FakeSquare::Traffic payments = fake.traffic("GET", "/v2/payments");
  const std::vector<RecordedRequest> asked = searches();
  for (const RecordedRequest& call : asked) {
    const Json body = Json::parse(call.body);
    ASSERT_TRUE(filtered(call)) << call.body;
    EXPECT_EQ(body["location_ids"], Json::array({"L1"}));
    EXPECT_EQ(body["limit"], 100);
    EXPECT_EQ(body["query"]["sort"], (Json{{"sort_field", "UPDATED_AT"}, {"sort_order", "ASC"}}));
    EXPECT_TRUE(body["query"]["filter"]["date_time_filter"]["updated_at"]["start_at"].is_string());
  }
  const std::size_t calls = search.calls + payments.calls;
  const std::size_t bytes = search.reply_bytes + payments.reply_bytes;
  // Were every poll a whole read, as before: its pages and a payments list each time.
  const double every_poll_whole =
      static_cast<double>(asked.size()) *
      static_cast<double>(whole_read.reply_bytes + fake.traffic("GET", "/v2/payments").reply_bytes /
                                                        std::max<std::size_t>(payments.calls, 1));
  std::cout << "500 orders, one change a poll, " << asked.size() << " polls: " << calls
            << " Square calls (" << payments.calls << " payments lists), " << bytes
            << " reply bytes; one whole read is " << whole_read.reply_bytes << " bytes\n";
  RecordProperty("calls_per_scaled_minute", static_cast<int>(calls));
  RecordProperty("reply_bytes_per_scaled_minute", static_cast<int>(bytes));
  EXPECT_LE(calls, asked.size() + 2) << "one search a poll and the payments list once";
  EXPECT_LE(static_cast<double>(bytes), 0.05 * every_poll_whole);

  // The last change is on every screen within a poll of its search.
  const auto event = next_about(*stream, "square:" + last_changed, 2s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->at("change"), "updated");
}

TEST_F(SquarePollTest, AnOrderUpdatedJustInsideTheOverlapIsNotLost) {
  Json a = order("a", 10min);
  fake.put_order(a);
  start({.interval = 100ms});
  auto stream = open_listed();
  // The newest change seen is now ...
  a = with_line(next_version(a), "a-2");
  fake.put_order(a);
  ASSERT_TRUE(next_about(*stream, "square:a"));
  // ... and an order whose change Square lists late, 20 s before it, still comes.
  Json late = order("late", 5min);
  late["updated_at"] = ago(20s);
  fake.put_order(late);
  const auto event = next_about(*stream, "square:late");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->at("change"), "added");
  std::size_t whole_reads = 0;
  for (const RecordedRequest& search : searches()) whole_reads += filtered(search) ? 0 : 1;
  EXPECT_EQ(whole_reads, 1U) << "found by a read of changes, not a whole read";
}

TEST_F(SquarePollTest, ThePeriodicWholeReadRemovesAnOrderThatVanished) {
  fake.put_order(order("stays", 10min));
  fake.put_order(order("vanishes", 20min));
  start({.interval = 100ms, .whole_read_every = 400ms});
  auto stream = open_listed();
  fake.remove_order("vanishes");
  const auto gone = next_about(*stream, "square:vanishes", 5s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at("change"), "removed");
  // Two whole reads without it; the filtered reads in between could not tell.
  std::size_t whole_reads = 0;
  for (const RecordedRequest& search : searches()) whole_reads += filtered(search) ? 0 : 1;
  EXPECT_GE(whole_reads, 3U);
  EXPECT_FALSE(next_about(*stream, "square:stays", 1s)) << "an order still there was touched";
}

TEST_F(SquarePollTest, ARefusedFilterFallsBackToAWholeRead) {
  Json a = order("a", 10min);
  fake.put_order(a);
  start({.interval = 100ms});
  auto stream = open_listed();
  fake.refuse_filters(true);
  fake.clear();
  a = with_line(next_version(a), "a-2");
  fake.put_order(a);
  const auto event = next_about(*stream, "square:a");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->at("change"), "changed");
  EXPECT_EQ(event->at("added_lines"), Json::array({"a-2"}));
  const std::vector<RecordedRequest> asked = searches();
  ASSERT_GE(asked.size(), 2U);
  EXPECT_TRUE(filtered(asked[0]));
  EXPECT_FALSE(filtered(asked[1])) << "the same poll reads the whole window";
  const auto connection = stream->next_named("connection", 2s);
  ASSERT_TRUE(connection);
  EXPECT_EQ(Json::parse(connection->data)["square"], "reachable");
}

FakeReply page(const std::vector<Json>& orders, const std::string& cursor = {},
               std::chrono::milliseconds delay = 0ms) {
  Json body{{"orders", orders}};
  if (!cursor.empty()) body["cursor"] = cursor;
  return FakeReply{.status = 200, .body = body.dump(), .delay = delay};
}

// Square's quirks, each against a ticket the kitchen has completed, with
// every poll a whole read.
TEST_F(SquarePollTest, SquaresQuirksStayOffTheBoard) {
  const Json a1 = order("a", 10min);
  const Json a2 = with_line(next_version(a1), "a-2");
  Json repriced = next_version(a1);
  repriced["line_items"][0]["base_price_money"]["amount"] = 900;
  repriced["line_items"][0]["total_money"]["amount"] = 900;
  repriced["total_money"]["amount"] = 900;
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;  // the last one repeats
    std::map<std::string, int> events;  // order events by change
    std::string status;                 // of the ticket at the end
  };
  const Case cases[] = {
      {"two versions of one order in alternating order",
       {page({a2, a1}), page({a1, a2}), page({a2, a1}), page({a1, a2}), page({a2, a1}), page({a1, a2})},
       {{"changed", 1}},
       "active"},
      {"a price-only change of a line", {page({repriced})}, {{"updated", 1}}, "completed"},
      {"one empty reply", {FakeReply::json(200, R"({"orders":[]})"), page({a1})}, {}, "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("POST", "/v2/orders/search", page({a1}));
    start({.interval = 100ms, .whole_read_every = 0ms});
    auto stream = open_listed();
    ASSERT_EQ(service->call(post_json("/kds/complete", R"({"order_id":"square:a"})")).status, 200);
    fake.clear();
    fake.script("POST", "/v2/orders/search", c.replies);
    // The events until some polls after the last scripted reply.
    std::map<std::string, int> events;
    while (fake.requests_to("POST", "/v2/orders/search").size() < c.replies.size() + 4) {
      const auto event = stream->next_named("order", 100ms);
      if (event) ++events[Json::parse(event->data)["change"].get<std::string>()];
    }
    while (const auto event = stream->next_named("order", 300ms)) {
      ++events[Json::parse(event->data)["change"].get<std::string>()];
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(state_of("square:a")["status"], c.status);
    if (c.status == "active") EXPECT_EQ(state_of("square:a")["added_item_ids"], Json::array({"a-2"}));
    service.reset();
  }
}

// Square answering slowly, a cursor on every page: the poll gives what it
// read by its deadline, and a screen that connects meanwhile gets the last
// good list at once.
TEST_F(SquarePollTest, ASlowSquareNeitherHoldsThePollNorANewScreen) {
  const Json a = order("a", 10min);
  const Json b = order("b", 5min);
  fake.script("POST", "/v2/orders/search", page({b, a}));
  start({.interval = 200ms, .deadline = 1500ms});
  auto first = open_listed();
  std::vector<FakeReply> slow;
  for (int i = 0; i < 10; ++i) slow.push_back(page({b}, "c" + std::to_string(i), 700ms));
  fake.script("POST", "/v2/orders/search", slow);
  fake.clear();
  ASSERT_TRUE(fake.wait_for_requests(1, 5s));
  const auto slow_from = std::chrono::steady_clock::now();
  while (first->next(1ms)) {
  }

  std::this_thread::sleep_for(200ms);
  const auto opened = std::chrono::steady_clock::now();
  SseClient second{service->port()};
  const auto listing = second.next_named("orders", 1s);
  ASSERT_TRUE(listing) << "no list while the poll waits on Square";
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 500ms);
  const Json listed = Json::parse(listing->data);
  std::vector<std::string> ids;
  for (const Json& ticket : listed["orders"]) ids.push_back(ticket["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"square:a", "square:b"}));

  // The slow poll ends at its deadline with the pages it read.
  const auto connection = first->next_named("connection", 5s);
  ASSERT_TRUE(connection);
  EXPECT_LT(std::chrono::steady_clock::now() - slow_from, 2500ms);
  EXPECT_EQ(Json::parse(connection->data)["square"], "reachable");
  EXPECT_LE(fake.requests_to("POST", "/v2/orders/search").size(), 4U);
}

}  // namespace
}  // namespace mirevo::test
