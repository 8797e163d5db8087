// The ticket-time rules as a table of cases (a scheduled release, a recall
// then a new bump, late by the threshold and by the due time, outliers left
// out, a station's finish and the lines' times), the median and the p90,
// a day's boundary in local time, and the CSV read back by a CSV reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/reports.h"
#include "record/ticket_times.h"

namespace mirevo {
namespace {

constexpr std::int64_t S = 1000;  // a second in milliseconds
// 2027-01-02T03:00:00Z
constexpr std::int64_t T = 1798858800LL * 1000;

// Times are offsets from T, due and created in milliseconds but lead in seconds, so a lead of 900
// stands beside a due of 3600 * S. An order given no due or lead leaves those fields unset, which
// makes it an unscheduled one.
KitchenEvent seen(std::int64_t created, std::optional<std::int64_t> due = std::nullopt,
                  std::optional<std::int64_t> lead = std::nullopt) {
  // The sighting comes 4 s after creation. The tests below see that gap as screen_delay_seconds 4
  // and as the CSV's "seen" time of 22:00:04, while the ticket itself is timed from created_ms.
  KitchenEvent e{.kind = "seen", .order_id = "square:a", .at_ms = T + created + 4 * S};
  e.created_ms = T + created;
  if (due) e.due_ms = T + *due;
  e.lead_seconds = lead;
  // Pairs of line id and name: an "item" event names the id as its subject ("l1"), and the
  // ticket's line times are keyed by the name ("Burger").
  e.lines = R"([["l1","Burger"],["l2","Fries"]])";
  e.name = "Ann";
  return e;
}
// Builds every event after the sighting. The subject is a station or a line id and stays empty for
// whole-order events; passing "active" as the status of an item takes its mark back.
KitchenEvent at(const char* kind, std::int64_t when, std::string subject = {},
                std::string status = "completed") {
  KitchenEvent e{.kind = kind, .order_id = "square:a", .subject = std::move(subject),
                 .at_ms = T + when, .status = std::move(status)};
  // The completion carries the red threshold of 600 s with it, so a case is judged late by the
  // event's own value: 601 s is late, 600 s is not.
  if (e.kind == "completed") e.red_seconds = 600;
  return e;
}

struct Case {
  const char* what;
  std::vector<KitchenEvent> events;
  // In milliseconds after T, while ms is the length from that start. For the scheduled case they
  // are 2700 s and 300 s, since the completion comes at 3000 s.
  std::int64_t start;                 // after T
  std::optional<std::int64_t> ms;     // end - start
  bool late;
  int recalls;
  // False for an outlier. Such a ticket is still returned with its times, only marked.
  bool kept;
};

TEST(TicketTimes, TheRulesOfATicketsTime) {
  // The release is due less lead: 3600 - 900 = 2700 s, used when the completion at 3000 s follows
  // it but dropped for created_at when the completion comes at 500 s. With due at 600 s the sum is
  // -300 s, before creation, so the start stays at 0. A recall keeps the first end (300 s) and
  // counts one; an undo discards that end, so the later bump at 400 s counts.
  const std::vector<Case> cases = {
      {"created to the first completion", {seen(0), at("completed", 300 * S)}, 0, 300 * S, false, 0, true},
      {"past the red threshold kept with the completion",
       {seen(0), at("completed", 601 * S)}, 0, 601 * S, true, 0, true},
      {"exactly the threshold is not late", {seen(0), at("completed", 600 * S)}, 0, 600 * S, false, 0, true},
      {"past due_at", {seen(0, 200 * S), at("completed", 300 * S)}, 0, 300 * S, true, 0, true},
      {"scheduled: from its release, due less its lead",
       {seen(0, 3600 * S, 900), at("completed", 3000 * S)}, 2700 * S, 300 * S, false, 0, true},
      {"scheduled, completed before its release: from created_at",
       {seen(0, 3600 * S, 900), at("completed", 500 * S)}, 0, 500 * S, false, 0, true},
      {"a release is never before created_at",
       {seen(0, 600 * S, 900), at("completed", 100 * S)}, 0, 100 * S, false, 0, true},
      {"recalled and bumped again: one ticket, one recall, its first end",
       {seen(0), at("completed", 300 * S), at("recalled", 400 * S), at("completed", 500 * S)},
       0, 300 * S, false, 1, true},
      {"a bump undone at once does not end it",
       {seen(0), at("completed", 300 * S), at("undo", 310 * S), at("completed", 400 * S)},
       0, 400 * S, false, 0, true},
      {"open: no end", {seen(0), at("item", 100 * S, "l1")}, 0, std::nullopt, false, 0, true},
      {"over four hours is left out", {seen(0), at("completed", 4 * 3600 * S + S)}, 0,
       4 * 3600 * S + S, true, 0, false},
      {"below zero is left out", {seen(0), at("completed", -5 * S)}, 0, -5 * S, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TicketTime> got = ticket_times(c.events);
    // All events of a case share one order id, so they must fold into one ticket. The assertion
    // also keeps got[0] from being read out of an empty result.
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].start_ms, T + c.start);
    EXPECT_EQ(got[0].ms(), c.ms);
    EXPECT_EQ(got[0].late, c.late);
    EXPECT_EQ(got[0].recalls, c.recalls);
    EXPECT_EQ(got[0].kept, c.kept);
  }
}

TEST(TicketTimes, StationsAndLinesAreTimedFromTheStart) {
  // The events are deliberately out of time order, with the sighting last: the start must come
  // from it wherever it stands in the list.
  const std::vector<TicketTime> got = ticket_times(
      {at("completed", 300 * S), at("station", 200 * S, "grill"), at("item", 100 * S, "l1"),
       at("item", 150 * S, "l2"), at("item", 160 * S, "l2", "active"), seen(0)});
  ASSERT_EQ(got.size(), 1U);
  ASSERT_EQ(got[0].stations.size(), 1U);
  EXPECT_EQ(got[0].stations[0].key, "grill");
  // Measured from the ticket's start, not from the sighting 4 s later, so the finish at 200 s
  // gives 200 s and not 196 s.
  EXPECT_EQ(got[0].stations[0].ms, 200 * S);
  ASSERT_EQ(got[0].lines.size(), 2U);
  EXPECT_EQ(got[0].lines[0].key, "Burger");
  EXPECT_EQ(got[0].lines[0].ms, 100 * S) << "its own mark";
  EXPECT_EQ(got[0].lines[1].ms, 300 * S) << "a mark taken back: the ticket's completion";
  // Without a sighting an order has no start and no ticket.
  EXPECT_TRUE(ticket_times({at("completed", 300 * S)}).empty());
}

// The inputs are milliseconds and the results whole seconds. The p90 values fit the nearest rank,
// ceil(0.9 * n): the 9th of ten values, the 10th of eleven, the last of four. An even count takes
// the mean of the middle two, so 1 to 10 s gives 5.5, rounded to 6. An empty list gives no value
// rather than zero.
TEST(TicketTimes, MedianAndNinetiethPercentile) {
  struct Stat {
    std::vector<std::int64_t> ms;
    std::optional<std::int64_t> median, p90;
  };
  const std::vector<Stat> stats = {
      {{}, std::nullopt, std::nullopt},
      {{7 * S}, 7, 7},
      {{1 * S, 2 * S}, 2, 2},  // 1.5 s rounds half away from zero
      {{4 * S, 1 * S, 3 * S, 2 * S}, 3, 4},
      {{1 * S, 2 * S, 3 * S, 4 * S, 5 * S, 6 * S, 7 * S, 8 * S, 9 * S, 10 * S}, 6, 9},
      {{1 * S, 2 * S, 3 * S, 4 * S, 5 * S, 6 * S, 7 * S, 8 * S, 9 * S, 10 * S, 11 * S}, 6, 10},
      {{1400, 1600}, 2, 2},
  };
  for (Stat s : stats) {
    // The median works on its own copy, so whatever it does to the order of the values cannot
    // reach the p90 call.
    std::vector<std::int64_t> copy = s.ms;
    EXPECT_EQ(median_seconds(copy), s.median) << ::testing::PrintToString(s.ms);
    EXPECT_EQ(p90_seconds(s.ms), s.p90) << ::testing::PrintToString(s.ms);
  }
}

// Five hours behind UTC: 03:00 UTC on the 2nd is 22:00 on the 1st.
const UtcOffset BEHIND = [](std::int64_t) { return -300; };

TEST(TicketTimes, ATicketBelongsToTheLocalDayAndHourOfItsStart) {
  std::vector<KitchenEvent> events = {seen(0), at("completed", 300 * S)};
  // Two hours after T is exactly local midnight, the first instant of the next day, so this ticket
  // tests which side of the boundary it falls on.
  KitchenEvent next = seen(2 * 3600 * S);  // 05:00 UTC: the 2nd, midnight local
  next.order_id = "square:b";
  KitchenEvent done = at("completed", 2 * 3600 * S + 120 * S);
  done.order_id = "square:b";
  events.push_back(next);
  events.push_back(done);
  const std::vector<TicketTime> tickets = ticket_times(events);
  const LocalDay first = *parse_local_day("2027-01-01");
  // The range includes both ends, so from and to on the same day cover that one day. Only the
  // first ticket falls in it, and its group key is the local hour 22, not the UTC hour 3.
  const nlohmann::ordered_json by_hour =
      summary_json(tickets, {.from = first, .to = first, .group = "hour", .utc_offset_minutes = -300},
                   BEHIND);
  ASSERT_EQ(by_hour["groups"].size(), 1U) << by_hour.dump();
  EXPECT_EQ(by_hour["groups"][0]["key"], "22");
  EXPECT_EQ(by_hour["groups"][0]["median_seconds"], 300);
  EXPECT_EQ(by_hour["totals"]["tickets"], 1);
  // No utc_offset_minutes is set here, yet the tickets still split at local midnight: the days
  // follow the BEHIND function.
  const nlohmann::ordered_json by_day =
      summary_json(tickets, {.from = first, .to = first + 1, .group = "day"}, BEHIND);
  ASSERT_EQ(by_day["groups"].size(), 2U) << by_day.dump();
  EXPECT_EQ(by_day["groups"][0]["key"], "2027-01-01");
  EXPECT_EQ(by_day["groups"][1]["key"], "2027-01-02");
  EXPECT_EQ(by_day["groups"][1]["median_seconds"], 120);
  EXPECT_EQ(by_day["groups"][1]["screen_delay_seconds"], 4);
  // Midnight on the 2nd, five hours behind UTC, is 05:00 UTC, two hours after T.
  EXPECT_EQ(local_day_start_ms(first + 1, BEHIND), T + 2 * 3600 * S);
}

TEST(TicketTimes, LocalDaysAreRealDays) {
  // In turn: a day the month lacks, a month past twelve, a missing leading zero, no dashes, a
  // stray last character and no text at all.
  for (const char* bad : {"2027-02-30", "2027-13-01", "2027-1-01", "20270101", "2027-01-0x", ""}) {
    EXPECT_FALSE(parse_local_day(bad).has_value()) << bad;
  }
  EXPECT_EQ(local_day_text(*parse_local_day("2028-02-29")), "2028-02-29");
}

// An RFC 4180 reader: quoted fields may hold commas, quotes (doubled) and line breaks.
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
  // Starts with one open row, so rows.back() is valid from the first character on.
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote inside a quoted field stands for one quote. It has to be tested before the
      // closing quote, or the first of the pair would end the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      // Only CR LF outside quotes ends a row. A bare line feed there would land in the field, so a
      // writer using other line ends would fail the row count.
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(field);
      field.clear();
      rows.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  // A last row without a line end is kept, including an empty field after a final comma. After a
  // closing CR LF the row just opened is empty and is dropped, so it does not count as a record.
  if (!rows.back().empty() || !field.empty()) {
    rows.back().push_back(field);
  } else {
    rows.pop_back();
  }
  return rows;
}

