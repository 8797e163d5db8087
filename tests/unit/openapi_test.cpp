#include "http/openapi.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/docs_page.h"

namespace mirevo::http {
namespace {

using nlohmann::ordered_json;

Route doc_route(std::vector<std::string> methods, std::string path, std::string operation_id) {
  Route route{LOCAL_WORKER};
  route.methods = std::move(methods);
  route.path = std::move(path);
  route.operation_id = std::move(operation_id);
  route.handler = [](const Request&) { return Response{}; };
  return route;
}

// A small table with one route of each kind the real table has.
RouteTable sample_routes() {
  RouteTable routes;

  auto complete = doc_route({"POST"}, "/kds/complete", "kds_complete");
  complete.tag = "Kitchen Display";
  complete.summary = "Complete an order";
  // In nlohmann's brace syntax a list of pairs that start with a string becomes an object, while
  // the single name after "required" becomes an array of one.
  complete.body_schema = {{"type", "object"},
                          {"properties", {{"order_id", {{"type", "string"}}}}},
                          {"required", {"order_id"}}};
  routes.push_back(complete);

  auto orders = doc_route({"GET"}, "/kds/orders", "kds_orders");
  orders.tag = "Kitchen Display";
  // One parameter has a description and the other an empty one, to show that the empty one leaves
  // no key in the document.
  orders.params = {
      {.name = "limit", .in = "query", .required = false,
       .schema = {{"type", "integer"}, {"minimum", 1}}, .description = "Most orders shown"},
      {.name = "since", .in = "query", .required = true, .schema = {{"type", "string"}},
       .description = {}}};
  routes.push_back(orders);

  auto get_settings = doc_route({"GET"}, "/kds-settings", "get_settings");
  get_settings.tag = "KDS Settings";
  routes.push_back(get_settings);

  // Shares its path with the GET route above, so the two have to end up in one path item.
  auto put_settings = doc_route({"PUT"}, "/kds-settings", "put_settings");
  put_settings.tag = "KDS Settings";
  put_settings.body_schema = {{"type", "object"}};
  put_settings.body_required = false;
  routes.push_back(put_settings);

  routes.push_back(doc_route({"GET", "HEAD"}, "/health", "health"));

  // Same path and method as an earlier route: the router never reaches it.
  auto shadowed = doc_route({"GET"}, "/health", "health_shadowed");
  // Serves as a marker: if this route replaced the earlier one, the documented operation would
  // gain a summary, and MethodsPerPath checks that it has none.
  shadowed.summary = "never reached";
  routes.push_back(shadowed);

  routes.push_back(doc_route({"*"}, "/assets/{file_path:path}", "assets"));

  auto catch_all = doc_route({"GET"}, "/{full_path:path}", "spa_fallback");
  // With this flag off the route must leave no trace, neither its path nor its operation id.
  catch_all.documented = false;
  routes.push_back(catch_all);
  return routes;
}

// The last tag is used by no route and has no description: it must still be listed, with its name
// alone.
ApiInfo sample_info() {
  return {.title = "Mirevo API",
          .version = "1.1.0",
          .tags = {{"Kitchen Display", "Tickets and their progress"},
                   {"KDS Settings", "Branding of the display"},
                   {"Square", ""}}};
}

class OpenApiTest : public ::testing::Test {
 protected:
  ordered_json doc = build_openapi(sample_routes(), sample_info());

  // Takes the path as the document writes it, without ":path", and the method in lower case. at()
  // throws on a missing key, so a wrong name fails the test at once.
  const ordered_json& op(const std::string& path, const std::string& method) {
    return doc.at("paths").at(path).at(method);
  }
};

TEST_F(OpenApiTest, HeaderInfoAndTagsInOrder) {
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  // ordered_json keeps its members in a sequence and compares them in order, so this also requires
  // the title to come before the version.
  EXPECT_EQ(doc.at("info"), (ordered_json{{"title", "Mirevo API"}, {"version", "1.1.0"}}));
  const ordered_json expected_tags = ordered_json::array(
      {{{"name", "Kitchen Display"}, {"description", "Tickets and their progress"}},
       {{"name", "KDS Settings"}, {"description", "Branding of the display"}},
       {{"name", "Square"}}});
  EXPECT_EQ(doc.at("tags"), expected_tags);
}

TEST_F(OpenApiTest, PathsInRouteOrderRewrittenAndUndocumentedLeftOut) {
  std::vector<std::string> keys;
  for (const auto& [path, item] : doc.at("paths").items()) keys.push_back(path);
  // Eight routes give five paths: the two settings routes share one, the shadowed route adds
  // nothing to "/health", and the catch-all is left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"/kds/complete", "/kds/orders", "/kds-settings",
                                            "/health", "/assets/{file_path}"}));
  // Searches the whole serialized document, so a leftover in a parameter or an operation id would
  // be caught as well as one in a path.
  EXPECT_EQ(doc.dump().find("full_path"), std::string::npos);
  EXPECT_EQ(doc.dump().find("spa_fallback"), std::string::npos);
}

