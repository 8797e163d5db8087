// Square's timestamp rule fed arbitrary text: an accepted text is made only
// of the characters of the form, the instant it gives formats as UTC
// timestamp text that reads back as the same instant, and the JSON form
// agrees with the text form.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "kds/tickets.h"
#include "text/utc_time.h"

namespace {

namespace chr = std::chrono;
using mirevo::UtcMicros;

bool of_the_form(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == '+' || c == 'T' ||
          c == ' ' || c == 'Z')) {
      return false;
    }
  }
  return true;
}

// YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00 with the fraction left out when zero.
bool is_utc_text(std::string_view text) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() != shape.size() + 6 && text.size() != shape.size() + 13) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != shape[i]) return false;
  }
  std::string_view rest = text.substr(shape.size());
  if (rest.size() == 13) {
    if (rest[0] != '.' || rest.substr(1, 6).find_first_not_of("0123456789") != std::string_view::npos ||
        rest.substr(1, 6) == "000000") {
      return false;
    }
    rest.remove_prefix(7);
  }
  return rest == "+00:00";
}

void check_formats_back(UtcMicros at) {
  const std::string text = mirevo::utc_timestamp_text(at);
  const int year = static_cast<int>(chr::year_month_day{chr::floor<chr::days>(at)}.year());
  // Four-digit years only: an offset can carry year 1 or 9999 just past the edge.
  if (year < 1 || year > 9999) return;
  FUZZ_CHECK(is_utc_text(text));
  const auto back = mirevo::parse_square_datetime(std::string_view{text});
  FUZZ_CHECK(back && *back == at);
  FUZZ_CHECK(mirevo::utc_timestamp_text(*back) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text{reinterpret_cast<const char*>(data), size};
  const auto parsed = mirevo::parse_square_datetime(std::string_view{text});
  // A JSON string value reads the same; no JSON string holds invalid UTF-8.
  if (mirevo::fuzz::well_formed_utf8(text)) {
    const auto document = mirevo::JsonDocument::parse(nlohmann::json(text).dump());
    FUZZ_CHECK(document && mirevo::parse_square_datetime(document->root()) == parsed);
  }
  if (!parsed) return 0;
  FUZZ_CHECK(of_the_form(text));
  check_formats_back(*parsed);

  // A time without an offset is UTC: "Z" or "+00:00" after it changes nothing.
  const std::size_t time_at = text.find_first_of("T ");
  if (time_at != std::string::npos &&
      text.find_first_of("+-Z", time_at) == std::string::npos) {
    FUZZ_CHECK(mirevo::parse_square_datetime(std::string_view{text + "Z"}) == parsed);
    FUZZ_CHECK(mirevo::parse_square_datetime(std::string_view{text + "+00:00"}) == parsed);
  }
  return 0;
}
