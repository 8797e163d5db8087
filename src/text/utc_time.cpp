/*
 * Splits an instant into a calendar day and a time of day and prints both at fixed widths. The
 * timestamp functions all end in the UtcMicros overload, while the file stamp formats a compact
 * form of its own.
 */
#include "text/utc_time.h"

#include <cstdio>

namespace mirevo {

namespace chr = std::chrono;

TimePoint system_now() { return chr::system_clock::now(); }

Clock fixed_clock(TimePoint at) {
  return [at] { return at; };
}

std::string utc_timestamp_text(UtcMicros at) {
  // Floor rather than truncation keeps the time of day non-negative before 1970: one microsecond
  // before the epoch gives 1969-12-31 and 23:59:59.999999.
  const auto day = chr::floor<chr::days>(at);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss time{at - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out{text};
  if (const auto micros = time.subseconds().count(); micros != 0) {
    // Zero-padded to six digits to keep the place value: 5 microseconds print as .000005, not .5.
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(micros));
    out += text;
  }
  out += "+00:00";
  return out;
}

std::string utc_timestamp_text(TimePoint at) {
  return utc_timestamp_text(chr::floor<chr::microseconds>(at));
}

std::string iso_now(const Clock& clock) { return utc_timestamp_text(clock()); }

std::string utc_file_stamp() {
  // Reads the system clock directly, so a fixed_clock has no effect on this stamp.
  const auto now = chr::floor<chr::seconds>(chr::system_clock::now());
  const auto day = chr::floor<chr::days>(now);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss time{now - day};
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return out;
}

}  // namespace mirevo
