/*
 * Answers the /pairing routes and supplies the checks that tie a request to a paired screen. A
 * successful pair_device sends the token out as a cookie; device_token reads it back from later
 * requests, and Pairing::device_for turns it into a device for the status reply, the identity and
 * the two refusals. Each refusal returns nullopt to let a request go on, or a finished reply to
 * stop it. The handlers share one Pairing object through the shared_ptr that their lambdas
 * capture.
 */
#include "routes/pairing.h"

#include "config/config.h"
#include "config/data_files.h"
#include "devices/pairing.h"
#include "http/errors.h"
#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "log/log.h"
#include "text/unicode.h"

namespace mirevo {
namespace {

using OrderedJson = nlohmann::ordered_json;

// 400 days: the longest a browser keeps a cookie. Sent again with every
// status call, so a screen in daily use never loses it.
constexpr long long COOKIE_SECONDS = 400LL * 24 * 3600;

struct PairRequest {
  std::string code;
  std::string name;
  std::string role;
};
// Must stay above PAIR_BODY, which reads it while being built: objects at namespace scope in one
// file are initialized in the order they are written.
const std::vector<std::string> ROLES{std::string{devices::ROLE_KITCHEN},
                                     std::string{devices::ROLE_PICKUP}};
// The lengths are checked as the body is read, before pair_device trims, so a name made only of
// spaces gets past this and is dealt with there.
const auto PAIR_BODY = http::Body<PairRequest>("PairRequest")
                           .text("code", &PairRequest::code, {.min_length = 1, .max_length = 20})
                           .optional_text("name", &PairRequest::name, "Tablet", {.max_length = 60})
                           .one_of("role", &PairRequest::role, std::string{devices::ROLE_KITCHEN}, ROLES);

constexpr std::string_view PICKUP_ONLY_DETAIL = "This screen is paired as a pickup screen";

// Changes A to Z only, whatever the locale, so the bytes of a UTF-8 letter outside ASCII pass
// through untouched.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Normalizes before it compares, so "Kitchen." and "kitchen" end up as one entry. A name that is
// empty, or nothing but dots, adds nothing, and the names keep the order in which they first came.
void add_name(std::vector<std::string>& names, std::string name) {
  name = lower_ascii(std::move(name));
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
    names.push_back(std::move(name));
  }
}

// Also the dispatch's rule for these routes (Route::this_pc_only); kept here
// so the handlers never answer another address whatever the table says.
void require_this_pc(const http::Request& request) {
  if (!http::is_loopback_address(request.peer_address)) {
    throw http::HttpError(403, "Only the kitchen PC's own screen can do this.");
  }
}

// The role is shown only for a pickup screen: a kitchen screen's is as it always was.
OrderedJson device_json(const devices::Device& device) {
  OrderedJson out{{"id", device.id}, {"name", device.name}, {"paired_at", device.paired_at}};
  if (device.role != devices::ROLE_KITCHEN) out["role"] = device.role;
  return out;
}

// `cancelled_by_guesses`: the last code was cancelled by wrong entries on
// other devices, so the PC's screen says so instead of showing no code.
OrderedJson code_json(const devices::CodeState& state) {
  const std::optional<devices::Code>& code = state.code;
  OrderedJson body;
  body["ok"] = true;
  // Both members are in every reply, null when no code is in force, so a reader tests the value
  // and not whether the member is there.
  body["code"] = code ? OrderedJson(code->digits) : OrderedJson(nullptr);
  body["expires_at"] = code ? OrderedJson(utc_timestamp_text(code->expires_at)) : OrderedJson(nullptr);
  body["cancelled_by_guesses"] = state.cancelled_by_guesses;
  return body;
}

std::string device_cookie(const std::string& token) {
  // Path=/ makes the browser send the token to every route, not just those under /pairing.
  // HttpOnly keeps it from the page's scripts, and SameSite=Lax keeps it off POSTs that another
  // site's page starts.
  return std::string{DEVICE_COOKIE} + "=" + token + "; Path=/; Max-Age=" +
         std::to_string(COOKIE_SECONDS) + "; HttpOnly; SameSite=Lax";
}

http::Response pairing_status(const devices::Pairing& pairing, bool required,
                              const http::Request& request) {
  const std::string token = device_token(request);
  const auto device = token.empty() ? std::nullopt : pairing.device_for(token);
  OrderedJson body;
  body["ok"] = true;
  body["required"] = required;
  body["this_pc"] = http::is_loopback_address(request.peer_address);
  body["paired"] = device.has_value();
  body["device"] = device ? device_json(*device) : OrderedJson(nullptr);
  http::Response reply = http::json_ok(body);
  // Sends the same token back with a full Max-Age, which restarts the browser's countdown. A token
  // that matches no device is not renewed.
  if (device) reply.set_header("Set-Cookie", device_cookie(token));
  return reply;
}

http::Response pair_device(devices::Pairing& pairing, const http::Request& request) {
  PairRequest asked = PAIR_BODY.read(request);
  std::string name{trim_white_space(asked.name)};
  // The body's own default covers a name left out; this covers one that was sent but is empty once
  // trimmed.
  if (name.empty()) name = "Tablet";
  const std::string code{trim_white_space(asked.code)};
  const devices::PairResult result = pairing.pair(
      code, std::move(name), request.peer_address, asked.role);
  using Outcome = devices::PairResult::Outcome;
  // Both failures throw, so the code below them reads the device and token of a successful result
  // only. The wait goes into the message for the person and into Retry-After for the program.
  if (result.outcome == Outcome::wait) {
    const std::string seconds = std::to_string(result.retry_after.count());
    throw http::HttpError(429, "Too many wrong codes from this device; try again in " + seconds +
                                   " seconds.",
                          {{"Retry-After", seconds}});
  }
  if (result.outcome == Outcome::wrong_code) {
    throw http::HttpError(403, "That code is wrong or no longer valid. Check the code on the "
                               "kitchen PC's Settings page, or get a new one there.");
  }
  OrderedJson body;
  body["ok"] = true;
  body["device"] = device_json(result.device);
  http::Response reply = http::json_ok(body);
  // The token leaves in this header alone and the body carries just the device, so the page never
  // handles it. The no-store below keeps a reply that holds a token out of caches.
  reply.set_header("Set-Cookie", device_cookie(result.token));
  reply.set_header("Cache-Control", "no-store");
  return reply;
}

}  // namespace

