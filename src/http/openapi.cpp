#include "http/openapi.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string_view>

namespace mirevo::http {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 8> OPENAPI_METHODS = {
    "get", "put", "post", "delete", "options", "head", "patch", "trace"};
constexpr const char* VALIDATION_ERROR_REF = "#/components/schemas/HTTPValidationError";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// HEAD is implied by GET, so a GET+HEAD route is one operation; "*" stands
// for the methods a file route really answers. Methods OpenAPI cannot name
// are left out rather than making the document invalid.
std::vector<std::string> documented_methods(const Route& route) {
  if (contains(route.methods, "*")) return {"get", "head"};
  std::vector<std::string> out;
  for (const auto& method : route.methods) {
    std::string name = lower(method);
    const bool known = std::find(OPENAPI_METHODS.begin(), OPENAPI_METHODS.end(), name) !=
                       OPENAPI_METHODS.end();
    if (known && !contains(out, name)) out.push_back(std::move(name));
  }
  if (contains(out, "get")) std::erase(out, "head");
  return out;
}

struct PathTemplate {
  std::string path;                      // "{name:path}" written "{name}"
  std::vector<std::string> param_names;  // every "{name...}" in the pattern
};

PathTemplate openapi_path(std::string_view pattern) {
  PathTemplate out;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const auto open = pattern.find('{', pos);
    const auto close = open == std::string_view::npos ? open : pattern.find('}', open);
    if (close == std::string_view::npos) {
      out.path.append(pattern.substr(pos));
      break;
    }
    const auto inner = pattern.substr(open + 1, close - open - 1);
    const auto name = inner.substr(0, inner.find(':'));
    out.path.append(pattern.substr(pos, open - pos)).append("{").append(name).append("}");
    out.param_names.emplace_back(name);
    pos = close + 1;
  }
  return out;
}

ordered_json parameter_doc(const ParamDoc& param) {
  ordered_json doc = ordered_json::object();
  doc["name"] = param.name;
  doc["in"] = param.in;
  // OpenAPI requires every path parameter to be marked required.
  doc["required"] = param.required || param.in == "path";
  doc["schema"] = param.schema.is_null() ? ordered_json::object() : param.schema;
  if (!param.description.empty()) doc["description"] = param.description;
  return doc;
}

// A template name without its ParamDoc would make the document invalid, so
// it is declared as a plain string; the router hands it over undecoded and
// never refuses it.
ordered_json parameters_doc(const Route& route, const std::vector<std::string>& path_names) {
  ordered_json list = ordered_json::array();
  for (const auto& name : path_names) {
    const bool declared = std::any_of(route.params.begin(), route.params.end(), [&](const auto& p) {
      return p.in == "path" && p.name == name;
    });
    if (!declared) {
      list.push_back(parameter_doc({.name = name, .in = "path", .required = true,
                                    .schema = {{"type", "string"}}, .description = {}}));
    }
  }
  for (const auto& param : route.params) list.push_back(parameter_doc(param));
  return list;
}

ordered_json json_content(ordered_json schema) {
  return {{"application/json", {{"schema", std::move(schema)}}}};
}

// 422 is listed only where the service validates something before the
// handler runs: declared parameters or a body.
ordered_json responses_doc(bool validates, const std::string& reply_type) {
  ordered_json responses = ordered_json::object();
  ordered_json content = json_content(ordered_json::object());
  if (!reply_type.empty()) content = {{reply_type, {{"schema", {{"type", "string"}}}}}};
  responses["200"] = {{"description", "Successful Response"}, {"content", std::move(content)}};
  if (validates) {
    responses["422"] = {{"description", "Validation Error"},
                        {"content", json_content({{"$ref", VALIDATION_ERROR_REF}})}};
  }
  return responses;
}

