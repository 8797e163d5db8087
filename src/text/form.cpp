/*
 * Encodes and decodes form data, query strings and path segments byte by byte, whatever character
 * encoding the text has. One encoder and one decoder do the work; the functions built on them
 * differ in how they treat spaces, '+' and dots. A malformed escape raises no error: its
 * characters are kept as they stand.
 */
#include "text/form.h"

namespace mirevo::text {
namespace {

constexpr char HEX[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == '-' || c == '~';
}

enum class Space { plus, escaped };
enum class Dot { kept, escaped };

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escape at text[i] when it is valid; returns -1 otherwise.
int escape_at(std::string_view text, std::size_t i) {
  // Both digits must lie inside the text: for "%41" at 0, i + 2 is 2 and the size 3, which passes,
  // while "%4" is refused before anything past its end is read.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int hi = hex_value(text[i + 1]);
  const int lo = hex_value(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// The byte must be unsigned, so that the shift gives an index from 0 to 15: 0xE9 becomes "%E9".
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += HEX[c >> 4];
  out += HEX[c & 15];
}

std::string encode(std::string_view text, Space space, Dot dot = Dot::kept) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) && !(c == '.' && dot == Dot::escaped)) {
      out += ch;
    } else if (space == Space::plus && c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int v = escape_at(text, i);
      if (v >= 0) {
        out += static_cast<char>(v);
        // Steps over the two digits, and the loop's ++i over the '%'. Decoded output is not
        // scanned again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

}  // namespace

std::string form_encode_component(std::string_view text) { return encode(text, Space::plus); }

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode_component(name);
    out += '=';
    out += form_encode_component(value);
  }
  return out;
}

std::string percent_encode_segment(std::string_view text) { return encode(text, Space::escaped); }

// A segment ".." becomes "%2E%2E" here, where percent_encode_segment would leave it unchanged.
std::string percent_encode_opaque_segment(std::string_view text) {
  return encode(text, Space::escaped, Dot::escaped);
}

std::string percent_decode_path(std::string_view text) { return decode(text, false); }

FormPairs parse_query(std::string_view query) {
  FormPairs pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    // Empty pieces are skipped, and pieces are split before they are decoded, so an escaped '&' or
    // '=' stays in its text: "a=1&&b=x%26y=z" gives a = "1" and b = "x&y=z".
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(piece, true), std::string{});
      } else {
        pairs.emplace_back(decode(piece.substr(0, eq), true), decode(piece.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return pairs;
}

std::string normalize_unreserved_escapes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      const int v = escape_at(path, i);
      // Other escapes stay as written, since decoding them could change the path's structure:
      // "%7Ea%2Fb" becomes "~a%2Fb".
      if (v >= 0 && is_unreserved(static_cast<unsigned char>(v))) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

}  // namespace mirevo::text