// A setting that is not configured leaves its member at the default: no extra hosts, and pairing
// required.
NetworkSettings network_settings(const config::Settings& configured) {
  NetworkSettings settings;
  if (const auto& hosts = configured.allowed_hosts) {
    std::string_view rest{*hosts};
    // Each pass takes the text up to the next comma; with no comma left, substr takes the
    // remainder and the loop ends. "pc, Kitchen.,,kitchen" gives "pc" and "kitchen": add_name
    // drops the empty piece and the repeat.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      add_name(settings.allowed_hosts, std::string{trim_white_space(rest.substr(0, comma))});
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  if (const auto& required = configured.require_pairing) {
    const std::string value = lower_ascii(std::string{trim_white_space(*required)});
    // Only these four words turn pairing off, after trimming and lowering, so " OFF " does. A
    // misspelling such as "flase" leaves it on.
    settings.require_pairing = !(value == "false" || value == "0" || value == "no" || value == "off");
  }
  return settings;
}

std::vector<std::string> own_host_names(const std::string& host_name,
                                        const std::vector<std::string>& configured) {
  std::vector<std::string> names;
  if (!host_name.empty()) {
    // "Kitchen-PC.lan" gives "kitchen-pc.lan", "kitchen-pc" and "kitchen-pc.local". Without a dot,
    // find returns npos and this is the whole name again, which add_name then skips as a
    // duplicate.
    const std::string first = host_name.substr(0, host_name.find('.'));
    add_name(names, host_name);
    add_name(names, first);
    add_name(names, first + ".local");
  }
  for (const std::string& name : configured) add_name(names, name);
  return names;
}

std::string device_token(const http::Request& request) {
  const std::string* cookies = request.header("Cookie");
  if (cookies == nullptr) return {};
  std::string_view rest{*cookies};
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    // Browsers put a space after each semicolon, so the pair is trimmed before its name is
    // compared.
    std::string_view pair = trim_white_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // The '=' must follow the name at once, or a cookie called "mirevo_device2" would match as
    // well. The first match is returned, even when its value is empty.
    if (pair.starts_with(DEVICE_COOKIE) && pair.substr(DEVICE_COOKIE.size()).starts_with('=')) {
      return std::string{pair.substr(DEVICE_COOKIE.size() + 1)};
    }
  }
  return {};
}

