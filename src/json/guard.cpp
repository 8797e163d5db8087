/*
 * Scans a text for a raw NUL and for its bracket depth before nlohmann::json parses it, so a text
 * too deep never becomes a value. Both public parsers go through one template and differ only in
 * whether object members keep their order.
 */
#include "json/guard.h"

namespace mirevo {
namespace {

template <class JsonType>
JsonType parse_guarded(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !json_nesting_within(text, MAX_JSON_DEPTH)) {
    return JsonType(JsonType::value_t::discarded);
  }
  return JsonType::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

bool json_nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        // The character after a backslash is passed over, so the quote in "a\"[" does not end the
        // string and the bracket still does not count.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Checked on opening: with a limit of 2, [[[ fails at its third bracket, whatever follows.
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // A stray closer is the parser's to refuse; it must not buy depth.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

nlohmann::json parse_guarded_json(std::string_view text) {
  return parse_guarded<nlohmann::json>(text);
}

nlohmann::ordered_json parse_guarded_ordered_json(std::string_view text) {
  return parse_guarded<nlohmann::ordered_json>(text);
}

}  // namespace mirevo
