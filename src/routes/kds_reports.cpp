/*
 * Answers three reports from the kitchen's event record without asking Square. The summary and the
 * CSV share one query: its days are checked and turned into a UTC window, the record is read for
 * that window and location, and the events become ticket times that are then rendered. The live
 * report takes no query and looks back from the present instead. The handlers take the time from
 * the clock in the deps and local days from its offset function, so both can be replaced together.
 */
#include "routes/kds_reports.h"

#include <string>
#include <utility>

#include "http/errors.h"
#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "kds/kitchen.h"
#include "platform/platform.h"
#include "record/record_store.h"
#include "record/reports.h"
#include "routes/kds_orders.h"

namespace mirevo {
using OrderedJson = nlohmann::ordered_json;

namespace {

// Each member stays empty when its parameter is absent, which lets the code below tell a default
// from a given value.
struct ReportQuery {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> group;
  std::optional<std::string> location;
};

// This checks the length alone, ten characters as in YYYY-MM-DD; whether the text is a real day is
// decided by parse_local_day in read_days.
constexpr http::TextRule DAY_RULE{.min_length = 10, .max_length = 10};

const auto SUMMARY_QUERY =
    http::Query<ReportQuery>()
        .optional_text("from", &ReportQuery::from, DAY_RULE, "First local day, YYYY-MM-DD; default today")
        .optional_text("to", &ReportQuery::to, DAY_RULE,
                       "Last local day, YYYY-MM-DD, inclusive; default today")
        .optional_text("location", &ReportQuery::location, {},
                       "A Square location id, or all; default the kitchen's location")
        .optional_text("group", &ReportQuery::group, {.min_length = 1, .max_length = 20},
                       "hour, day, weekday, station, item, channel or location; default hour");

// Builds one entry of a 422 detail, located at the query parameter. The input member is left out
// when the guest of the fault was a default, since the caller sent no text to quote.
OrderedJson value_error(const char* field, std::string msg, const std::optional<std::string>& input) {
  OrderedJson entry;
  entry["type"] = "value_error";
  entry["loc"] = {"query", field};
  entry["msg"] = std::move(msg);
  if (input) entry["input"] = *input;
  return entry;
}

// Days are plain consecutive numbers and both ends belong to the range, so to - from + 1 is its
// length: days 100 to 106 make 7 days, and from equal to to is one day.
struct DayRange {
  LocalDay from = 0;
  LocalDay to = 0;
};

// Both local days, inclusive, default today; 422 for a day that is none,
// from after to, or more than the longest range.
DayRange read_days(const ReportQuery& query, const ReportDeps& deps) {
  // Today is worked out once, so that two defaulted ends name the same day even if midnight passes
  // during the request.
  const LocalDay today = local_day_of(utc_ms_of(deps.clock()), deps.offset);
  OrderedJson detail = OrderedJson::array();
  // An absent day becomes today. An unreadable one adds an entry and yields empty instead of
  // throwing, so two bad days are reported in one reply.
  const auto day_of = [&](const char* field, const std::optional<std::string>& text) {
    if (!text) return std::optional<LocalDay>(today);
    std::optional<LocalDay> day = parse_local_day(*text);
    if (!day) detail.push_back(value_error(field, "Input should be a date as YYYY-MM-DD", text));
    return day;
  };
  const auto from = day_of("from", query.from);
  const auto to = day_of("to", query.to);
  // The range is compared just when both ends were read. With from set to tomorrow and no to, to
  // defaults to today and the error falls on "to" without an input. A range of exactly
  // REPORT_MAX_DAYS passes.
  if (from && to && *from > *to) {
    detail.push_back(value_error("to", "Input should not be before from", query.to));
  } else if (from && to && *to - *from + 1 > REPORT_MAX_DAYS) {
    detail.push_back(value_error("to", "The range should span at most " +
                                           std::to_string(REPORT_MAX_DAYS) + " days",
                                 query.to));
  }
  if (!detail.empty()) throw http::ValidationError(detail);
  // Both ends hold a value here, because an empty one has added an entry and the throw above has
  // left the function.
  return {*from, *to};
}

// "all" gives no location, which leaves the query unfiltered; another non-empty text is used as it
// stands, and an absent or empty one falls back to the kitchen's location.
std::optional<std::string> location_of(const ReportQuery& query, const ReportDeps& deps) {
  if (query.location && *query.location == "all") return std::nullopt;
  if (query.location && !query.location->empty()) return *query.location;
  // As the recorder knows it: asking Square's client here could wait on a refresh.
  return deps.kitchen->recorder().location();
}

// The window ends one millisecond before the next local day starts. Asking for that start, rather
// than adding 24 hours, keeps days of 23 or 25 hours whole when the clocks change.
std::vector<TicketTime> tickets_in(const ReportDeps& deps, DayRange days,
                                   std::optional<std::string> location, bool items, bool stations,
                                   bool names = false) {
  // A day's tickets start between its first and last instant in local time.
  RecordQuery ask{.from_ms = local_day_start_ms(days.from, deps.offset),
                  .to_ms = local_day_start_ms(days.to + 1, deps.offset) - 1,
                  .location = std::move(location),
                  .with_items = items,
                  .with_stations = stations,
                  .with_names = names};
  return ticket_times(deps.record->read(ask));
}

// Days are checked before the group, so a request wrong in both hears of the days first. Item and
// station details are read from the record just for the groupings that need them.
http::Response summary(const ReportDeps& deps, const http::Request& request) {
  const ReportQuery query = SUMMARY_QUERY.read(request);
  const DayRange days = read_days(query, deps);
  const std::string group = query.group.value_or("hour");
  if (!is_report_group(group)) {
    throw http::ValidationError(OrderedJson::array({value_error(
        "group", "Input should be hour, day, weekday, station, item, channel or location",
        group)}));
  }
  const std::vector<TicketTime> tickets =
      tickets_in(deps, days, location_of(query, deps), group == "item", group == "station");
  // The offset in minutes is the one in force now, whatever days are asked for; without an offset
  // function it is 0.
  const SummaryAsk ask{.from = days.from,
                       .to = days.to,
                       .group = group,
                       .utc_offset_minutes = deps.offset ? deps.offset(utc_ms_of(deps.clock())) : 0};
  return http::json_ok(summary_json(tickets, ask, deps.offset));
}

// Uses the summary's query, but group has no effect on the rows. The file name carries both ends
// of the range, so a report of a single day names that day twice.
http::Response tickets_csv_reply(const ReportDeps& deps, const http::Request& request) {
  const ReportQuery query = SUMMARY_QUERY.read(request);
  const DayRange days = read_days(query, deps);
  const std::vector<TicketTime> tickets = tickets_in(deps, days, location_of(query, deps), false, true, true);
  http::Response reply;
  reply.body = tickets_csv(tickets, days.from, days.to, deps.offset);
  reply.set_header("Content-Type", "text/csv; charset=utf-8");
  reply.set_header("Content-Disposition", "attachment; filename=\"tickets-" +
                                              local_day_text(days.from) + "-to-" +
                                              local_day_text(days.to) + ".csv\"");
  return reply;
}

// Reads 13 hours back, 46,800,000 ms, well past the last hour, so that tickets opened earlier and
// still open are found. The red threshold is converted from minutes: 10 becomes 600,000 ms.
http::Response live(const ReportDeps& deps) {
  const std::int64_t now = utc_ms_of(deps.clock());
  RecordQuery ask{.from_ms = now - 13LL * 3600 * 1000, .to_ms = now,
                  .location = deps.kitchen->recorder().location()};
  const std::vector<TicketTime> tickets = ticket_times(deps.record->read(ask));
  const std::int64_t red_ms = deps.kitchen->board_settings().red_minutes * 60000;
  return http::json_ok(live_json(tickets, now, red_ms));
}

}  // namespace

UtcOffset machine_utc_offset() {
  return [](std::int64_t utc_ms) {
    // Rounds down to whole seconds before 1970 as well: -1 ms gives -1 and -1001 ms gives -2,
    // where plain division would give 0 and -1.
    const std::int64_t seconds = utc_ms >= 0 ? utc_ms / 1000 : -((-utc_ms + 999) / 1000);
    return platform::utc_offset_minutes(seconds);
  };
}

// The handlers copy the deps, so their shared pointers keep the kitchen and the record alive as
// long as the routes exist.
void register_kds_report_routes(http::RouteTable& table, const ReportDeps& deps) {
  http::RouteGroup group{table, "/kds", KDS_TAG};
  http::Route& sum = group.add(
      http::LOCAL_WORKER, "GET", "/reports/summary",
      [deps](const http::Request& request) { return summary(deps, request); }, "kds_report_summary");
  sum.summary = "Ticket times over a range of local days, grouped";
  sum.params = SUMMARY_QUERY.params();
  http::Route& csv = group.add(
      http::LOCAL_WORKER, "GET", "/reports/tickets.csv",
      [deps](const http::Request& request) { return tickets_csv_reply(deps, request); },
      "kds_report_tickets_csv");
  csv.summary = "One CSV row per ticket over a range of local days";
  csv.params = SUMMARY_QUERY.params();
  http::Route& now = group.add(
      http::LOCAL_WORKER, "GET", "/reports/live",
      [deps](const http::Request&) { return live(deps); }, "kds_report_live");
  now.summary = "The last hour's completed tickets and the open ones now";
}

}  // namespace mirevo
