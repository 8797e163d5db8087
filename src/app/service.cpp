#include "app/service.h"

#include <array>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "db/database.h"
#include "http/docs_page.h"
#include "http/openapi.h"
#include "http/replies.h"
#include "http/static_files.h"
#include "routes/kds_events.h"
#include "routes/kds_orders.h"
#include "routes/kds_settings.h"
#include "routes/square_oauth.h"
#include "square/connection.h"
#include "text/form.h"

namespace mirevo {
namespace fs = std::filesystem;
namespace {

using http::Request;
using http::Response;
using http::Route;
using http::RouteTable;
using http::Runs;

constexpr std::array<std::string_view, 6> RESERVED_PREFIXES{
    "kds/", "square/", "kds-settings", "health", "docs", "openapi.json"};

Route io_get(std::string path, std::function<Response(const Request&)> handler,
             bool documented, std::string operation_id = {}) {
  Route route;
  route.methods = {"GET"};
  route.path = std::move(path);
  route.handler = std::move(handler);
  route.runs = Runs::io_thread;
  route.documented = documented;
  route.operation_id = std::move(operation_id);
  return route;
}

Response build_not_found() {
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["detail"] = "Commercial frontend build not found.";
  return http::json_ok(body);
}

// Read afresh at every request so a replaced front end is served at once.
Response single_page(const fs::path& index_file) {
  std::ifstream in{index_file, std::ios::binary};
  if (!in) return build_not_found();
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return build_not_found();
  Response r = http::html_reply(std::move(content).str());
  r.set_header("Cache-Control", "no-cache");
  return r;
}

Response health_reply() {
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["product"] = PRODUCT_NAME;
  body["version"] = API_VERSION;
  return http::json_ok(body);
}

}  // namespace

bool is_reserved_path(std::string_view full_path) {
  for (std::string_view prefix : RESERVED_PREFIXES) {
    if (full_path.starts_with(prefix)) return true;
  }
  return false;
}

Response commercial_spa_fallback(const fs::path& index_file, std::string_view full_path) {
  if (is_reserved_path(full_path)) {
    nlohmann::ordered_json body;
    body["detail"] = "Not Found";
    return http::json_ok(body);
  }
  return single_page(index_file);
}

Service::Service(config::RunLayout layout) {
  context_.layout = std::move(layout);

  // 1. Configuration and database engine (no connection is opened yet).
  const std::string configured = config::load_first_env_and_database_url(context_.layout);
  context_.database_url = config::choose_database_url(configured);
  context_.engine = make_engine(context_.database_url);
  // 2-4. The stores fix their paths; the Square client loads the second .env.
  setup_kds_settings(context_);
  setup_kds(context_);
  setup_square_routes(context_);
  // 5. The first time the database is opened.
  create_square_connections_table(*context_.engine);

  // 6-8. The route table, in the order in which routes are tried.
  RouteTable table;
  auto openapi_body = std::make_shared<std::string>();
  table.push_back(io_get("/openapi.json", [openapi_body](const Request&) {
    Response r;
    r.body = *openapi_body;
    r.set_header("Content-Type", std::string{http::JSON_TYPE});
    return r;
  }, false));
  const std::string docs = http::docs_page_html(API_TITLE);
  table.push_back(io_get("/docs", [docs](const Request&) { return http::html_reply(docs); }, false));

  add_kds_routes(table, context_);
  add_kds_event_routes(table, context_);
  add_kds_settings_routes(table, context_);
  add_square_routes(table, context_);

  const Response health = health_reply();
  Route health_route = io_get("/health", [health](const Request&) { return health; }, true, "health");
  health_route.summary = "Identity of the service";
  table.push_back(std::move(health_route));

  frontend_dir_ = context_.layout.frontend_dir;
  const fs::path assets_dir = frontend_dir_ / "assets";
  const fs::path index_file = frontend_dir_ / "index-commercial.html";
  std::error_code ec;
  // Looked at once: an assets folder added later is served from the next start.
  if (fs::is_directory(assets_dir, ec)) table.push_back(http::assets_route(assets_dir));
  table.push_back(io_get("/", [index_file](const Request&) { return single_page(index_file); }, false));
  table.push_back(io_get("/{full_path:path}", [index_file](const Request& request) {
    return commercial_spa_fallback(index_file, text::percent_decode_path(request.path_tail));
  }, false));

  http::ApiInfo info;
  info.title = std::string{API_TITLE};
  info.version = std::string{API_VERSION};
  info.tags = {{KDS_TAG, "The kitchen's tickets and its progress on them"},
               {KDS_SETTINGS_TAG, "The display's brand, title and colours"},
               {SQUARE_TAG, "The Square account, its location and the point-of-sale hand-off"}};
  *openapi_body = http::build_openapi(table, info).dump();
  app_ = std::make_unique<http::App>(std::move(table));
}

}  // namespace mirevo