TEST(TicketTimes, TheCsvReadsBackFieldForField) {
  KitchenEvent s = seen(0);
  // Holds a quote, a comma and a line break at once, the characters that force a field to be
  // quoted.
  s.name = "Ann \"the cook\", table 4\nby the window";
  s.label = "Pickup";
  std::vector<KitchenEvent> events{s, at("station", 200 * S, "grill"), at("completed", 700 * S)};
  for (KitchenEvent& e : events) e.location_id = "L1";
  const std::vector<TicketTime> tickets = ticket_times(events);
  const LocalDay first = *parse_local_day("2027-01-01");
  const std::vector<std::vector<std::string>> rows =
      read_csv(tickets_csv(tickets, first, first, BEHIND));
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"order_id", "name", "label", "location", "created",
                                               "seen", "completed", "seconds", "late", "recalls",
                                               "station_finishes", "undos"}));
  // The ticket starts at 03:00 UTC, written as 22:00 on the 1st with its -05:00 offset. 700 s
  // later is 22:11:40, and 700 is past the 600 s threshold, hence "true".
  EXPECT_EQ(rows[1], (std::vector<std::string>{
                         "square:a", *s.name, "Pickup", "L1", "2027-01-01T22:00:00-05:00",
                         "2027-01-01T22:00:04-05:00", "2027-01-01T22:11:40-05:00", "700", "true",
                         "0", "grill=200", "0"}));
  // A name a spreadsheet would run as a formula is kept as text.
  for (const char* formula : {"=HYPERLINK(\"http://x\")", "+1", "-2", "@SUM(A1)"}) {
    std::vector<KitchenEvent> one{seen(0), at("completed", 700 * S)};
    one[0].name = formula;
    const auto read = read_csv(tickets_csv(ticket_times(one), first, first, BEHIND));
    ASSERT_EQ(read.size(), 2U);
    // The writer puts an apostrophe before the name and leaves the rest of it unchanged.
    EXPECT_EQ(read[1][1], std::string("'") + formula);
  }
}

TEST(TicketTimes, LiveFiguresOfTheLastHour) {
  KitchenEvent open = seen(3000 * S);
  open.order_id = "square:b";
  const std::vector<TicketTime> tickets =
      ticket_times({seen(0), at("completed", 700 * S), open});
  // Now is 3700 s, so the hour reaches back to 100 s. The first order started before that but
  // ended at 700 s, so it counts as done: its end decides. The open order has waited 3700 - 3000 =
  // 700 s, past the 600 s passed in, which is needed because an order without a completion carries
  // no red threshold.
  const nlohmann::ordered_json live = live_json(tickets, T + 3700 * S, 600 * S);
  // Comparing the dumped text also pins the order of the keys, which ordered_json keeps as
  // inserted.
  EXPECT_EQ(live.dump(), R"({"ok":true,"window_minutes":60,"done":1,"median_seconds":700,)"
                         R"("late_done":1,"late_open":1,"oldest_open_seconds":700})");
}

}  // namespace
}  // namespace mirevo
