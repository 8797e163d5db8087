/*
 * Puts the service together in one constructor, serves the front end's page and locks the data
 * folder. The constructor loads the configuration, opens the database, fills the shared context
 * and then builds one route table, which the App takes over at the end. Steps use what earlier
 * ones have set, so their order matters: the event hub, catalog and record exist before the
 * kitchen, and the kitchen before the routes that are given it. Locking the folder is a separate
 * call that returns its failure as text.
 */
#include "app/service.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "config/data_files.h"
#include "db/database.h"
#include "files/local_file.h"
#include "http/docs_page.h"
#include "http/event_stream.h"
#include "http/openapi.h"
#include "http/replies.h"
#include "http/static_files.h"
#include "kds/board_settings.h"
#include "catalog/square_catalog.h"
#include "kds/kitchen.h"
#include "kds/stations.h"
#include "platform/platform.h"
#include "routes/kds_events.h"
#include "routes/kds_orders.h"
#include "routes/kds_pickup.h"
#include "routes/kds_settings.h"
#include "routes/kds_catalog.h"
#include "record/record_store.h"
#include "routes/kds_reports.h"
#include "routes/kds_stations.h"
#include "routes/kds_setup.h"
#include "routes/kds_square_sync.h"
#include "routes/pairing.h"
#include "routes/pairing_addresses.h"
#include "routes/square_routes.h"
#include "square/client.h"
#include "square/connection.h"
#include "square/pkce.h"
#include "square/ready_write_store.h"
#include "text/form.h"

