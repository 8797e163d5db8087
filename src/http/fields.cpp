/*
 * Checks single values from JSON bodies and query strings and builds the matching schema
 * fragments. Body::read starts with parse_body_object and Query::read with query_pairs; after
 * that, each declared field that is present goes through one check. A check returns the converted
 * value, or appends an entry to the caller's Failures and returns nullopt, so later fields are
 * still examined. Only throw_if_any, called last, turns the entries into an exception. Both
 * integer paths end in within and both text paths in check_length, so a broken bound is reported
 * alike for either source.
 */
#include "http/fields.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "http/errors.h"
#include "json/guard.h"
#include "text/utf8.h"

namespace mirevo::http {
namespace {

using fields_detail::Json;
using fields_detail::Loc;
using OJson = nlohmann::ordered_json;

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Echoed inputs are copied and dumped recursively; a body nested this deep
// would overflow the stack there, so such an input is left out instead.
constexpr std::size_t MAX_ECHO_DEPTH = 64;

// Walks the tree with an explicit stack, since a recursive walk would itself run into the depth it
// has to measure. The root counts as 1 and scalars count as a level too, so [[1]] gives 3.
std::size_t depth_of(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 1}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    // Levels grow by one, so the result is exact up to 64 and 65 stands for anything deeper.
    if (deepest > MAX_ECHO_DEPTH) break;
    if (node->is_structured()) {
      for (const Json& child : *node) stack.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

std::optional<OJson> echo(const Json& value) {
  // Scalars skip the walk. The nullopt makes Failures::add leave out "input", whereas a JSON null
  // is a value and is echoed as null.
  if (value.is_structured() && depth_of(value) > MAX_ECHO_DEPTH) return std::nullopt;
  return OJson(value);
}

// Valid UTF-8 assumed: every byte but a continuation byte starts a code point.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  // Two-byte "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, giving 1.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string characters(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " character" : " characters");
}

// "'a'", "'a' or 'b'", "'a', 'b' or 'c'": the allowed literals in a message.
std::string expected_literals(const std::vector<std::string>& allowed) {
  std::string out;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) out += i + 1 == allowed.size() ? " or " : ", ";
    out += "'" + allowed[i] + "'";
  }
  return out;
}

// Records at most one entry per text. Both bounds are inclusive: with max_length 200, a text of
// 200 code points passes.
bool check_length(const std::string& text, const Loc& loc, const TextRule& rule,
                  Failures& failures) {
  const std::size_t length = code_points(text);
  if (length < rule.min_length) {
    failures.add("string_too_short", loc,
                 "String should have at least " + characters(rule.min_length), OJson(text),
                 {{"min_length", rule.min_length}});
    return false;
  }
  if (rule.max_length && length > *rule.max_length) {
    failures.add("string_too_long", loc,
                 "String should have at most " + characters(*rule.max_length), OJson(text),
                 {{"max_length", *rule.max_length}});
    return false;
  }
  return true;
}

// A whole number that may lie beyond 64 bits: `beyond` is -1 below, +1 above.
struct Wide {
  // Meaningful only while `beyond` is 0. Numbers out of range leave it at 0, so reading it alone
  // would mistake them for zero.
  std::int64_t value = 0;
  int beyond = 0;
};

// Bounds are tried before size, so the more specific failure wins. 2^63 with le = 100 is
// "less_than_equal"; with only ge = 1 it satisfies the lower bound and ends as "int_parsing_size".
std::optional<std::int64_t> within(Wide n, const OJson& input, const Loc& loc, const IntRule& rule,
                                   Failures& failures) {
  if (rule.ge && (n.beyond < 0 || (n.beyond == 0 && n.value < *rule.ge))) {
    failures.add("greater_than_equal", loc,
                 "Input should be greater than or equal to " + std::to_string(*rule.ge), input,
                 {{"ge", *rule.ge}});
    return std::nullopt;
  }
  if (rule.le && (n.beyond > 0 || (n.beyond == 0 && n.value > *rule.le))) {
    failures.add("less_than_equal", loc,
                 "Input should be less than or equal to " + std::to_string(*rule.le), input,
                 {{"le", *rule.le}});
    return std::nullopt;
  }
  if (n.beyond != 0) {
    failures.add("int_parsing_size", loc,
                 "Unable to parse input string as an integer, exceeded maximum size", input);
    return std::nullopt;
  }
  return n.value;
}