TEST_F(OpenApiTest, MethodsPerPath) {
  struct Row {
    std::string path;
    std::vector<std::string> methods;
  };
  // HEAD is dropped only where a route names it beside GET; the "*" route lists both.
  const std::vector<Row> rows = {
      {"/kds/complete", {"post"}},
      {"/kds-settings", {"get", "put"}},   // two routes merge into one path item
      {"/health", {"get"}},                // HEAD folded into GET
      {"/assets/{file_path}", {"get", "head"}},  // "*" is what a file route answers
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::vector<std::string> methods;
    for (const auto& [method, operation] : doc.at("paths").at(row.path).items()) {
      methods.push_back(method);
    }
    EXPECT_EQ(methods, row.methods);
  }
  // The first route for a path and method wins, as in the router.
  EXPECT_EQ(op("/health", "get").at("operationId"), "health");
  EXPECT_FALSE(op("/health", "get").contains("summary"));
}

TEST_F(OpenApiTest, OperationIdsAreUnique) {
  std::set<std::string> ids;
  int operations = 0;
  for (const auto& [path, item] : doc.at("paths").items()) {
    for (const auto& [method, operation] : item.items()) {
      ++operations;
      ids.insert(operation.at("operationId").get<std::string>());
    }
  }
  // The "*" route yields two operations from one id, so a set smaller than the count would mean
  // that GET and HEAD share it. GET keeps the plain id, and HEAD must get another.
  EXPECT_EQ(static_cast<int>(ids.size()), operations);
  EXPECT_EQ(op("/assets/{file_path}", "get").at("operationId"), "assets");
}

TEST_F(OpenApiTest, TaggedPostWithBody) {
  const auto& post = op("/kds/complete", "post");
  EXPECT_EQ(post.at("tags"), ordered_json::array({"Kitchen Display"}));
  EXPECT_EQ(post.at("summary"), "Complete an order");
  EXPECT_EQ(post.at("operationId"), "kds_complete");
  // A route without parameters has no such key at all, not an empty list; the same goes for tags
  // and requestBody on "/health" below.
  EXPECT_FALSE(post.contains("parameters"));
  const auto& body = post.at("requestBody");
  EXPECT_EQ(body.at("required"), true);
  EXPECT_EQ(body.at("content").at("application/json").at("schema"),
            sample_routes().front().body_schema);
  // The body stays described although it is optional; only the required flag changes.
  EXPECT_EQ(op("/kds-settings", "put").at("requestBody").at("required"), false);
  EXPECT_FALSE(op("/health", "get").contains("tags"));
  EXPECT_FALSE(op("/health", "get").contains("requestBody"));
}

TEST_F(OpenApiTest, ParametersDocumented) {
  const ordered_json expected = ordered_json::array(
      {{{"name", "limit"}, {"in", "query"}, {"required", false},
        {"schema", {{"type", "integer"}, {"minimum", 1}}}, {"description", "Most orders shown"}},
       {{"name", "since"}, {"in", "query"}, {"required", true}, {"schema", {{"type", "string"}}}}});
  EXPECT_EQ(op("/kds/orders", "get").at("parameters"), expected);

  // The template name must be declared or the document is invalid.
  const ordered_json path_param = ordered_json::array(
      {{{"name", "file_path"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}}});
  // The route declares no parameters itself, so this entry comes from the template in its path,
  // and both methods of the "*" route need it.
  EXPECT_EQ(op("/assets/{file_path}", "get").at("parameters"), path_param);
  EXPECT_EQ(op("/assets/{file_path}", "head").at("parameters"), path_param);
}