std::string device_identity(const devices::Pairing& pairing, const http::Request& request) {
  // Comes before the cookie is looked at, so the PC keeps the identity "" even if its browser
  // carries a device's token.
  if (http::is_loopback_address(request.peer_address)) return {};
  const std::string token = device_token(request);
  if (const auto device = token.empty() ? std::nullopt : pairing.device_for(token)) {
    return paired_device_identity(device->id);
  }
  return "address " + request.peer_address;
}

// The one place this text is put together: device_identity and the revoke route both use it, so
// what is kept under a device's identity can be found again when it is unpaired.
std::string paired_device_identity(std::string_view device_id) { return "device " + std::string{device_id}; }

std::optional<http::Response> unpaired_refusal(const devices::Pairing& pairing,
                                               const http::Request& request) {
  const std::string token = device_token(request);
  // A request without a token and one whose token no longer matches a device, as after a revoke,
  // get the same 401.
  if (!token.empty() && pairing.device_for(token)) return std::nullopt;
  OrderedJson body;
  body["detail"] = "This screen is not paired with the kitchen PC yet. Enter the code shown on "
                   "the PC's Settings page.";
  body["pairing_required"] = true;
  return http::json_reply(401, body);
}

namespace {

// A list of what is allowed: a new route is closed to pickup screens until it is named here. The
// ids must equal the operation ids the routes register with, so renaming one there shuts pickup
// screens out of it.
bool pickup_route(const http::Request& request, const http::Route& route) {
  const std::string& id = route.operation_id;
  if (id == "kds_pickup" || id == "health" || id == "pairing_status") return true;
  if (id == "kds_events") {
    // The last value counts, as the route reads it.
    const text::FormPairs pairs = http::fields_detail::query_pairs(request.query);
    const std::string* view = http::fields_detail::last_value(pairs, "view");
    // "view=kitchen&view=pickup" passes and the reverse does not; a query without a view is
    // refused too.
    return view != nullptr && *view == "pickup";
  }
  if (route.path.starts_with("/assets/")) return true;
  // The page itself; every other page of the front end is the kitchen's.
  return route.open && (request.path == "/pickup" || request.path == "/pickup/");
}

}  // namespace

std::optional<http::Response> pickup_screen_refusal(const devices::Pairing& pairing,
                                                    const http::Request& request,
                                                    const http::Route& route) {
  const std::string token = device_token(request);
  if (token.empty()) return std::nullopt;
  const auto device = pairing.device_for(token);
  // This check only narrows what a pickup screen may reach. Requests with no token, an unknown one
  // or a kitchen device's go on from here, as turning away unpaired screens is unpaired_refusal's
  // part.
  if (!device || device->role != devices::ROLE_PICKUP || pickup_route(request, route)) {
    return std::nullopt;
  }
  OrderedJson body;
  body["detail"] = PICKUP_ONLY_DETAIL;
  return http::json_reply(403, body);
}

