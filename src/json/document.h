// Outside JSON (Square's replies, the state file) parsed whole with
// simdjson, and its values read as a parse into nlohmann::json would give
// them (the last of duplicate member names counts, an absent member reads as
// null). A value read from a
// document lives as long as the document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "json/guard.h"
#include "json/parser_pool.h"
#include "json/writer.h"

namespace mirevo {

using JsonValue = simdjson::dom::element;

class JsonDocument {
 public:
  // nullopt for a text that is not JSON, not valid UTF-8, holds a raw NUL,
  // nests deeper than MAX_JSON_DEPTH or has a number beyond 64 bits.
  [[nodiscard]] static std::optional<JsonDocument> parse(std::string_view text);
  // As parse, but read where `text` lies instead of from a copy: for a large
  // reply the copy is as large again. It is lengthened by simdjson's padding
  // for the parse (moved only when its capacity has no room for it) and then
  // cut back to its own bytes.
  [[nodiscard]] static std::optional<JsonDocument> parse_in_place(std::string& text);

  [[nodiscard]] JsonValue root() const noexcept { return root_; }

 private:
  explicit JsonDocument(ParserLease parser) : parser_(std::move(parser)) {}
  // The parser owns the values; on the heap so that moving keeps them in place.
  ParserLease parser_;
  JsonValue root_;
};

// The null value, for an absent member.
[[nodiscard]] JsonValue json_null();
// The member's value (the last of its name), or null when there is none or
// `object` is no object.
[[nodiscard]] JsonValue json_member(JsonValue object, std::string_view key);
// The text of a string, or nullopt for any other type.
[[nodiscard]] std::optional<std::string_view> json_string(JsonValue value);
// Missing, null, "", [], {}, 0 and false.
[[nodiscard]] bool json_is_empty(JsonValue value);
// A number's JSON text as the writer writes it.
[[nodiscard]] std::string json_value_number_text(JsonValue value);

// Copies the value as it is.
void write_json(JsonWriter& out, JsonValue value);

// Visits `root` and the values `step` pushes, depth first (the value pushed
// last comes next), on a stack of its own so that no nesting depth can
// exhaust the call stack. `step(value, push)` answers a result that ends the
// walk, or an empty one (nullopt, false) to go on; the walk answers that
// result, or an empty one once every value is visited.
template <class Step>
auto json_depth_first(JsonValue root, Step step) {
  std::vector<JsonValue> pending{root};
  const auto push = [&pending](JsonValue value) { pending.push_back(value); };
  while (!pending.empty()) {
    const JsonValue value = pending.back();
    pending.pop_back();
    if (auto found = step(value, push)) return found;
  }
  return decltype(step(root, push)){};
}

}  // namespace mirevo
