// What a ticket's time is, one rule for every report. Pure: no I/O.
//
// - start: Square's created_at; for a scheduled order the time the board
//   released it, its due time less its lead, never before created_at; a
//   scheduled ticket completed before its release is timed from created_at.
// - end: its first completion (one the kitchen undid at once does not
//   count); a recall and a new completion are one ticket with one recall.
// - late: the end more than the red threshold in force at the completion
//   after the start, or past due_at.
// - a line's time: start to its own mark or the ticket's completion,
//   whichever comes first; a station's: start to the station's finish.
// - a time below 0 or above 4 hours is left out of every figure and counted
//   as excluded; an open ticket counts only in the live figures.
// - a ticket belongs to the hour and day of its start in the PC's local time.
// - median of an even count: the mean of the two middle values; p90: the
//   nearest rank; seconds rounded to whole numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kds/kitchen_record.h"

namespace mirevo {

inline constexpr std::int64_t LONGEST_TICKET_MS = 4LL * 3600 * 1000;

struct TimedPart {
  std::string key;  // the station id, or the line's name
  std::int64_t ms = 0;
  bool kept = true;  // within 0 to 4 hours
};

struct TicketTime {
  std::string order_id;
  std::string location_id;
  std::string name;
  std::string label;  // "none" when the ticket has none
  std::int64_t created_ms = 0;
  std::int64_t seen_ms = 0;
  std::optional<std::int64_t> due_ms;
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> end_ms;  // open while none
  std::optional<std::int64_t> red_ms;  // the threshold in force at the end
  int recalls = 0;
  int undos = 0;
  bool late = false;
  bool kept = true;  // a closed ticket whose time is within 0 to 4 hours
  std::vector<TimedPart> stations;  // each station's first finish
  std::vector<TimedPart> lines;     // each line with a time
  [[nodiscard]] std::optional<std::int64_t> ms() const {
    if (!end_ms) return std::nullopt;
    return *end_ms - start_ms;
  }
};

// The tickets of these events (any order, any orders); an order without a
// sighting has no start and gives none.
[[nodiscard]] std::vector<TicketTime> ticket_times(std::vector<KitchenEvent> events);

// Whether an open ticket is late at `now_ms` under the red threshold.
[[nodiscard]] bool late_at(const TicketTime& ticket, std::int64_t now_ms, std::int64_t red_ms);

// Whole seconds of a time in milliseconds, halves away from zero.
[[nodiscard]] std::int64_t whole_seconds(double ms);
// The median of milliseconds (even count: the mean of the middle two), in
// whole seconds; nullopt for none. Sorts `values`.
[[nodiscard]] std::optional<std::int64_t> median_seconds(std::vector<std::int64_t>& values);
// The nearest-rank 90th percentile, in whole seconds. Sorts `values`.
[[nodiscard]] std::optional<std::int64_t> p90_seconds(std::vector<std::int64_t>& values);

// Local time minus UTC, in minutes, at a UTC instant.
using UtcOffset = std::function<int(std::int64_t utc_ms)>;

// The local calendar fields of a UTC instant.
struct LocalTime {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0 Monday .. 6 Sunday
  int offset_minutes = 0;
};
[[nodiscard]] LocalTime local_time(std::int64_t utc_ms, const UtcOffset& offset);
// "YYYY-MM-DD" of a local time.
[[nodiscard]] std::string local_date(const LocalTime& time);

}  // namespace mirevo
