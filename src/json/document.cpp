#include "json/document.h"

#include <algorithm>

namespace mirevo {
namespace dom = simdjson::dom;
using dom::element_type;

namespace {

// Enough for the listings in flight at once; a parser grown by an unusually
// large reply is not kept.
JsonParserPool& square_parsers() {
  static JsonParserPool pool{MAX_JSON_DEPTH, {.most = 8, .largest = 1024 * 1024, .quiet = 8}};
  return pool;
}

}  // namespace

std::optional<JsonDocument> JsonDocument::parse(std::string_view text) {
  JsonDocument document{square_parsers().lease()};
  // simdjson refuses a raw NUL, unescaped control characters and invalid
  // UTF-8 itself; the text is copied into padded memory first.
  if (document.parser_.parse(text, /*realloc_if_needed=*/true, document.root_) !=
      simdjson::SUCCESS) {
    return std::nullopt;
  }
  return document;
}

std::optional<JsonDocument> JsonDocument::parse_in_place(std::string& text) {
  JsonDocument document{square_parsers().lease()};
  const std::size_t length = text.size();
  // simdjson reads whole blocks, up to its padding past the last byte.
  text.resize(length + simdjson::SIMDJSON_PADDING);
  const simdjson::error_code error = document.parser_.parse(
      std::string_view{text.data(), length}, /*realloc_if_needed=*/false, document.root_);
  text.resize(length);
  if (error != simdjson::SUCCESS) return std::nullopt;
  return document;
}

JsonValue json_null() {
  // Values of a finished document are only read, so every thread may share it.
  static const JsonDocument NULL_DOCUMENT = *JsonDocument::parse("null");
  return NULL_DOCUMENT.root();
}

JsonValue json_member(JsonValue object, std::string_view key) {
  if (object.type() != element_type::OBJECT) return json_null();
  std::optional<JsonValue> found;
  for (dom::key_value_pair field : dom::object(object)) {
    if (field.key == key) found = field.value;
  }
  return found ? *found : json_null();
}

std::optional<std::string_view> json_string(JsonValue value) {
  if (value.type() != element_type::STRING) return std::nullopt;
  return value.get_string().value_unsafe();
}

bool json_is_empty(JsonValue value) {
  switch (value.type()) {
    case element_type::NULL_VALUE: return true;
    case element_type::STRING: return value.get_string().value_unsafe().empty();
    case element_type::ARRAY: return dom::array(value).begin() == dom::array(value).end();
    case element_type::OBJECT: return dom::object(value).begin() == dom::object(value).end();
    case element_type::BOOL: return !value.get_bool().value_unsafe();
    case element_type::INT64: return value.get_int64().value_unsafe() == 0;
    case element_type::UINT64: return value.get_uint64().value_unsafe() == 0;
    case element_type::DOUBLE: return value.get_double().value_unsafe() == 0.0;
  }
  return false;
}

std::string json_value_number_text(JsonValue value) {
  if (!value.is_number()) return {};
  JsonWriter out;
  write_json(out, value);
  return std::move(out).take();
}

void write_json(JsonWriter& out, JsonValue value) {
  // Recursion is bounded by the document's depth limit.
  switch (value.type()) {
    case element_type::OBJECT: {
      // Members sorted by name, the last of a name counting: the form the
      // same value has always had in tickets.
      std::vector<dom::key_value_pair> fields;
      for (dom::key_value_pair field : dom::object(value)) fields.push_back(field);
      std::stable_sort(fields.begin(), fields.end(),
                       [](const auto& a, const auto& b) { return a.key < b.key; });
      out.begin_object();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i + 1 < fields.size() && fields[i + 1].key == fields[i].key) continue;
        out.key(fields[i].key);
        write_json(out, fields[i].value);
      }
      out.end_object();
      return;
    }
    case element_type::ARRAY:
      out.begin_array();
      for (JsonValue item : dom::array(value)) write_json(out, item);
      out.end_array();
      return;
    case element_type::STRING: out.text(value.get_string().value_unsafe()); return;
    case element_type::INT64: out.integer(value.get_int64().value_unsafe()); return;
    case element_type::UINT64: out.unsigned_integer(value.get_uint64().value_unsafe()); return;
    case element_type::DOUBLE: out.number(value.get_double().value_unsafe()); return;
    case element_type::BOOL: out.boolean(value.get_bool().value_unsafe()); return;
    case element_type::NULL_VALUE: out.null(); return;
  }
}

}  // namespace mirevo
