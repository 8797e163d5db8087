/*
 * Turns the kitchen's event list into one timed ticket per order and supplies the rounding,
 * median, percentile and local-time helpers for figures built on them. ticket_times sorts the
 * events by location, order and time, cuts them into runs of one order, and hands each run to
 * ticket_of. That function replays the run once to find the end, the item marks and the station
 * finishes, then derives the start and every duration from them. The replay relies on the sorted
 * order, since a completion, an undo and a recall change what the next event means.
 */
#include "record/ticket_times.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

namespace mirevo {
namespace {

// Within one instant: the sighting, then marks and finishes, then what ends
// or reopens the ticket.
int rank_of(const std::string& kind) {
  if (kind == event_kind::SEEN) return 0;
  if (kind == event_kind::ITEM || kind == event_kind::STATION) return 1;
  if (kind == event_kind::COMPLETED) return 2;
  return 3;
}

// The (uid, name) pairs of a sighting's lines, from a JSON array of two-string arrays. Parsing
// runs with exceptions off, so broken JSON becomes a discarded value that fails is_array and gives
// an empty list. A malformed entry is skipped on its own and the others still count.
std::vector<std::pair<std::string, std::string>> lines_of(const std::optional<std::string>& text) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!text) return lines;
  const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return lines;
  for (const nlohmann::json& line : parsed) {
    if (!line.is_array() || line.size() != 2 || !line[0].is_string() || !line[1].is_string()) continue;
    lines.emplace_back(line[0].get<std::string>(), line[1].get<std::string>());
  }
  return lines;
}

// Both ends are inclusive: 0 ms and exactly 14,400,000 ms are kept, 14,400,001 ms is not.
bool within_bounds(std::int64_t ms) { return ms >= 0 && ms <= LONGEST_TICKET_MS; }

// One order's events, in time order.
std::optional<TicketTime> ticket_of(const std::vector<const KitchenEvent*>& events) {
  // A sighting without created_ms is passed over, because the start is reckoned from that time.
  // With no usable sighting the order gives no ticket.
  const auto seen = std::find_if(events.begin(), events.end(), [](const KitchenEvent* e) {
    return e->kind == event_kind::SEEN && e->created_ms.has_value();
  });
  if (seen == events.end()) return std::nullopt;
  const KitchenEvent& sighting = **seen;
  TicketTime t;
  t.order_id = sighting.order_id;
  t.location_id = sighting.location_id;
  t.name = sighting.name.value_or("");
  t.label = sighting.label && !sighting.label->empty() ? *sighting.label : "none";
  t.created_ms = *sighting.created_ms;
  t.seen_ms = sighting.at_ms;
  t.due_ms = sighting.due_ms;

  // True only while the latest completion has been neither undone nor recalled, so an undo can
  // tell whether it directly answers one.
  bool completed_now = false;
  std::optional<std::int64_t> last_completion;
  std::map<std::string, std::int64_t> marks;     // by line uid
  std::map<std::string, std::int64_t> finishes;  // by station
  for (const KitchenEvent* e : events) {
    if (e->kind == event_kind::COMPLETED) {
      // Only the first completion sets the end and the red threshold that goes with it. Completed
      // at 100, recalled, completed at 200: the end stays 100, and an undo after that leaves it,
      // since last_completion is 200. Completed at 100 and undone at 110 clears the end, so a
      // completion at 200 then sets it.
      if (!t.end_ms) {
        t.end_ms = e->at_ms;
        t.red_ms = e->red_seconds ? std::optional(*e->red_seconds * 1000) : std::nullopt;
      }
      completed_now = true;
      last_completion = e->at_ms;
    } else if (e->kind == event_kind::UNDO) {
      ++t.undos;
      // Undoing the first completion at once takes it back.
      if (completed_now && t.end_ms && last_completion == t.end_ms) {
        t.end_ms.reset();
        t.red_ms.reset();
      }
      completed_now = false;
    } else if (e->kind == event_kind::RECALLED) {
      ++t.recalls;
      completed_now = false;
    } else if (e->kind == event_kind::ITEM || e->kind == event_kind::STATION) {
      auto& held = e->kind == event_kind::ITEM ? marks : finishes;
      if (t.end_ms) continue;  // after the end nothing is timed anew
      if (e->status == "completed") {
        // emplace leaves an existing entry alone, so a repeated "completed" keeps the first time.
        // Any other status erases the entry, and a later mark then counts from its own time.
        held.emplace(e->subject, e->at_ms);
      } else {
        held.erase(e->subject);
      }
    }
  }

  t.start_ms = t.created_ms;
  if (sighting.lead_seconds && t.due_ms) {
    // Created at 0, due at minute 60 with a lead of 20 minutes, the release is minute 40. An end
    // at minute 50 gives 10 minutes; an end at minute 30 precedes the release, so the start stays
    // at 0 and the time is 30 minutes.
    const std::int64_t release = std::max(t.created_ms, *t.due_ms - *sighting.lead_seconds * 1000);
    if (!t.end_ms || *t.end_ms >= release) t.start_ms = release;
  }
  if (t.end_ms) {
    // Must follow the choice of start above. Both late tests are strict: with a red threshold of
    // 900 s, 900,000 ms is on time and 900,001 ms is late.
    const std::int64_t ms = *t.end_ms - t.start_ms;
    t.kept = within_bounds(ms);
    t.late = (t.red_ms && ms > *t.red_ms) || (t.due_ms && *t.end_ms > *t.due_ms);
  }
  for (const auto& [station, at] : finishes) {
    // A station that finished before the release gets a negative time; it stays in the list with
    // kept false.
    t.stations.push_back({station, at - t.start_ms, within_bounds(at - t.start_ms)});
  }
  for (const auto& [uid, name] : lines_of(sighting.lines)) {
    std::optional<std::int64_t> end = t.end_ms;
    // Lines with an empty uid take no mark, as they could not be told apart, and fall back to the
    // ticket's end. A line with neither a mark nor an end is left out.
    if (const auto mark = marks.find(uid); mark != marks.end() && !uid.empty()) {
      end = end ? std::min(*end, mark->second) : mark->second;
    }
    if (end) t.lines.push_back({name, *end - t.start_ms, within_bounds(*end - t.start_ms)});
  }
  return t;
}

}  // namespace

