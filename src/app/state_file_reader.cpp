#include "app/state_file_reader.h"

#include <cstdint>

#include <simdjson.h>

#include "app/json_guard.h"
#include "app/json_parser_pool.h"
#include "app/square_json.h"

namespace mirevo {
namespace {

using Json = nlohmann::json;
namespace dom = simdjson::dom;

static_assert(STATE_TEXT_PADDING >= simdjson::SIMDJSON_PADDING);

// Builds the value as nlohmann::json would have parsed it (non-negative
// integers unsigned, objects sorted, the last of duplicate keys winning).
// Depth is bounded by the parser's own limit.
Json to_json(dom::element element) {
  switch (element.type()) {
    case dom::element_type::ARRAY: {
      Json out = Json::array();
      for (dom::element item : dom::array(element)) out.push_back(to_json(item));
      return out;
    }
    case dom::element_type::OBJECT: {
      Json out = Json::object();
      for (dom::key_value_pair field : dom::object(element)) {
        out[std::string{field.key}] = to_json(field.value);
      }
      return out;
    }
    case dom::element_type::INT64: {
      const std::int64_t value = element.get_int64().value_unsafe();
      if (value >= 0) return Json(static_cast<std::uint64_t>(value));
      return Json(value);
    }
    case dom::element_type::UINT64:
      return Json(element.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return Json(element.get_double().value_unsafe());
    case dom::element_type::STRING:
      return Json(std::string{element.get_string().value_unsafe()});
    case dom::element_type::BOOL:
      return Json(element.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      return Json(nullptr);
  }
  return Json(nullptr);
}

// Two kept, so that a listing does not page-fault fresh buffers for the
// whole file each time (at 50,000 entries that is most of its cost); only two,
// so memory stays a small multiple of the file. The depth limit is the
// store's own rule for a malformed file.
JsonParserPool& state_parsers() {
  static JsonParserPool pool{MAX_JSON_DEPTH, 2, 32 * 1024 * 1024};
  return pool;
}

}  // namespace

ParserLease lease_state_parser() { return state_parsers().lease(); }

std::optional<Json> fast_wanted_orders(ParserLease& parser, const std::string& text,
                                       const std::unordered_set<std::string_view>& wanted) {
  const bool padded = text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING;
  dom::element document;
  if (parser.parse(text, /*realloc_if_needed=*/!padded, document) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  Json orders = Json::object();
  // The last "orders" member counts, as in a parse of the whole document.
  const dom::element stored = json_member(document, "orders");
  if (!stored.is_object()) return orders;
  for (dom::key_value_pair entry : dom::object(stored)) {
    if (wanted.contains(entry.key)) orders[std::string{entry.key}] = to_json(entry.value);
  }
  return orders;
}

}  // namespace mirevo
