// Form encoding and percent-decoding fed arbitrary bytes: pairs encoded and
// parsed again come back exactly, encoded text uses only the safe alphabet,
// a path segment decodes back to itself, and the parsers take anything.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "text/form.h"

namespace {

using mirevo::text::FormPairs;

bool safe_alphabet(std::string_view encoded, std::string_view extra) {
  for (const char c : encoded) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-' || c == '~' || c == '%';
    if (!plain && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Every '%' of encoded text starts an upper-case escape.
bool escapes_are_upper_hex(std::string_view encoded) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') continue;
    if (i + 2 >= encoded.size() || !hex(encoded[i + 1]) || !hex(encoded[i + 2])) return false;
    i += 2;
  }
  return true;
}

void check_pairs_round_trip(FuzzedDataProvider& in) {
  FormPairs pairs;
  while (in.remaining_bytes() > 0 && pairs.size() < 16) {
    std::string name = in.ConsumeRandomLengthString(64);
    std::string value = in.ConsumeRandomLengthString(256);
    pairs.emplace_back(std::move(name), std::move(value));
  }
  const std::string encoded = mirevo::text::form_encode(pairs);
  FUZZ_CHECK(safe_alphabet(encoded, "+=&"));
  FUZZ_CHECK(escapes_are_upper_hex(encoded));
  FUZZ_CHECK(mirevo::text::parse_query(encoded) == pairs);
}

void check_arbitrary_text(std::string_view text) {
  // Whatever a client sends, its canonical form parses to the same pairs.
  const FormPairs parsed = mirevo::text::parse_query(text);
  FUZZ_CHECK(mirevo::text::parse_query(mirevo::text::form_encode(parsed)) == parsed);

  const std::string component = mirevo::text::form_encode_component(text);
  FUZZ_CHECK(safe_alphabet(component, "+"));
  const std::string segment = mirevo::text::percent_encode_segment(text);
  FUZZ_CHECK(safe_alphabet(segment, ""));
  FUZZ_CHECK(escapes_are_upper_hex(segment));
  FUZZ_CHECK(mirevo::text::percent_decode_path(segment) == text);

  // Decoding never grows a text; normalising keeps every reserved escape.
  FUZZ_CHECK(mirevo::text::percent_decode_path(text).size() <= text.size());
  const std::string normalized = mirevo::text::normalize_unreserved_escapes(text);
  FUZZ_CHECK(normalized.size() <= text.size());
  FUZZ_CHECK(mirevo::text::normalize_unreserved_escapes(segment) == segment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_arbitrary_text({reinterpret_cast<const char*>(data), size});
  FuzzedDataProvider in{data, size};
  check_pairs_round_trip(in);
  return 0;
}