std::string fallback_operation_id(std::string_view path, std::string_view method) {
  std::string id;
  for (const char c : path) {
    const bool word = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (word) id.push_back(c);
    else if (!id.empty() && id.back() != '_') id.push_back('_');
  }
  if (!id.empty() && id.back() != '_') id.push_back('_');
  return id.append(method);
}

// Operation IDs must be unique in the document; a "*" route yields two
// operations from one ID, so the later one takes its method as a suffix.
std::string unique_operation_id(const Route& route, std::string_view path,
                                std::string_view method, std::set<std::string>& used) {
  std::string base = route.operation_id.empty() ? fallback_operation_id(path, method)
                                                : route.operation_id;
  std::string id = base;
  if (used.contains(id)) id = base + "_" + std::string(method);
  for (int n = 2; used.contains(id); ++n) id = base + "_" + std::to_string(n);
  used.insert(id);
  return id;
}

ordered_json operation_doc(const Route& route, const ordered_json& parameters,
                           std::string operation_id) {
  ordered_json op = ordered_json::object();
  if (!route.tag.empty()) op["tags"] = ordered_json::array({route.tag});
  if (!route.summary.empty()) op["summary"] = route.summary;
  op["operationId"] = std::move(operation_id);
  if (!parameters.empty()) op["parameters"] = parameters;
  if (!route.body_schema.is_null()) {
    op["requestBody"] = {{"required", route.body_required},
                         {"content", json_content(route.body_schema)}};
  }
  op["responses"] = responses_doc(!route.params.empty() || !route.body_schema.is_null(),
                                  route.reply_type);
  return op;
}

// The schemas of the 422 body the service sends: a list of ValidationError
// entries under "detail".
ordered_json validation_schemas() {
  ordered_json detail_items = {{"$ref", "#/components/schemas/ValidationError"}};
  ordered_json http_error = {
      {"properties",
       {{"detail", {{"items", detail_items}, {"type", "array"}, {"title", "Detail"}}}}},
      {"type", "object"},
      {"title", "HTTPValidationError"}};
  ordered_json loc_item = {
      {"anyOf", ordered_json::array({{{"type", "string"}}, {{"type", "integer"}}})}};
  ordered_json error = {
      {"properties",
       {{"loc", {{"items", loc_item}, {"type", "array"}, {"title", "Location"}}},
        {"msg", {{"type", "string"}, {"title", "Message"}}},
        {"type", {{"type", "string"}, {"title", "Error Type"}}}}},
      {"type", "object"},
      {"required", ordered_json::array({"loc", "msg", "type"})},
      {"title", "ValidationError"}};
  return {{"HTTPValidationError", std::move(http_error)}, {"ValidationError", std::move(error)}};
}

ordered_json tags_doc(const std::vector<ApiTag>& tags) {
  ordered_json list = ordered_json::array();
  for (const auto& tag : tags) {
    ordered_json entry = {{"name", tag.name}};
    if (!tag.description.empty()) entry["description"] = tag.description;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

ordered_json build_openapi(const RouteTable& routes, const ApiInfo& info) {
  ordered_json paths = ordered_json::object();
  std::set<std::string> used_ids;
  for (const auto& route : routes) {
    if (!route.documented) continue;
    const auto methods = documented_methods(route);
    if (methods.empty()) continue;
    const auto tmpl = openapi_path(route.path);
    const auto parameters = parameters_doc(route, tmpl.param_names);
    auto& item = paths[tmpl.path];  // inserted at first sight: route-table order
    for (const auto& method : methods) {
      if (item.contains(method)) continue;  // an earlier route already takes it
      item[method] = operation_doc(route, parameters,
                                   unique_operation_id(route, tmpl.path, method, used_ids));
    }
  }

  ordered_json doc = ordered_json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", info.title}, {"version", info.version}};
  doc["tags"] = tags_doc(info.tags);
  doc["paths"] = std::move(paths);
  doc["components"] = {{"schemas", validation_schemas()}};
  return doc;
}

}  // namespace mirevo::http
