/*
 * Turns timed tickets into a summary by group, a CSV with one line per ticket, and a live view of
 * the last minutes. The summary and the CSV choose tickets by the local day of their start, where
 * a day is a count from 1970-01-01 and the offset is asked for the instant at hand, so clock
 * changes are followed. An empty offset function means UTC in the day arithmetic here. The summary
 * takes only finished tickets that are kept, while the CSV also lists open ones and those not
 * kept.
 */
#include "record/reports.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

namespace mirevo {
using OrderedJson = nlohmann::ordered_json;

namespace {

// Indexed by the weekday of a LocalTime, so the order here must match its numbering, with monday
// at 0.
constexpr std::array<std::string_view, 7> WEEKDAYS{"monday", "tuesday", "wednesday", "thursday",
                                                   "friday", "saturday", "sunday"};
// The names summary_json compares against. A name outside this list would be grouped by location
// there, so check it with is_report_group first.
constexpr std::array<std::string_view, 7> GROUPS{"hour", "day", "weekday", "station",
                                                 "item", "channel", "location"};

// Running figures of one group or of the totals. The time passed to add may be that of a single
// station or item, but lateness, recalls, undos and screen delay are the whole ticket's. A late
// ticket with two stations therefore counts as late in both rows, and the rows can add up to more
// than the totals.
struct Figures {
  std::vector<std::int64_t> ms;
  std::vector<std::int64_t> delays;
  std::int64_t late = 0;
  std::int64_t recalls = 0;
  std::int64_t undos = 0;

