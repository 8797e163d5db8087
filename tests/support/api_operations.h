// The service's operations as its own API description lists them, with a
// valid request for each and wrong-typed values per declared type, so that
// tables over "every route with a body or query" cover routes added later.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirevo::test {

struct ApiParam {
  std::string name;
  bool required = false;
  nlohmann::json schema;
};

struct ApiOperation {
  std::string method;  // upper case
  std::string path;
  std::vector<ApiParam> query;
  nlohmann::json body_schema;  // null: the operation takes no body
  bool streams = false;        // its reply is an event stream that stays open

  [[nodiscard]] std::string label() const { return method + " " + path; }
  // The path with a query that gives every required parameter a valid value
  // and the parameter `name` (when given) the raw, already encoded
  // `raw_value` instead, or leaves it out when that is nullopt.
  [[nodiscard]] std::string target(const std::string& name = "",
                                   const std::optional<std::string>& raw_value = std::nullopt) const;
};

// Every operation of an OpenAPI document, in document order; body schemas
// given by "$ref" are resolved against its components.
[[nodiscard]] std::vector<ApiOperation> api_operations(const nlohmann::json& openapi);

// A value that the schema accepts: the first choice of an enum, the minimum
// of a bounded integer, text of the least allowed length, true, or an object
// of its required and optional properties.
[[nodiscard]] nlohmann::json valid_value(const nlohmann::json& schema);

// JSON values of other types than the schema declares (and null).
[[nodiscard]] std::vector<nlohmann::json> wrong_json_values(const nlohmann::json& schema);
// Raw query values (as they appear in the URL) that cannot be read as the
// schema's type; none for unbounded text, which takes any text.
[[nodiscard]] std::vector<std::string> wrong_query_values(const nlohmann::json& schema);

}  // namespace mirevo::test