// One more than the largest int64 and the magnitude of the smallest, so it needs an unsigned type.
constexpr std::uint64_t TWO_TO_63 = std::uint64_t{1} << 63;

// An optional sign and one or more ASCII digits, of any length.
std::optional<Wide> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  bool huge = false;
  for (const char c : text) {
    // Runs for every character even after overflow, so a long run of digits ending in "x" is
    // reported as no number rather than as one too large.
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying that the new magnitude stays within 2^63. From 922337203685477580,
    // digit 8 gives exactly 2^63 and is taken, while digit 9 sets `huge`.
    if (huge || magnitude > (TWO_TO_63 - digit) / 10) {
      huge = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (negative) {
    if (huge) return Wide{0, -1};
    // 2^63 has no positive int64 to negate, so the minimum is returned directly.
    return Wide{magnitude == TWO_TO_63 ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude)};
  }
  if (huge || magnitude == TWO_TO_63) return Wide{0, 1};
  return Wide{static_cast<std::int64_t>(magnitude)};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Keys are inserted in output order, which ordered_json preserves. An absent input is nullopt, but
// an absent ctx is JSON null.
void Failures::add(std::string_view type, OJson loc, std::string msg, std::optional<OJson> input,
                   OJson ctx) {
  OJson entry{{"type", type}, {"loc", std::move(loc)}, {"msg", std::move(msg)}};
  if (input) entry["input"] = std::move(*input);
  if (!ctx.is_null()) entry["ctx"] = std::move(ctx);
  detail_.push_back(std::move(entry));
}

void Failures::throw_if_any() const {
  if (!empty()) throw ValidationError(detail_);
}

namespace fields_detail {

// On nullopt Body::read skips the field checks, so an unusable body yields one entry at ["body"]
// instead of a "missing" entry for each required field.
std::optional<Json> parse_body_object(std::string_view body, Failures& failures) {
  const Loc loc = Loc::array({"body"});
  if (body.empty()) {
    add_missing(loc, failures);
    return std::nullopt;
  }
  // nlohmann skips a byte-order mark silently; JSON on the wire has none.
  if (body.starts_with(BOM)) {
    failures.add("json_invalid", loc, "JSON decode error", std::nullopt,
                 {{"error", "Unexpected UTF-8 BOM"}});
    return std::nullopt;
  }
  Json parsed = parse_guarded_json(body);
  // Has to come before the object test: a discarded value is not an object either and would be
  // reported as the wrong type.
  if (parsed.is_discarded()) {
    failures.add("json_invalid", loc, "JSON decode error");
    return std::nullopt;
  }
  if (!parsed.is_object()) {
    failures.add("model_attributes_type", loc,
                 "Input should be a valid dictionary or object to extract fields from",
                 echo(parsed));
    return std::nullopt;
  }
  return parsed;
}

void add_missing(const Loc& loc, Failures& failures) {
  failures.add("missing", loc, "Field required");
}

std::optional<std::string> json_text(const Json& value, const Loc& loc, const TextRule& rule,
                                     Failures& failures) {
  if (!value.is_string()) {
    failures.add("string_type", loc, "Input should be a valid string", echo(value));
    return std::nullopt;
  }
  auto text = value.get<std::string>();
  if (!check_length(text, loc, rule, failures)) return std::nullopt;
  return text;
}

std::optional<std::string> json_literal(const Json& value, const Loc& loc,
                                        const std::vector<std::string>& allowed,
                                        Failures& failures) {
  // Strings match byte for byte. Other types fall through to the same "literal_error" as an
  // unlisted string.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& candidate : allowed) {
      if (text == candidate) return text;
    }
  }
  const std::string expected = expected_literals(allowed);
  failures.add("literal_error", loc, "Input should be " + expected, echo(value),
               {{"expected", expected}});
  return std::nullopt;
}

std::optional<bool> json_bool(const Json& value, const Loc& loc, Failures& failures) {
  if (value.is_boolean()) return value.get<bool>();
  failures.add("bool_type", loc, "Input should be a valid boolean", echo(value));
  return std::nullopt;
}