  void add(std::int64_t time, const TicketTime& t) {
    ms.push_back(time);
    delays.push_back(t.seen_ms - t.created_ms);
    late += t.late ? 1 : 0;
    recalls += t.recalls;
    undos += t.undos;
  }
};

OrderedJson optional_json(std::optional<std::int64_t> value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Keys come out in the order they are set. The sorts in summary_json read tickets and
// median_seconds back by name, so those two must keep their names.
void write_figures(OrderedJson& out, Figures figures) {
  out["tickets"] = figures.ms.size();
  out["median_seconds"] = optional_json(median_seconds(figures.ms));
  out["p90_seconds"] = optional_json(p90_seconds(figures.ms));
  out["late"] = figures.late;
  out["recalls"] = figures.recalls;
  out["screen_delay_seconds"] = optional_json(median_seconds(figures.delays));
  out["undos"] = figures.undos;  // after the others: bumps taken back at once
}

// The padding makes text order equal hour order: 09 sorts before 10, while a bare 9 would sort
// after it.
std::string two_digits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

bool in_days(const TicketTime& t, LocalDay from, LocalDay to, const UtcOffset& offset) {
  const LocalDay day = local_day_of(t.start_ms, offset);
  return day >= from && day <= to;
}

// RFC 4180: quoted when it holds a comma, a quote or a line break, quotes doubled.
void csv_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  // For example, the field 5" pan, hot is written as "5"" pan, hot".
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A text from Square (a guest's name, a label) that a spreadsheet would
// read as a formula starts with an apostrophe instead, so opening the file
// runs nothing a guest typed.
std::string spreadsheet_text(std::string_view text) {
  if (!text.empty() && std::string_view{"=+-@\t\r"}.find(text.front()) != std::string_view::npos) {
    std::string kept(1, '\'');
    kept.append(text);
    return kept;
  }
  return std::string(text);
}

std::string local_text(std::int64_t utc_ms, const UtcOffset& offset) {
  const LocalTime t = local_time(utc_ms, offset);
  const int off = t.offset_minutes;
  // The sign is written apart, because dividing a negative offset would give negative hours and
  // minutes. An offset of -210 becomes 210, then 3 and 30, and prints as -03:30.
  const int magnitude = off < 0 ? -off : off;
  char text[40];
  std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d%c%02d:%02d", local_date(t).c_str(), t.hour,
                t.minute, t.second, off < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

}  // namespace

// Accepts only the form YYYY-MM-DD with a date that exists: 2024-02-29 passes, 2023-02-29 gives
// nullopt. The result counts days from 1970-01-01, so 1970-01-02 gives 1.
std::optional<LocalDay> parse_local_day(std::string_view text) {
  using namespace std::chrono;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (const std::size_t i : {0U, 1U, 2U, 3U, 5U, 6U, 8U, 9U}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const auto digits = [&](std::size_t at, std::size_t n) {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const year_month_day date{year{digits(0, 4)}, month{static_cast<unsigned>(digits(5, 2))},
                            day{static_cast<unsigned>(digits(8, 2))}};
  if (!date.ok()) return std::nullopt;
  return sys_days{date}.time_since_epoch().count();
}

std::string local_day_text(LocalDay value) {
  using namespace std::chrono;
  const year_month_day date{sys_days{days{value}}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

LocalDay local_day_of(std::int64_t utc_ms, const UtcOffset& offset) {
  const std::int64_t minutes = offset ? offset(utc_ms) : 0;
  const std::int64_t local = utc_ms + minutes * 60000;
  constexpr std::int64_t DAY_MS = 86400000;
  // Rounds down before 1970 too. At -1 ms plain division would give day 0, but this gives -1, and
  // -86400000 ms, the exact start of that day, also gives -1.
  return local >= 0 ? local / DAY_MS : -((-local + DAY_MS - 1) / DAY_MS);
}

// With an offset of +120 minutes, day 1 has its midnight at 86400000 and starts at 79200000 UTC,
// two hours earlier.
std::int64_t local_day_start_ms(LocalDay day, const UtcOffset& offset) {
  const std::int64_t midnight = day * 86400000;
  // The offset at the local midnight: taken at the guess, then once more at
  // the instant it gives, which settles it outside the hour of a change.
  std::int64_t guess = midnight - std::int64_t{offset ? offset(midnight) : 0} * 60000;
  guess = midnight - std::int64_t{offset ? offset(guess) : 0} * 60000;
  return guess;
}

bool is_report_group(std::string_view group) {
  return std::find(GROUPS.begin(), GROUPS.end(), group) != GROUPS.end();
}

OrderedJson summary_json(const std::vector<TicketTime>& tickets, const SummaryAsk& ask,
                         const UtcOffset& offset) {
  // The map sorts by key, which is the final order for hours, days and weekdays. A group without
  // tickets gets no row.
  std::map<std::string, Figures> groups;
  Figures totals;
  std::int64_t excluded = 0;
  for (const TicketTime& t : tickets) {
    // Open tickets and those outside the days are passed over without being counted as excluded.
    // The check on end_ms must come before ms() is dereferenced below.
    if (!t.end_ms || !in_days(t, ask.from, ask.to, offset)) continue;
    if (!t.kept) {
      ++excluded;
      continue;
    }
    const std::int64_t ms = *t.ms();
    // The ticket enters the totals once with its whole time, even when grouping by station or item
    // spreads it over several rows or none.
    totals.add(ms, t);
    if (ask.group == "station" || ask.group == "item") {
      for (const TimedPart& part : ask.group == "station" ? t.stations : t.lines) {
        if (part.kept) {
          groups[part.key].add(part.ms, t);
        } else {
          // Here a single part is counted, so with these two groups excluded adds up tickets and
          // parts.
          ++excluded;
        }
      }
      continue;
    }
    std::string key;
    const LocalTime local = local_time(t.start_ms, offset);
    if (ask.group == "hour") {
      key = two_digits(local.hour);
    } else if (ask.group == "day") {
      key = local_date(local);
    } else if (ask.group == "weekday") {
      key = std::to_string(local.weekday);  // in day order; named below
    } else if (ask.group == "channel") {
      key = t.label;
    } else {
      key = t.location_id;
    }
    groups[key].add(ms, t);
  }

  std::vector<std::pair<std::string, Figures>> ordered(groups.begin(), groups.end());
  std::vector<std::pair<std::string, OrderedJson>> rows;
  for (auto& [key, figures] : ordered) {
    OrderedJson row;
    // Turns the sortable digit into its name, such as 2 into wednesday.
    row["key"] = ask.group == "weekday" ? std::string(WEEKDAYS[static_cast<std::size_t>(std::stoi(key))])
                                        : key;
    write_figures(row, figures);
    rows.emplace_back(key, std::move(row));
  }
  // Slowest median first here, most tickets first for channels and locations; the stable sort
  // leaves ties in key order. Each group is created together with its first time, so no row is
  // built from an empty list.
  if (ask.group == "station" || ask.group == "item") {
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.second["median_seconds"].template get<std::int64_t>() >
             b.second["median_seconds"].template get<std::int64_t>();
    });
  } else if (ask.group == "channel" || ask.group == "location") {
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.second["tickets"].template get<std::int64_t>() >
             b.second["tickets"].template get<std::int64_t>();
    });
  }
  OrderedJson out;
  out["ok"] = true;
  out["from"] = local_day_text(ask.from);
  out["to"] = local_day_text(ask.to);
  out["group"] = ask.group;
  // Only passed on to the reader; the grouping above uses the offset function.
  out["utc_offset_minutes"] = ask.utc_offset_minutes;
  out["groups"] = OrderedJson::array();
  for (auto& row : rows) out["groups"].push_back(std::move(row.second));
  OrderedJson total;
  write_figures(total, std::move(totals));
  out["totals"] = std::move(total);
  out["excluded"] = excluded;
  return out;
}

std::string tickets_csv(const std::vector<TicketTime>& tickets, LocalDay from, LocalDay to,
                        const UtcOffset& offset) {
  // Points into the caller's list, so sorting moves no tickets. Those with equal starts keep the
  // order they came in.
  std::vector<const TicketTime*> rows;
  for (const TicketTime& t : tickets) {
    if (in_days(t, from, to, offset)) rows.push_back(&t);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const TicketTime* a, const TicketTime* b) {
    return a->start_ms < b->start_ms;
  });
  std::string out =
      "order_id,name,label,location,created,seen,completed,seconds,late,recalls,station_finishes,undos\r\n";
  for (const TicketTime* t : rows) {
    std::string stations;
    // Joined as key=seconds pairs, such as grill=90;fry=45. Parts that are not kept are written
    // too.
    for (const TimedPart& part : t->stations) {
      if (!stations.empty()) stations += ';';
      stations += part.key + '=' + std::to_string(whole_seconds(static_cast<double>(part.ms)));
    }
    // Must follow the header line name for name. An open ticket leaves completed, seconds and late
    // empty. Quoting comes afterwards in csv_field, so an added apostrophe ends up inside the
    // quotes.
    const std::string fields[] = {
        spreadsheet_text(t->order_id),
        spreadsheet_text(t->name),
        spreadsheet_text(t->label),
        spreadsheet_text(t->location_id),
        local_text(t->created_ms, offset),
        local_text(t->seen_ms, offset),
        t->end_ms ? local_text(*t->end_ms, offset) : std::string(),
        t->end_ms ? std::to_string(whole_seconds(static_cast<double>(*t->ms()))) : std::string(),
        t->end_ms ? (t->late ? "true" : "false") : "",
        std::to_string(t->recalls),
        stations,
        std::to_string(t->undos)};
    bool first = true;
    for (const std::string& field : fields) {
      if (!first) out += ',';
      first = false;
      csv_field(out, field);
    }
    out += "\r\n";
  }
  return out;
}

OrderedJson live_json(const std::vector<TicketTime>& tickets, std::int64_t now_ms, std::int64_t red_ms,
                      int window_minutes) {
  const std::int64_t since = now_ms - std::int64_t{window_minutes} * 60000;
  // Without this limit, a ticket that never got a completion would stay among the open ones and
  // push oldest_open_seconds up for good.
  const std::int64_t open_since = now_ms - 12LL * 3600 * 1000;
  std::vector<std::int64_t> done;
  std::int64_t late_done = 0;
  std::int64_t late_open = 0;
  std::optional<std::int64_t> oldest;
  for (const TicketTime& t : tickets) {
    if (t.end_ms) {
      // Both ends of the window count. With a window of 60 minutes at 12:00, a ticket ended at
      // 11:00 is in and one ended at 10:59 is out.
      if (*t.end_ms < since || *t.end_ms > now_ms || !t.kept) continue;
      done.push_back(*t.ms());
      // A ticket whose start still lies ahead is not yet open, which also keeps the age below from
      // going negative.
      late_done += t.late ? 1 : 0;
    } else if (t.seen_ms >= open_since && t.start_ms <= now_ms) {
      late_open += late_at(t, now_ms, red_ms) ? 1 : 0;
      const std::int64_t age = now_ms - t.start_ms;
      oldest = oldest ? std::max(*oldest, age) : age;
    }
  }
  OrderedJson out;
  out["ok"] = true;
  out["window_minutes"] = window_minutes;
  out["done"] = done.size();
  out["median_seconds"] = optional_json(median_seconds(done));
  out["late_done"] = late_done;
  out["late_open"] = late_open;
  // Null means no ticket is open, as distinct from 0 for one that has just started.
  out["oldest_open_seconds"] =
      oldest ? OrderedJson(whole_seconds(static_cast<double>(*oldest))) : OrderedJson(nullptr);
  return out;
}

}  // namespace mirevo
