/*
 * Turns an OpenAPI document into a flat list of operations and makes up valid and wrong input from
 * their schemas. api_operations walks the paths and stores schemas whose top-level "$ref" is
 * already followed, so the value makers need nothing but the schema itself. ApiOperation::target
 * then builds a URL: valid_value fills the required parameters, and the caller's raw text takes
 * the place of the one it names.
 */
#include "support/api_operations.h"

#include <algorithm>
#include <cctype>

#include "text/form.h"

namespace mirevo::test {
namespace {
using nlohmann::json;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// "#/components/schemas/Name" inside the same document.
json resolved(const json& openapi, const json& schema) {
  if (!schema.is_object() || !schema.contains("$ref")) return schema;
  std::string ref = schema["$ref"].get<std::string>();
  if (!ref.starts_with("#/")) return schema;
  // Without its "#" the reference is a JSON pointer, such as "/components/schemas/Name"; at()
  // throws when nothing is found there.
  return openapi.at(json::json_pointer(ref.substr(1)));
}

std::string type_of(const json& schema) { return schema.value("type", std::string("string")); }

std::string valid_query_value(const json& schema) {
  const json value = valid_value(schema);
  // A string is taken without the quotes that dump() would add around it; the integer 1 becomes
  // "1" through dump().
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

}  // namespace

std::string ApiOperation::target(const std::string& name,
                                 const std::optional<std::string>& raw_value) const {
  std::string query;
  for (const ApiParam& param : this->query) {
    std::string value;
    if (param.name == name) {
      if (!raw_value) continue;
      // Goes in as it stands: encoding it again would turn "%FF" into "%25FF", which decodes to
      // three plain characters instead of one bad byte.
      value = *raw_value;
    } else if (param.required) {
      value = text::form_encode_component(valid_query_value(param.schema));
    } else {
      continue;
    }
    query += (query.empty() ? "?" : "&") + text::form_encode_component(param.name) + "=" + value;
  }
  return path + query;
}

std::vector<ApiOperation> api_operations(const json& openapi) {
  std::vector<ApiOperation> out;
  for (const auto& [path, item] : openapi.at("paths").items()) {
    for (const auto& [method, op] : item.items()) {
      ApiOperation operation{.method = upper(method), .path = path, .query = {}, .body_schema = nullptr};
      for (const json& param : op.value("parameters", json::array())) {
        if (param.value("in", "") != "query") continue;
        operation.query.push_back({param.at("name").get<std::string>(), param.value("required", false),
                                   resolved(openapi, param.value("schema", json::object()))});
      }
      if (op.contains("requestBody")) {
        // A body without a schema gets an empty object, not null, so the operation still counts as
        // taking one. The lookups are on a const value, so a requestBody must have its
        // application/json content.
        operation.body_schema = resolved(
            openapi, op["requestBody"]["content"]["application/json"].value("schema", json::object()));
      }
      operation.streams =
          op.contains("responses") && op["responses"].contains("200") &&
          op["responses"]["200"].value("content", json::object()).contains("text/event-stream");
      out.push_back(std::move(operation));
    }
  }
  return out;
}

json valid_value(const json& schema) {
  if (schema.contains("enum")) return schema["enum"].at(0);
  // A text whose valid values depend on the rest of the body names one.
  if (schema.contains("examples")) return schema["examples"].at(0);
  const std::string type = type_of(schema);
  if (type == "integer") return schema.value("minimum", 1);
  if (type == "boolean") return true;
  if (type == "array") return json::array();
  if (type == "object") {
    json object = json::object();
    // Held in a variable because items() only refers to the object it walks; a temporary would be
    // gone before the loop starts.
    const json properties = schema.value("properties", json::object());
    for (const auto& [name, property] : properties.items()) {
      object[name] = valid_value(property);
    }
    return object;
  }
  // A minLength of 3 gives "xxx"; 0 or none still gives "x", never an empty text.
  return std::string(std::max<std::size_t>(schema.value("minLength", 1), 1), 'x');
}

std::vector<json> wrong_json_values(const json& schema) {
  const std::string type = type_of(schema);
  std::vector<json> all = {json(5),           json(1.5),   json(true),  json(nullptr), json("5"),
                           json::array(),     json::array({"x"}), json::object(),
                           json::object({{"x", "y"}})};
  // Drops the values that do fit: for "integer" 5 goes and the other eight stay, 1.5 and "5" among
  // them; for "array" both arrays go and seven stay.
  std::erase_if(all, [&](const json& v) {
    if (type == "string") return v.is_string();
    if (type == "integer") return v.is_number_integer();
    if (type == "boolean") return v.is_boolean();
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    return false;
  });
  return all;
}

std::vector<std::string> wrong_query_values(const json& schema) {
  const std::string type = type_of(schema);
  if (type == "integer") {
    // Already encoded: "%2B%2B1" arrives as "++1" and "%205" as a 5 after a space. The last value
    // does not fit in 64 bits.
    return {"abc", "", "1.5", "1e2", "0x10", "%2B%2B1", "5abc", "%FF", "%00", "%205",
            "99999999999999999999999"};
  }
  if (type == "boolean") return {"maybe", "", "2", "truee", "1.0", "%FF", "%00", "%20true"};
  if (schema.value("minLength", 0) > 0) return {""};
  return {};
}

}  // namespace mirevo::test
