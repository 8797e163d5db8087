/*
 * Turns a timestamp's text into a UTC instant, or nullopt. The text is first copied with each "Z"
 * spelled "+00:00", then read in one pass from left to right. The small readers share a position
 * that moves past what they accept, so the order of their calls is the grammar. A failed digit
 * reader may leave the position moved, so its failure has to end the parse.
 */
#include "square/datetime.h"

#include <chrono>
#include <string>

namespace mirevo {
namespace chr = std::chrono;

namespace {

// `n` ASCII digits at `pos`, which moves past them.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t end = pos + n; pos < end; ++pos) {
    if (s[pos] < '0' || s[pos] > '9') return std::nullopt;
    value = value * 10 + (s[pos] - '0');
  }
  return value;
}

// Moves `pos` on a match and leaves it alone otherwise, so a failed call can be followed by a try
// for another character.
bool take(std::string_view s, std::size_t& pos, char c) {
  return pos < s.size() && s[pos] == c && (++pos, true);
}

// "HH:MM" at `pos` as minutes, nullopt when out of range (24:00 included).
std::optional<int> hours_minutes(std::string_view s, std::size_t& pos) {
  const auto h = digits(s, pos, 2);
  if (!h || !take(s, pos, ':')) return std::nullopt;
  const auto m = digits(s, pos, 2);
  if (!m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

// YYYY-MM-DD[(T| )HH:MM[:SS[.fraction]][(+|-)HH:MM]], nothing around it.
std::optional<UtcMicros> read_iso(std::string_view s) {
  std::size_t pos = 0;
  const auto y = digits(s, pos, 4);
  const auto mo = y && take(s, pos, '-') ? digits(s, pos, 2) : std::nullopt;
  const auto d = mo && take(s, pos, '-') ? digits(s, pos, 2) : std::nullopt;
  if (!d) return std::nullopt;
  const chr::year_month_day date{chr::year{*y}, chr::month(static_cast<unsigned>(*mo)),
                                 chr::day(static_cast<unsigned>(*d))};
  // ok() refuses days the month lacks, such as 2023-02-29; year 0 needs its own test because
  // chrono accepts it.
  if (*y < 1 || !date.ok()) return std::nullopt;
  UtcMicros at{chr::sys_days{date}};
  if (pos == s.size()) return at;  // a date alone is midnight
  if (!take(s, pos, 'T') && !take(s, pos, ' ')) return std::nullopt;
  const auto minutes = hours_minutes(s, pos);
  if (!minutes) return std::nullopt;
  at += chr::minutes{*minutes};
  if (take(s, pos, ':')) {
    const auto sec = digits(s, pos, 2);
    if (!sec || *sec > 59) return std::nullopt;
    at += chr::seconds{*sec};
    if (take(s, pos, '.')) {
      const std::size_t first = pos;
      int micros = 0;
      for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
        if (pos - first < 6) micros = micros * 10 + (s[pos] - '0');  // beyond 6 digits: cut
      }
      if (pos == first) return std::nullopt;
      // Scales a short fraction up to microseconds: ".5" is read as 5 and multiplied five times to
      // 500000, while ".1234567" already holds 123456 and is left as it is.
      for (std::size_t k = pos - first; k < 6; ++k) micros *= 10;
      at += chr::microseconds{micros};
    }
  }
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos++] == '-' ? -1 : 1;
    const auto offset = hours_minutes(s, pos);
    if (!offset) return std::nullopt;
    // Local time minus its offset is UTC: 10:00+02:00 becomes 08:00, and 10:00-05:00 becomes
    // 15:00.
    at -= chr::minutes{sign * *offset};
  }
  return pos == s.size() ? std::optional(at) : std::nullopt;
}

}  // namespace

std::optional<UtcMicros> parse_square_datetime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string replaced;
  // Room for one "Z", which grows the text by five characters.
  replaced.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == 'Z') {
      replaced += "+00:00";
    } else {
      replaced += c;
    }
  }
  return read_iso(replaced);
}

std::optional<UtcMicros> parse_square_datetime(JsonValue value) {
  const auto text = json_string(value);
  return text ? parse_square_datetime(*text) : std::nullopt;
}

}  // namespace mirevo
