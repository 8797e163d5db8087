/*
 * Scans UTF-8 text one character at a time, to trim it or to turn it into upper-case ASCII. Both
 * public functions advance through the same decoder, which moves the index itself, so their loops
 * have no step of their own. Bytes it cannot decode come back as a marker that fails every later
 * character test.
 */
#include "text/unicode.h"

namespace mirevo {
namespace {

// Larger than any code point, so it is neither white space nor ASCII: trimming keeps such a byte
// and upper-casing gives up on it.
constexpr char32_t BAD = 0xFFFFFFFF;

// Decodes the code point at `i` and moves past it; BAD (one byte) when the
// bytes are not UTF-8, which parsed JSON never holds.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return ++i, lead;
  int extra = 0;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, cp = lead & 0x07;
  } else {
    return ++i, BAD;
  }
  for (int k = 1; k <= extra; ++k) {
    // Only the lead byte is skipped on failure, so the byte that broke the sequence is read
    // afresh: E2 41 gives BAD, then 'A'.
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) return ++i, BAD;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The characters beyond ASCII whose upper case is ASCII.
const char* ascii_upper_of(char32_t c) {
  switch (c) {
    case 0xDF: return "SS";
    case 0x131: return "I";
    case 0x17F: return "S";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: case 0xFB06: return "ST";
    default: return nullptr;
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // `begin` at text.size() means nothing but white space so far. With bytes 20 C3 A9 20 the scan
  // ends at begin 1, end 3; all-blank text leaves end at 0 and yields an empty view.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (!is_white_space(next_code_point(text, i))) {
      if (begin == text.size()) begin = start;
      end = i;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::optional<std::string> upper_ascii(std::string_view text) {
  std::string out;
  // Enough for the whole result, as no replacement is longer than its UTF-8 source: U+FB03 takes
  // three bytes and becomes "FFI".
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (is_white_space(c)) {
      out += ' ';
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const char* upper = ascii_upper_of(c)) {
      out += upper;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace mirevo