std::vector<TicketTime> ticket_times(std::vector<KitchenEvent> events) {
  // The record gives them by order and time already; within one instant the
  // sighting comes first, then marks and finishes, then the end.
  const auto before = [](const KitchenEvent& a, const KitchenEvent& b) {
    return std::forward_as_tuple(a.location_id, a.order_id, a.at_ms) <
               std::forward_as_tuple(b.location_id, b.order_id, b.at_ms) ||
           (a.location_id == b.location_id && a.order_id == b.order_id && a.at_ms == b.at_ms &&
            rank_of(a.kind) < rank_of(b.kind));
  };
  // The check spares the sort when the events already arrive in order.
  if (!std::is_sorted(events.begin(), events.end(), before)) {
    std::sort(events.begin(), events.end(), before);
  }
  std::vector<TicketTime> tickets;
  // Holds pointers into `events`, which must not be changed or reordered from here until the last
  // close().
  std::vector<const KitchenEvent*> order;
  const auto close = [&] {
    if (order.empty()) return;
    if (std::optional<TicketTime> t = ticket_of(order)) tickets.push_back(std::move(*t));
    order.clear();
  };
  for (const KitchenEvent& e : events) {
    if (!order.empty() &&
        (order.front()->order_id != e.order_id || order.front()->location_id != e.location_id)) {
      close();
    }
    order.push_back(&e);
  }
  // The loop closes an order only when the next one begins, so the last order needs this call.
  close();
  return tickets;
}

bool late_at(const TicketTime& ticket, std::int64_t now_ms, std::int64_t red_ms) {
  return now_ms - ticket.start_ms > red_ms || (ticket.due_ms && now_ms > *ticket.due_ms);
}

std::int64_t whole_seconds(double ms) { return static_cast<std::int64_t>(std::llround(ms / 1000.0)); }

std::optional<std::int64_t> median_seconds(std::vector<std::int64_t>& values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return whole_seconds(static_cast<double>(values[n / 2]));
  // The halves are averaged as milliseconds and rounded once: 1000, 2000, 4000 and 9000 give 3000
  // ms, so 3 s.
  return whole_seconds((static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2])) / 2.0);
}

std::optional<std::int64_t> p90_seconds(std::vector<std::int64_t>& values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value with at least 90 % of the values at or below it.
  const std::size_t rank = (values.size() * 90 + 99) / 100;
  // The integer sum rounds 0.9 n up: 10 values give rank 9, 11 give rank 10, and a single value
  // gives rank 1, index 0.
  return whole_seconds(static_cast<double>(values[std::max<std::size_t>(rank, 1) - 1]));
}

LocalTime local_time(std::int64_t utc_ms, const UtcOffset& offset) {
  using namespace std::chrono;
  LocalTime out;
  // An empty offset function means UTC.
  out.offset_minutes = offset ? offset(utc_ms) : 0;
  const sys_time<milliseconds> local{milliseconds(utc_ms + std::int64_t{out.offset_minutes} * 60000)};
  // floor, unlike a plain cast, rounds down before 1970 too, so the time of day is never negative:
  // instant 0 at offset -60 is 23:00 on 1969-12-31.
  const sys_days day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{local - day};
  out.year = static_cast<int>(date.year());
  out.month = static_cast<unsigned>(date.month());
  out.day = static_cast<unsigned>(date.day());
  out.hour = static_cast<int>(time.hours().count());
  out.minute = static_cast<int>(time.minutes().count());
  out.second = static_cast<int>(time.seconds().count());
  out.weekday = static_cast<int>(weekday{day}.iso_encoding()) - 1;
  return out;
}

std::string local_date(const LocalTime& time) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", time.year, time.month, time.day);
  return text;
}

}  // namespace mirevo