namespace mirevo {
namespace fs = std::filesystem;
namespace {

using http::Request;
using http::Response;
using http::Route;
using http::RouteTable;

// Written without a leading slash, as the catch-all route sees a path. "kds/" and "square/" need
// their slash, so a bare "kds" is not reserved, while "health" also covers "healthy".
constexpr std::array<std::string_view, 6> RESERVED_PREFIXES{
    "kds/", "square/", "kds-settings", "health", "docs", "openapi.json"};

Route io_get(std::string path, std::function<Response(const Request&)> handler,
             bool documented, std::string operation_id = {}) {
  Route route{http::IO_THREAD};
  route.methods = {"GET"};
  route.path = std::move(path);
  route.handler = std::move(handler);
  route.documented = documented;
  route.operation_id = std::move(operation_id);
  return route;
}

// Made by json_ok like an ordinary reply, so the failure is told by "ok": false in the body. The
// ordered JSON type keeps "ok" ahead of "detail".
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
  // Catches a read that fails after the file was opened, so half a page is not sent.
  if (in.bad()) return build_not_found();
  Response r = http::html_reply(std::move(content).str());
  // A browser may keep the page but must ask again before using it, so a replaced front end shows
  // up at the next load.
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

// A plain prefix test on a path without its leading slash: "kds/orders" is reserved, "/kds/orders"
// is not.
bool is_reserved_path(std::string_view full_path) {
  for (std::string_view prefix : RESERVED_PREFIXES) {
    if (full_path.starts_with(prefix)) return true;
  }
  return false;
}

// Reached when no earlier route took the path. An unknown "kds/nope" gets a short JSON body, so a
// caller of the API is not handed the HTML page; a path such as "menu/3" gets the page.
Response commercial_spa_fallback(const fs::path& index_file, std::string_view full_path) {
  if (is_reserved_path(full_path)) {
    nlohmann::ordered_json body;
    body["detail"] = "Not Found";
    return http::json_ok(body);
  }
  return single_page(index_file);
}

Service::Service(config::RunLayout layout, std::optional<config::Settings> settings,
                 SharedPollOptions poll, RecorderOptions recording) {
  // Comes first because both .env steps below read the layout from the context.
  context_.layout = std::move(layout);

  // DATABASE_URL is read after the first .env file and before the second, so
  // the second never names the database; no connection is opened yet.
  const std::string configured = config::load_first_env_and_database_url(context_.layout);
  context_.database_url = config::choose_database_url(configured);
  context_.engine = make_engine(context_.database_url);
  // The display settings' place is fixed before the second .env file is
  // loaded, the state file's and the Square client's after it: each finds
  // the data folder (LOCALAPPDATA) as it is then, and makes it.
  context_.settings_path = config::data_dir() / config::SETTINGS_FILE;
  config::load_second_env(context_.layout);
  // Asked for again here, as the second .env file may have moved the folder since the settings
  // path was fixed.
  const fs::path data_dir = config::data_dir();
  context_.state_path = data_dir / config::STATE_FILE;
  // Every other setting is read once, after both .env files.
  context_.settings = settings ? std::move(*settings) : config::read_settings();
  context_.square_client =
      std::make_shared<SquareClient>(*context_.engine, data_dir, context_.settings);
  context_.pending_pkce = std::make_shared<PendingPkce>();
  context_.pairing = load_pairing(data_dir);
  // The first time the database is opened.
  create_square_connections_table(*context_.engine);
  // The tables are created before the record and the catalog are built on the same engine.
  create_ready_writes_table(*context_.engine);
  create_kitchen_events_table(*context_.engine);
  context_.record = std::make_shared<SqlKitchenRecord>(*context_.engine);
  context_.catalog = std::make_shared<SquareCatalog>(*context_.square_client, *context_.engine);

  // The route table, in the order in which routes are tried.
  RouteTable table;
  // Empty for now: the description is made from the finished table, which contains this very
  // route. The handler shares the string and finds it filled by the time the App exists.
  auto openapi_body = std::make_shared<std::string>();
  table.push_back(io_get("/openapi.json", [openapi_body](const Request&) {
    Response r;
    r.body = *openapi_body;
    r.set_header("Content-Type", std::string{http::JSON_TYPE});
    return r;
  }, false));
  // Built once and copied into the handler; requests do no further work on it.
  const std::string docs = http::docs_page_html(API_TITLE);
  table.push_back(io_get("/docs", [docs](const Request&) { return http::html_reply(docs); }, false));

  context_.event_hub = std::make_shared<http::EventHub>(
      http::EventHubOptions{.views = {std::string{PICKUP_EVENT}}});
  // All files but the display settings are placed under the data folder found after the second
  // .env file. Of the recording options only the retry setting comes from the caller; the PC's
  // name is always this host's.
  context_.kitchen = std::make_shared<Kitchen>(
      KitchenFiles{.state = context_.state_path,
                   .board_settings = board_settings_file(data_dir),
                   .display_settings = context_.settings_path,
                   .stations = data_dir / config::STATIONS_FILE,
                   .square_sync = data_dir / config::SQUARE_SYNC_FILE,
                   .pickup_settings = data_dir / config::PICKUP_SETTINGS_FILE},
      context_.square_client, context_.event_hub, poll, context_.catalog, context_.record,
      RecorderOptions{.retry = recording.retry, .pc_name = platform::host_name()});
  register_kds_routes(table, KdsRouteDeps{context_.square_client, context_.kitchen});
  register_kds_report_routes(table, ReportDeps{.kitchen = context_.kitchen,
                                               .record = context_.record,
                                               .offset = machine_utc_offset()});
  // The closures below hold the kitchen weakly, so they do not prolong its life. Once it is gone
  // they answer false or nothing.
  const auto kitchen_ref = std::weak_ptr<Kitchen>(context_.kitchen);
  // Looks at the setting on each call, so a change counts without a restart.
  const auto wants_orders_write = [kitchen_ref] {
    const auto held = kitchen_ref.lock();
    return held && held->ready_writer().settings().mark_ready;
  };
  // Has three answers: granted, refused, or nothing when it is not known.
  const auto orders_write_permission = [kitchen_ref]() -> std::optional<bool> {
    const auto held = kitchen_ref.lock();
    return held ? held->ready_writer().write_permission() : std::nullopt;
  };
  register_kds_setup_routes(table, context_.square_client, [=] {
    // An empty optional does not equal false, so an unknown permission does not count as missing.
    // This is true only when tickets are to be marked ready and the permission is known to be
    // refused.
    return wants_orders_write() && orders_write_permission() == false;
  });
  // Captures the pairing itself rather than this object, since the copies handed to the event and
  // Square routes are kept outside it.
  const auto device_of = [pairing = context_.pairing](const Request& request) {
    return device_identity(*pairing, request);
  };
  register_kds_event_routes(table, context_.kitchen, context_.event_hub, device_of);
  register_kds_pickup_routes(table, context_.square_client, context_.kitchen);
  register_kds_settings_routes(table, context_.kitchen);
  register_kds_station_routes(table, context_.kitchen);
  register_kds_square_sync_routes(table, context_.kitchen);
  register_kds_catalog_routes(table, context_.catalog);
  // One set of dependencies serves the three groups of Square routes. The function in the middle
  // asks the kitchen's current router on each call, so it follows changes of the stations.
  const SquareRouteDeps square{
      context_.square_client, context_.pending_pkce,
      device_of,
      [kitchen = std::weak_ptr<Kitchen>(context_.kitchen)] {
        const auto held = kitchen.lock();
        return held && stations_use_catalog(held->stations().router()->document());
      },
      context_.catalog, wants_orders_write, orders_write_permission};
  register_square_oauth_routes(table, square);
  register_square_location_routes(table, square);
  register_square_pos_routes(table, square);
  // Used three times below: for the pairing routes, the accepted host names and the device checks.
  const NetworkSettings network = network_settings(context_.settings);
  // An unpaired tablet's event streams end at once.
  register_pairing_routes(table, context_.pairing, network.require_pairing,
                          [hub = std::weak_ptr<http::EventHub>{context_.event_hub}](const std::string& identity) {
                            if (const auto open = hub.lock()) open->close_device(identity);
                          });
  // Passed as functions, so addresses and name are looked up when asked for and not fixed at the
  // start.
  register_pairing_address_routes(table, {[] { return platform::own_ipv4_addresses(); },
                                          [] { return platform::host_name(); }});

  // The reply does not change while the service runs, so it is built once and copied for each
  // request.
  const Response health = health_reply();
  Route health_route = io_get("/health", [health](const Request&) { return health; }, true, "health");
  health_route.summary = "Identity of the service";
  // Open like the front end's routes below, so that an unpaired caller can ask for it too.
  health_route.open = true;
  table.push_back(std::move(health_route));

  frontend_dir_ = context_.layout.frontend_dir;
  const fs::path assets_dir = frontend_dir_ / "assets";
  const fs::path index_file = frontend_dir_ / "index-commercial.html";
  // With an error code, a missing folder gives false instead of an exception, and the assets route
  // is left out.
  std::error_code ec;
  // Looked at once: an assets folder added later is served from the next start.
  // The front end's files, open to unpaired devices: a tablet gets the page that pairs it.
  RouteTable frontend;
  if (fs::is_directory(assets_dir, ec)) frontend.push_back(http::assets_route(assets_dir));
  frontend.push_back(io_get("/", [index_file](const Request&) { return single_page(index_file); }, false));
  // Matches whatever is left, so it must stay behind all other routes. The path is decoded before
  // the test for reserved prefixes: "%6Bds/x" becomes "kds/x" and gets the JSON reply.
  frontend.push_back(io_get("/{full_path:path}", [index_file](const Request& request) {
    return commercial_spa_fallback(index_file, text::percent_decode_path(request.path_tail));
  }, false));
  // Marks the front end's routes as open in one place and puts them behind the API's routes.
  for (Route& route : frontend) {
    route.open = true;
    table.push_back(std::move(route));
  }

  // The description needs the complete table, so it is built after the last route is added and
  // before the table is moved into the App.
  http::ApiInfo info;
  info.title = std::string{API_TITLE};
  info.version = std::string{API_VERSION};
  info.tags = {{KDS_TAG, "The kitchen's tickets and its progress on them"},
               {KDS_SETTINGS_TAG, "The display's brand, title and colours"},
               {SQUARE_TAG, "The Square account, its location and the point-of-sale hand-off"},
               {PAIRING_TAG, "The kitchen's tablets, paired with the PC by a code on its screen"}};
  *openapi_body = http::build_openapi(table, info).dump();

  http::Guard guard;
  guard.host_names = own_host_names(platform::host_name(), network.allowed_hosts);
  // A function, so the guard can see addresses that the PC gains or loses while the service runs.
  guard.own_addresses = [] { return platform::own_ipv4_addresses(); };
  // When pairing is not required, both checks stay unset.
  if (network.require_pairing) {
    guard.device_check = [pairing = context_.pairing,
                          addresses = context_.paired_addresses](const Request& request) {
      auto refusal = unpaired_refusal(*pairing, request);
      // Only a request that was not refused has its address noted, so the list holds no unpaired
      // devices.
      if (!refusal) addresses->note(request.peer_address);
      return refusal;
    };
    // A second check that also sees the route, for devices that are paired but may not use
    // everything.
    guard.route_check = [pairing = context_.pairing](const Request& request, const Route& route) {
      return pickup_screen_refusal(*pairing, request, route);
    };
  }
  // Takes the table and the guard by move, so nothing can be added to either after this.
  app_ = std::make_unique<http::App>(std::move(table), std::move(guard));
}

// Returns nothing on success and otherwise a message for the user. The lock is kept in a member,
// so it lasts as long as this object unless it is taken anew.
std::optional<std::string> Service::lock_data_folder() {
  const fs::path folder = config::data_dir();
  // Goes through UTF-8 so that a folder name with other letters reads the same on every platform;
  // the bytes are copied one by one because char8_t strings do not convert to std::string.
  const std::u8string utf8 = folder.u8string();
  const std::string shown(utf8.begin(), utf8.end());
  std::error_code error;
  data_folder_lock_ = files::lock_folder(folder, error);
  if (data_folder_lock_.is_open()) return std::nullopt;
  // This code means that another process holds the lock, so here the advice is to close that copy
  // and not to remove the file.
  if (error == std::errc::resource_unavailable_try_again) {
    return "Mirevo is already running with the data folder " + shown +
           ". Close that copy before starting another one.";
  }
  // A lock that cannot be had would let a second copy write the same files.
  std::string why;
  // Comparing with std::errc matches by meaning, so the platform's own error codes are recognised
  // too. What is not listed falls through to the system's own message.
  if (error == std::errc::too_many_symbolic_link_levels) {
    why = "it is a link";
  } else if (error == std::errc::invalid_argument || error == std::errc::is_a_directory) {
    why = "it is not a plain file";
  } else if (error == std::errc::operation_not_permitted) {
    why = "it belongs to another user";
  } else if (error == std::errc::permission_denied) {
    why = "it may not be read and written";
  } else {
    why = error.message();
  }
  return "Mirevo cannot lock its data folder " + shown + " with the file " +
         std::string{config::LOCK_FILE} + " (" + why + "), so it cannot make sure that no other "
         "copy writes the same files. Remove that file, then start Mirevo again.";
}

}  // namespace mirevo