std::optional<std::int64_t> json_integer(const Json& value, const Loc& loc, const IntRule& rule,
                                         Failures& failures) {
  Wide n;
  // is_number_integer() is also true for unsigned numbers, so this case goes first; otherwise
  // values from 2^63 up would turn negative when read as int64.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    n = u >= TWO_TO_63 ? Wide{0, 1} : Wide{static_cast<std::int64_t>(u)};
  } else if (value.is_number_integer()) {
    n.value = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d != std::trunc(d)) {
      failures.add("int_from_float", loc,
                   "Input should be a valid integer, got a number with a fractional part",
                   echo(value));
      return std::nullopt;
    }
    // The range is tested before the cast because converting an out-of-range double is undefined
    // behaviour. -2^63 itself fits in int64 and 2^63 does not, hence `<` for one side and `>=` for
    // the other.
    constexpr double LIMIT = 9223372036854775808.0;  // 2^63
    if (d >= LIMIT) {
      n.beyond = 1;
    } else if (d < -LIMIT) {
      n.beyond = -1;
    } else {
      n.value = static_cast<std::int64_t>(d);
    }
  } else {
    failures.add("int_type", loc, "Input should be a valid integer", echo(value));
    return std::nullopt;
  }
  return within(n, OJson(value), loc, rule, failures);
}

text::FormPairs query_pairs(std::string_view raw_query) {
  text::FormPairs pairs = text::parse_query(raw_query);
  // Repaired before any check runs, because a failing value is echoed and nlohmann's dump throws
  // on invalid UTF-8 by default. Names stay as decoded; they are only compared.
  for (auto& [name, value] : pairs) value = replace_invalid_utf8(value);
  return pairs;
}

// The pointer refers into `pairs` and is valid only while that list lives unchanged. nullptr means
// absent, which differs from a pointer to an empty string.
const std::string* last_value(const text::FormPairs& pairs, std::string_view name) {
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

// An empty value is present, so with min_length 1 it fails as "string_too_short", not as
// "missing".
std::optional<std::string> query_text(const std::string& value, const Loc& loc,
                                      const TextRule& rule, Failures& failures) {
  if (!check_length(value, loc, rule, failures)) return std::nullopt;
  return value;
}

// Stricter about form than json_integer: "+5" gives 5, but "1e2", "5.0", " 5" and an empty value
// are all "int_parsing".
std::optional<std::int64_t> query_integer(const std::string& value, const Loc& loc,
                                          const IntRule& rule, Failures& failures) {
  const auto n = parse_decimal(value);
  if (!n) {
    failures.add("int_parsing", loc,
                 "Input should be a valid integer, unable to parse string as an integer", value);
    return std::nullopt;
  }
  return within(*n, OJson(value), loc, rule, failures);
}

std::optional<bool> query_bool(const std::string& value, const Loc& loc, Failures& failures) {
  // Only ASCII letters are folded, so "TRUE" matches "true". An empty value is in neither list and
  // fails.
  const std::string lower = ascii_lower(value);
  for (const char* yes : {"true", "1", "yes", "on", "t", "y"}) {
    if (lower == yes) return true;
  }
  for (const char* no : {"false", "0", "no", "off", "f", "n"}) {
    if (lower == no) return false;
  }
  failures.add("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input",
               value);
  return std::nullopt;
}

OJson text_schema(const TextRule& rule) {
  OJson schema{{"type", "string"}};
  // A minimum of 0 restricts nothing, so it is left out of the schema.
  if (rule.min_length > 0) schema["minLength"] = rule.min_length;
  if (rule.max_length) schema["maxLength"] = *rule.max_length;
  return schema;
}

OJson literal_schema(const std::vector<std::string>& allowed) {
  return OJson{{"type", "string"}, {"enum", allowed}};
}

// JSON Schema's minimum and maximum are inclusive, as are the comparisons in within.
OJson int_schema(const IntRule& rule) {
  OJson schema{{"type", "integer"}};
  if (rule.ge) schema["minimum"] = *rule.ge;
  if (rule.le) schema["maximum"] = *rule.le;
  return schema;
}

OJson bool_schema() { return OJson{{"type", "boolean"}}; }

}  // namespace fields_detail
}  // namespace mirevo::http
