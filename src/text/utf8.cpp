/*
 * Holds two separate strict UTF-8 walks, one that repairs text and one that only judges it. The
 * repair checks each byte against the range its lead byte allows, so it knows where a bad sequence
 * stops. The judge assembles the code point first and tests its value afterwards.
 */
#include "text/utf8.h"

#include <cstddef>
#include <cstdint>

namespace mirevo {
namespace {

// The second byte's range for a lead byte, and how many bytes follow it;
// 0 following bytes marks a byte that cannot start a sequence.
struct Lead {
  std::size_t follow;
  unsigned char low;
  unsigned char high;
};

// The narrowed second-byte ranges exclude bad values early: after E0 a byte below A0 would encode
// something under U+0800, an overlong form.
Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};  // no UTF-16 surrogates
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

std::string replace_invalid_utf8(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += text[i++];
      continue;
    }
    const Lead lead = lead_of(c);
    std::size_t length = 1;  // the lead byte and the continuation bytes that fit
    while (length <= lead.follow && i + length < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + length]);
      const unsigned char low = length == 1 ? lead.low : 0x80;
      const unsigned char high = length == 1 ? lead.high : 0xBF;
      // The byte that does not fit is left for the next round: E2 82 41 gives one replacement,
      // then 'A'. ED A0 80 gives three, since A0 may not follow ED and neither A0 nor 80 can start
      // a sequence.
      if (next < low || next > high) break;
      ++length;
    }
    // The first test is needed because a byte that cannot start a sequence has follow 0 and length
    // 1, which would pass the second.
    if (lead.follow > 0 && length == lead.follow + 1) {
      out.append(text.substr(i, length));
    } else {
      out.append(replacement);
    }
    i += length;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07u;
    } else {
      return false;  // continuation byte, C0/C1 overlong lead, or beyond F4
    }
    // Ensures the loop below stays inside the text; `i` is below the size here, so the subtraction
    // cannot wrap.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Two-byte forms need no test, as leads C0 and C1 were refused above. E0 80 AF assembles to
    // 0x2F, below 0x800, and is refused.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace mirevo
