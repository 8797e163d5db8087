// Reading JSON that comes from outside: Square's replies, request bodies, probes.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace mirevo {

// Copying, comparing and dumping a JSON value recurse once per level, so a
// document nested deeper than this is treated as malformed before it is read.
inline constexpr int MAX_JSON_DEPTH = 64;

// Whether no array or object in `text` opens more than `max_depth` levels
// deep. One pass without recursion; brackets inside strings do not count. The
// text need not be valid JSON: the parser judges that.
[[nodiscard]] bool json_nesting_within(std::string_view text, int max_depth);

// The parsed value, or a discarded one when `text` is not JSON, holds a raw
// NUL (the parser would stop there and take the prefix) or nests deeper than
// MAX_JSON_DEPTH. Never throws a parse error.
[[nodiscard]] nlohmann::json parse_guarded_json(std::string_view text);
[[nodiscard]] nlohmann::ordered_json parse_guarded_ordered_json(std::string_view text);

}  // namespace mirevo