TEST_F(OpenApiTest, ValidationErrorOnlyWhereInputIsValidated) {
  struct Row {
    std::string path, method;
    bool validates;
  };
  // A 422 goes with declared input, a body or query parameters. A path parameter alone does not
  // bring one, although it is documented as a parameter.
  const std::vector<Row> rows = {
      {"/kds/complete", "post", true},          // body
      {"/kds/orders", "get", true},             // query parameters
      {"/kds-settings", "put", true},           // optional body is still validated
      {"/kds-settings", "get", false},
      {"/health", "get", false},
      {"/assets/{file_path}", "get", false},    // the path tail is never refused
  };
  const ordered_json ref = {{"$ref", "#/components/schemas/HTTPValidationError"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    const auto& responses = op(row.path, row.method).at("responses");
    EXPECT_TRUE(responses.at("200").at("content").contains("application/json"));
    // Compares in both directions, so a 422 on a route that validates nothing fails too. ASSERT
    // stops before the lookups below would throw on a missing key.
    ASSERT_EQ(responses.contains("422"), row.validates);
    if (row.validates) {
      EXPECT_EQ(responses.at("422").at("description"), "Validation Error");
      EXPECT_EQ(responses.at("422").at("content").at("application/json").at("schema"), ref);
    }
  }
}

TEST_F(OpenApiTest, ValidationSchemasInComponents) {
  // The targets of the $ref in each 422 reply; without them the reference would lead nowhere.
  const auto& schemas = doc.at("components").at("schemas");
  const auto& http_error = schemas.at("HTTPValidationError");
  EXPECT_EQ(http_error.at("type"), "object");
  EXPECT_EQ(http_error.at("properties").at("detail").at("type"), "array");
  EXPECT_EQ(http_error.at("properties").at("detail").at("items"),
            (ordered_json{{"$ref", "#/components/schemas/ValidationError"}}));

  const auto& error = schemas.at("ValidationError");
  EXPECT_EQ(error.at("required"), ordered_json::array({"loc", "msg", "type"}));
  const auto& props = error.at("properties");
  EXPECT_EQ(props.at("loc").at("type"), "array");
  // A location mixes member names with array positions, hence strings and integers.
  EXPECT_EQ(props.at("loc").at("items").at("anyOf"),
            ordered_json::array({{{"type", "string"}}, {{"type", "integer"}}}));
  EXPECT_EQ(props.at("msg").at("type"), "string");
  EXPECT_EQ(props.at("type").at("type"), "string");
}

TEST(OpenApiEdgeTest, OperationIdFallsBackToPathAndMethodWhenUnset) {
  // An empty id is replaced by one made from the path and method: the leading slash goes, other
  // slashes and dashes become underscores, and the lower-case method is added, so
  // "/square/pos-config" with GET gives "square_pos_config_get".
  RouteTable routes = {doc_route({"GET"}, "/square/pos-config", ""),
                       doc_route({"OPTIONS", "BREW"}, "/square/pos-config", "")};
  const auto doc = build_openapi(routes, {.title = "t", .version = "1", .tags = {}});
  const auto& item = doc.at("paths").at("/square/pos-config");
  EXPECT_EQ(item.at("get").at("operationId"), "square_pos_config_get");
  EXPECT_EQ(item.at("options").at("operationId"), "square_pos_config_options");
  EXPECT_EQ(item.size(), 2u);  // a method OpenAPI cannot name is left out
}

// --- documentation page ---

TEST(DocsPageTest, LoadsNothingFromOutside) {
  const std::string page = docs_page_html("Mirevo API");
  for (const std::string needle : {"http://", "https://", "src=\"http", "href=\"http", "//cdn",
                                   "@import", "url("}) {
    SCOPED_TRACE(needle);
    EXPECT_EQ(page.find(needle), std::string::npos);
  }
  // Its one script is the front end's, by its absolute path; none inline.
  EXPECT_NE(page.find("<script type=\"module\" src=\"/assets/docs.js\"></script>"), std::string::npos);
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));
  EXPECT_NE(page.find("href=\"/openapi.json\""), std::string::npos);
}

TEST(DocsPageTest, NeverRendersDocumentTextAsMarkup) {
  const std::string page = docs_page_html("Mirevo API");
  // These calls would parse summaries and descriptions from the document as HTML or code, so the
  // page has to build its content without them.
  for (const std::string needle : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                                   "eval("}) {
    SCOPED_TRACE(needle);
    EXPECT_EQ(page.find(needle), std::string::npos);
  }
}

TEST(DocsPageTest, TitleIsEscaped) {
  struct Row {
    std::string title, escaped;
  };
  // Each character is escaped exactly once: "<" becomes "&lt;" and never "&amp;lt;". The last row
  // shows that multi-byte UTF-8 passes through unchanged.
  const std::vector<Row> rows = {
      {"Mirevo API", "Mirevo API"},
      {"</title><script>alert(1)</script>", "&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"Fish & \"Chips\" 'n' more", "Fish &amp; &quot;Chips&quot; &#39;n&#39; more"},
      {"Café €", "Café €"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    const std::string page = docs_page_html(row.title);
    EXPECT_NE(page.find("<title>" + row.escaped + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>" + row.escaped + "</h1>"), std::string::npos);
    // Looks for the injected call and not for a bare script tag, since the page has a script of
    // its own that fetches the document.
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  }
}

}  // namespace
}  // namespace mirevo::http
