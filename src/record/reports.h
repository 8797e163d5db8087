// The reports over the kitchen's record: the summary by a grouping, the
// tickets as CSV, and the live figures of the last hour. Pure: the tickets
// come from ticket_times, the local time from the offset given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/ticket_times.h"

namespace mirevo {

inline constexpr int REPORT_MAX_DAYS = 400;

// A local calendar day as days since 1970-01-01.
using LocalDay = std::int64_t;
// "YYYY-MM-DD" that names a real day; nullopt otherwise.
[[nodiscard]] std::optional<LocalDay> parse_local_day(std::string_view text);
[[nodiscard]] std::string local_day_text(LocalDay day);
// The local day of a UTC instant.
[[nodiscard]] LocalDay local_day_of(std::int64_t utc_ms, const UtcOffset& offset);
// The UTC instant a local day begins at (the offset taken at that time).
[[nodiscard]] std::int64_t local_day_start_ms(LocalDay day, const UtcOffset& offset);

// "hour", "day", "weekday", "station", "item", "channel", "location".
[[nodiscard]] bool is_report_group(std::string_view group);

struct SummaryAsk {
  LocalDay from = 0;
  LocalDay to = 0;
  std::string group;
  int utc_offset_minutes = 0;  // as the reply gives it
};

// {"ok", "from", "to", "group", "utc_offset_minutes", "groups", "totals",
// "excluded"}. Groups: hour "00".."23", day "YYYY-MM-DD" and weekday
// "monday".."sunday" in time order; station and item slowest first; channel
// and location by most tickets. `tickets` may hold tickets outside the days.
[[nodiscard]] nlohmann::ordered_json summary_json(const std::vector<TicketTime>& tickets,
                                                  const SummaryAsk& ask, const UtcOffset& offset);

// One row per ticket started in the days, oldest first, with a header line;
// RFC 4180 (CR LF, fields quoted when they hold a comma, a quote or a line
// break). Times in local time with their offset.
[[nodiscard]] std::string tickets_csv(const std::vector<TicketTime>& tickets, LocalDay from,
                                      LocalDay to, const UtcOffset& offset);

// {"ok", "window_minutes", "done", "median_seconds", "late_done", "late_open",
// "oldest_open_seconds"}: the tickets completed in the `window` before now,
// and the open ones (started by now and seen within the last 12 hours).
[[nodiscard]] nlohmann::ordered_json live_json(const std::vector<TicketTime>& tickets,
                                               std::int64_t now_ms, std::int64_t red_ms,
                                               int window_minutes = 60);

}  // namespace mirevo