std::shared_ptr<devices::Pairing> load_pairing(const std::filesystem::path& data_dir) {
  auto pairing = std::make_shared<devices::Pairing>(data_dir / config::PAIRED_DEVICES_FILE);
  // A problem with the stored list is logged and does not stop the start; the Pairing object is
  // returned and used either way.
  if (!pairing->load_problem().empty()) log::warning(pairing->load_problem());
  return pairing;
}

void register_pairing_routes(http::RouteTable& table, std::shared_ptr<devices::Pairing> pairing,
                             bool pairing_required,
                             std::function<void(const std::string& identity)> unpaired) {
  const bool required = pairing_required;
  http::RouteGroup group{table, "/pairing", PAIRING_TAG};

  // What only reads the list in memory answers on the I/O threads; pairing
  // and revoking save it, on the local workers.
  http::Route& status = group.add(
      http::IO_THREAD, "GET", "/status",
      [pairing, required](const http::Request& r) { return pairing_status(*pairing, required, r); },
      "pairing_status");
  status.summary = "Whether this screen must pair, and whether it is paired";
  status.open = true;

  http::Route& pair = group.add(
      http::LOCAL_WORKER, "POST", "/pair",
      [pairing](const http::Request& r) { return pair_device(*pairing, r); }, "pairing_pair");
  pair.summary = "Pair this screen with the code shown on the kitchen PC";
  pair.body_schema = PAIR_BODY.schema();
  // Open like the status route, because a screen has no token until this call has succeeded.
  pair.open = true;

  // The PC's own routes: the code, and the list of screens with their revoking.
  struct PcRoute {
    const char* method;
    const char* path;
    std::function<http::Response(const http::Request&)> handler;
    const char* operation_id;
    const char* summary;
    http::Placement placement;
  };
  const PcRoute pc_routes[] = {
      {"GET", "/code", [pairing](const http::Request&) {
         return http::json_ok(code_json(pairing->code_state()));
       }, "pairing_code", "The pairing code in force (the kitchen PC only)", http::IO_THREAD},
      {"POST", "/code", [pairing](const http::Request&) {
         // The flag is false because it describes the code before this one, and a fresh code has
         // just replaced that.
         return http::json_ok(code_json({pairing->new_code(), false}));
       }, "pairing_new_code", "A new pairing code, valid for ten minutes (the kitchen PC only)",
       http::IO_THREAD},
      {"GET", "/devices", [pairing](const http::Request&) {
         OrderedJson body;
         body["ok"] = true;
         body["devices"] = OrderedJson::array();
         for (const devices::Device& d : pairing->devices()) body["devices"].push_back(device_json(d));
         return http::json_ok(body);
       }, "pairing_devices", "The paired screens (the kitchen PC only)", http::IO_THREAD},
      {"DELETE", "/devices/{device_id:path}", [pairing, unpaired](const http::Request& r) {
         // An id that matches no device ends here with 404, so `unpaired` hears only of devices
         // that were really removed.
         if (!pairing->revoke(r.path_tail)) throw http::HttpError(404, "No paired screen has that id.");
         // Its token no longer opens anything, and what it has open ends now.
         if (unpaired) unpaired(paired_device_identity(r.path_tail));
         OrderedJson body;
         body["ok"] = true;
         return http::json_ok(body);
       }, "pairing_revoke", "Unpair a screen (the kitchen PC only)", http::LOCAL_WORKER},
  };
  for (const PcRoute& pc : pc_routes) {
    // The lambda holds its own copy of the handler, since pc_routes is a local array and is gone
    // once this function returns while the routes stay in use.
    http::Route& route = group.add(
        pc.placement, pc.method, pc.path,
        [handler = pc.handler](const http::Request& r) {
          // Runs ahead of the handler, so a refused request has changed nothing: no new code is
          // made and no screen is unpaired.
          require_this_pc(r);
          return handler(r);
        },
        pc.operation_id);
    route.summary = pc.summary;
    // The dispatch refuses every other site's page, on this machine too (one
    // that read the code could pair a device of its own), and gives no other
    // origin permission to read these replies.
    route.this_pc_only = true;
  }
}

}  // namespace mirevo
