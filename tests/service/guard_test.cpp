// What web pages and other devices may do: the Host a request names (DNS
// rebinding), the Origin of a change (cross-site requests a browser sends
// without asking), the type of a JSON body, and pairing of the devices on
// the network. Each row is one request to the whole service's dispatch with
// the peer address a connection would give it; nothing a refused row asked
// for may land.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devices/pairing.h"
#include "http/types.h"
#include "platform/platform.h"
#include "routes/pairing_addresses.h"
#include "support/raw_socket.h"
#include "support/scoped_env.h"
#include "support/service_fixture.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The two peers the requests come from: a private network address, which has to be paired, and
// loopback, which counts as the machine itself.
constexpr const char* TABLET = "192.168.1.20";
constexpr const char* PC = "127.0.0.1";
const std::string JSON_TYPE = "Content-Type: application/json";

// The defaults make a request that is accepted, so a row names just what it changes. Rows fill the
// fields either by position (method, target, headers, body, peer) or by designator, which C++ also
// ties to declaration order, so reordering the fields breaks them.
struct Ask {
  std::string method = "GET";
  std::string target = "/health";
  std::vector<std::string> headers;  // "Name: value"; Host added unless given
  std::string body;
  std::string peer = PC;
};

// Builds the request by hand and passes it straight to the app's dispatch, without socket or HTTP
// parsing. That lets a row claim a peer address the test machine could never connect from.
http::Response ask(RunningService& s, const Ask& a) {
  http::Request r;
  r.method = a.method;
  // "/square/location?location_id=L1" becomes path "/square/location" and query "location_id=L1".
  // Without a '?', q is npos and the path is the whole target; the query then has to be skipped,
  // because npos + 1 wraps to 0 and would copy the whole target into it.
  const std::size_t q = a.target.find('?');
  r.path = a.target.substr(0, q);
  if (q != std::string::npos) r.query = a.target.substr(q + 1);
  bool host = false;
  for (const std::string& line : a.headers) {
    // The first colon ends the name, so "Host: [::1]:8003" keeps its value whole. The + 2 steps
    // over the colon and exactly one space: "Host: " gives an empty value, while "Host:" without
    // the space would make substr throw.
    const std::size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    host = host || name == "Host";
    r.headers.emplace_back(name, line.substr(colon + 2));
  }
  // A row about another rule must get past the Host rule first, so it is given a loopback Host.
  // The row with an empty Host has set the flag and reaches the service as written.
  if (!host) r.headers.emplace_back("Host", "127.0.0.1:8003");
  r.body = a.body;
  r.peer_address = a.peer;
  return s.service().app().handle(std::move(r));
}

// The id is spliced in without JSON escaping, so it must hold no quotes or backslashes.
std::string recall(const std::string& order_id) { return R"({"order_id":")" + order_id + R"("})"; }

// MIREVO_REQUIRE_PAIRING as the settings give it.
ServiceOptions with_pairing(const char* value) {
  config::Settings settings;
  settings.require_pairing = value;
  return ServiceOptions{.settings = settings};
}

// The first label of the host name: "shop.lan" gives "shop", and a name without a dot is kept
// whole. Rows append ".local" or a port themselves.
std::string own_name() {
  const std::string name = platform::host_name();
  return name.substr(0, name.find('.'));
}

TEST(Guard, RequestsFromPagesAndDevicesGetTheirStatus) {
  config::Settings settings;
  settings.allowed_hosts = "Kitchen.Example. , other.example";
  RunningService s{ServiceOptions{.settings = settings}};
  const std::string refused = recall("sq_refused");
  const std::string allowed = recall("sq_allowed");
  struct Case {
    const char* name;
    Ask ask;
    int status;
  };
  const Case cases[] = {
      // Host: IP literals, localhost, this machine's names, configured names.
      {"an IPv4 Host", {.headers = {"Host: 192.168.1.5:8003"}}, 200},
      {"localhost in capitals with a dot", {.headers = {"Host: LOCALHOST.:8003"}}, 200},
      {"an IPv6 Host", {.headers = {"Host: [::1]:8003"}}, 200},
      {"the machine's name", {.headers = {"Host: " + own_name() + ":8003"}}, 200},
      {"the machine's .local name", {.headers = {"Host: " + own_name() + ".local"}}, 200},
      {"a configured name", {.headers = {"Host: kitchen.example:8003"}}, 200},
      {"another configured name", {.headers = {"Host: OTHER.example"}}, 200},
      {"a rebinding name", {.headers = {"Host: attacker.example:8003"}}, 421},
      {"a name that starts like an address", {.headers = {"Host: 127.0.0.1.attacker.example"}}, 421},
      {"an address in another notation", {.headers = {"Host: 0x7f.1:8003"}}, 421},
      {"an empty Host", {.headers = {"Host: "}}, 421},
      {"a rebinding settings change",
       {"PUT", "/kds-settings", {"Host: attacker.example:8003", JSON_TYPE}, R"({"brand":"EVIL"})"}, 421},
      {"a rebinding disconnect", {"POST", "/square/disconnect", {"Host: attacker.example"}}, 421},
      // Origin of a change: another site is refused before any work.
      {"a text/plain bump from another site",
       {"POST", "/kds/recall", {"Origin: https://evil.example", "Content-Type: text/plain"}, refused}, 403},
      {"a JSON bump from another site",
       {"POST", "/kds/recall", {"Origin: https://evil.example", JSON_TYPE}, refused}, 403},
      {"a form post from another site",
       {"POST", "/kds/status", {"Origin: http://evil.example", "Content-Type: application/x-www-form-urlencoded"},
        "order_id=sq_refused&status=completed"}, 403},
      {"a location choice from another site",
       {"POST", "/square/location?location_id=L1", {"Origin: https://evil.example"}}, 403},
      {"a disconnect from another site", {"POST", "/square/disconnect", {"Origin: https://evil.example"}}, 403},
      {"a change from an opaque origin", {"POST", "/kds/recall", {"Origin: null", JSON_TYPE}, refused}, 403},
      {"a change from https on this machine",
       {"POST", "/kds/recall", {"Origin: https://127.0.0.1:8003", JSON_TYPE}, refused}, 403},
      {"a read from another site", {.target = "/kds/health", .headers = {"Origin: https://evil.example"}}, 200},
      {"a change from this machine's page",
       {"POST", "/kds/recall", {"Origin: http://127.0.0.1:8003", JSON_TYPE}, allowed}, 200},
      {"a change from a tablet's page on the network",
       {"POST", "/kds/recall", {"Host: 192.168.1.5:8003", "Origin: http://192.168.1.5:8003", JSON_TYPE},
        allowed}, 200},
      {"a change from this machine's page at its other name",
       {"POST", "/kds/recall", {"Origin: http://localhost:8003", JSON_TYPE}, allowed}, 200},
      {"a change from the page at a configured name",
       {"POST", "/kds/recall", {"Origin: http://kitchen.example:8003", JSON_TYPE}, allowed}, 200},
      {"a change the service's own page sent as same-origin",
       {"POST", "/kds/recall", {"Origin: http://127.0.0.1:8003", "Sec-Fetch-Site: same-origin", JSON_TYPE},
        allowed}, 200},
      {"a change typed in by the user", {"POST", "/kds/recall", {"Sec-Fetch-Site: none", JSON_TYPE}, allowed}, 200},
      // Pages of other programs and devices, even where the cross-origin
      // rule lets them read: another port is another program.
      {"a change from another device's page on port 8003",
       {"POST", "/kds/recall", {"Origin: http://192.168.1.5:8003", JSON_TYPE}, refused}, 403},
      {"a change from a private address on port 80",
       {"POST", "/kds/recall", {"Origin: http://10.1.2.3:80", JSON_TYPE}, refused}, 403},
      {"a change from a private address on another port",
       {"POST", "/kds/recall", {"Host: 192.168.1.77:8003", "Origin: http://192.168.1.77:8000", JSON_TYPE}, refused},
       403},
      {"a change from another port of this machine",
       {"POST", "/kds/recall", {"Origin: http://localhost:1", JSON_TYPE}, refused}, 403},
      {"a change from this machine's address on another port",
       {"POST", "/kds/recall", {"Origin: http://127.0.0.1:8004", JSON_TYPE}, refused}, 403},
      {"a change from an origin with a path",
       {"POST", "/kds/recall", {"Origin: http://127.0.0.1:8003/", JSON_TYPE}, refused}, 403},
      {"a change from an origin hiding another host",
       {"POST", "/kds/recall", {"Origin: http://127.0.0.1:8003@evil.example", JSON_TYPE}, refused}, 403},
      {"a change without a port from the service on port 8003",
       {"POST", "/kds/recall", {"Origin: http://127.0.0.1", JSON_TYPE}, refused}, 403},
      {"a change the browser calls cross-site",
       {"POST", "/kds/recall", {"Sec-Fetch-Site: cross-site", JSON_TYPE}, refused}, 403},
      {"a change from another port the browser calls same-site",
       {"POST", "/kds/recall", {"Sec-Fetch-Site: same-site", JSON_TYPE}, refused}, 403},
      {"a cross-site change from this machine's other name",
       {"POST", "/kds/recall", {"Origin: http://localhost:8003", "Sec-Fetch-Site: cross-site", JSON_TYPE}, refused},
       403},
      {"a beacon from another site's page",
       {"POST", "/kds/recall", {"Referer: http://evil.example/page", JSON_TYPE}, refused}, 403},
      {"a form post that kept only its Referer",
       {"POST", "/kds/status", {"Referer: http://10.1.2.3:8003/", "Content-Type: application/x-www-form-urlencoded"},
        "order_id=sq_refused&status=completed"}, 403},
      {"a cross-site read", {.target = "/kds/health", .headers = {"Sec-Fetch-Site: cross-site"}}, 200},
      // The PC's own routes, on this machine too: nothing for another site's page.
      {"the code read by another site's page",
       {.target = "/pairing/code", .headers = {"Origin: http://192.168.1.5:8003"}}, 403},
      {"the code read cross-site", {.target = "/pairing/code", .headers = {"Sec-Fetch-Site: cross-site"}}, 403},
      {"the code read by another port's page",
       {.target = "/pairing/code", .headers = {"Referer: http://127.0.0.1:9000/"}}, 403},
      {"the screens read by another site's page",
       {.target = "/pairing/devices", .headers = {"Origin: http://localhost:1"}}, 403},
      {"the tablets' addresses read by another site's page",
       {.target = "/pairing/addresses", .headers = {"Origin: http://192.168.1.5:8003"}}, 403},
      {"the tablets' addresses read by the service's own page",
       {.target = "/pairing/addresses", .headers = {"Referer: http://127.0.0.1:8003/settings"}}, 200},
      {"the code read by the service's own page",
       {.target = "/pairing/code", .headers = {"Referer: http://localhost:8003/settings"}}, 200},
      // The start of a Square connection: only from the service's own pages.
      {"a connect from another site's page",
       {.target = "/square/connect", .headers = {"Origin: https://evil.example"}}, 403},
      {"a connect from another site's link", {.target = "/square/connect", .headers = {"Referer: https://evil.example/"}},
       403},
      {"a connect the browser calls cross-site",
       {.target = "/square/connect", .headers = {"Sec-Fetch-Site: cross-site"}}, 403},
      {"a change from the page at the machine's name",
       {"POST", "/kds/recall", {"Host: " + own_name() + ".local:8003",
                                "Origin: http://" + own_name() + ".local:8003", JSON_TYPE}, allowed}, 200},
      {"a change without an Origin", {"POST", "/kds/recall", {JSON_TYPE}, allowed}, 200},
      // A JSON body needs its type.
      {"text/plain", {"POST", "/kds/recall", {"Content-Type: text/plain"}, refused}, 415},
      {"a form", {"POST", "/kds/recall", {"Content-Type: application/x-www-form-urlencoded"}, refused}, 415},
      {"multipart", {"POST", "/kds/item-status", {"Content-Type: multipart/form-data; boundary=x"},
                     R"({"order_id":"sq_refused","item_id":"i","status":"completed"})"}, 415},
      {"no type", {"POST", "/kds/complete", {}, refused}, 415},
      {"a longer type", {"POST", "/kds/recall", {"Content-Type: application/jsonx"}, refused}, 415},
      {"settings as text", {"PUT", "/kds-settings", {"Content-Type: text/plain"}, R"({"brand":"EVIL"})"}, 415},
      {"JSON in capitals with a charset",
       {"POST", "/kds/recall", {"Content-Type: Application/JSON ; charset=UTF-8"}, allowed}, 200},
      // Devices on the network must be paired; this machine never.
      {"a tablet's health check", {.peer = TABLET}, 200},
      {"a tablet loading the page", {.target = "/", .peer = TABLET}, 200},
      {"a tablet loading the reports page", {.target = "/reports", .peer = TABLET}, 200},
      {"a tablet loading a module", {.target = "/assets/app.js", .peer = TABLET}, 200},
      {"a tablet asking whether it is paired", {.target = "/pairing/status", .peer = TABLET}, 200},
      {"a tablet's listing", {.target = "/kds/orders", .peer = TABLET}, 401},
      {"a tablet's bump", {"POST", "/kds/recall", {JSON_TYPE}, refused, TABLET}, 401},
      {"a tablet's settings", {.target = "/kds-settings", .peer = TABLET}, 401},
      {"a tablet's Square connect", {.target = "/square/connect", .peer = TABLET}, 401},
      {"a tablet's Square callback", {.target = "/square/oauth/callback?code=c&state=s", .peer = TABLET}, 401},
      {"a tablet's disconnect", {"POST", "/square/disconnect", {}, "", TABLET}, 401},
      {"a tablet's look at the code", {.target = "/pairing/code", .peer = TABLET}, 401},
      {"a tablet's look at the PC's addresses", {.target = "/pairing/addresses", .peer = TABLET}, 401},
      {"a tablet's look at the API", {.target = "/openapi.json", .peer = TABLET}, 401},
      {"a tablet on IPv6", {.target = "/kds/health", .peer = "fe80::1"}, 401},
      {"a tablet as a mapped IPv4", {.target = "/kds/health", .peer = "::ffff:192.168.1.20"}, 401},
      {"the PC from another loopback address", {.target = "/kds/health", .peer = "127.0.0.5"}, 200},
      {"the PC as a mapped IPv4", {.target = "/kds/health", .peer = "::ffff:127.0.0.1"}, 200},
      {"the PC over IPv6", {.target = "/kds/health", .peer = "::1"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response r = ask(s, c.ask);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 401) EXPECT_EQ(json::parse(r.body)["pairing_required"], true);
  }
  const std::string state = read_file(s.data_dir() / "kds_square_state.json");
  EXPECT_NE(state.find("sq_allowed"), std::string::npos);
  EXPECT_EQ(state.find("sq_refused"), std::string::npos) << "a refused change landed";
  EXPECT_EQ(ask(s, {.target = "/kds-settings"}).body.find("EVIL"), std::string::npos);
}

// The PC's own routes answer its own page but give no origin permission to
// read them, not even one the cross-origin rule lets read the kitchen.
TEST(Guard, ThePcsOwnRoutesCarryNoCrossOriginPermission) {
  RunningService s;
  const std::string lan_page = "Origin: http://10.1.2.3:80";
  struct Case {
    const char* name;
    Ask ask;
    int status;
    bool permission;
  };
  const Case cases[] = {
      {"a read of the kitchen", {.target = "/kds/health", .headers = {lan_page}}, 200, true},
      {"a refused change of the kitchen", {"POST", "/kds/recall", {lan_page, JSON_TYPE}, "{}"}, 403, true},
      {"the code for the service's own page",
       {.target = "/pairing/code", .headers = {"Origin: http://127.0.0.1:8003"}}, 200, false},
      {"the screens for the service's own page",
       {.target = "/pairing/devices", .headers = {"Origin: http://localhost:8003"}}, 200, false},
      {"the code for another page", {.target = "/pairing/code", .headers = {lan_page}}, 403, false},
      {"a new code for another page", {"POST", "/pairing/code", {lan_page}}, 403, false},
      {"a preflight for the code",
       {"OPTIONS", "/pairing/code", {"Origin: http://127.0.0.1:8003", "Access-Control-Request-Method: POST"}}, 400,
       false},
      {"a preflight for an unpairing",
       {"OPTIONS", "/pairing/devices/x", {lan_page, "Access-Control-Request-Method: GET"}}, 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response r = ask(s, c.ask);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin") != nullptr, c.permission);
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials") != nullptr, c.permission);
  }
  EXPECT_EQ(json::parse(ask(s, {.target = "/pairing/code"}).body)["code"], nullptr) << "no code was made";
}

// Over a real connection: the peer address is the connection's, and the
// refusals come before any handler.
TEST(Guard, TheConnectionsAddressAndHostReachTheRules) {
  RunningService s;
  const auto status = json::parse(s.get("/pairing/status").body);
  EXPECT_EQ(status["this_pc"], true) << "a connection from 127.0.0.1 is this machine";
  const std::string health = json::parse(s.get("/kds/health").body)["state_file"];
  EXPECT_EQ(fs::path(health), s.data_dir() / "kds_square_state.json") << "the PC sees the full path";

  // The request is written out byte by byte so that it can carry a foreign Host over a loopback
  // connection. Content-Length must match the body: {"order_id":"sq_x"} is 19 bytes, so another id
  // may need another number.
  const RawReply rebound = raw_send(
      s.port(), "POST /kds/recall HTTP/1.1\r\nHost: attacker.example:8003\r\nConnection: close\r\n"
                "Content-Type: application/json\r\nContent-Length: 19\r\n\r\n{\"order_id\":\"sq_x\"}");
  EXPECT_EQ(rebound.status(), 421) << rebound.bytes;
  // The refusal names the setting that would admit the host, so whoever runs the service can act
  // on it.
  EXPECT_NE(rebound.bytes.find("MIREVO_ALLOWED_HOSTS"), std::string::npos) << "a plain reason";
  // Only reads came before the refused recall, so the state file must not exist at all.
  EXPECT_FALSE(fs::exists(s.data_dir() / "kds_square_state.json"));
}

// Pairing is off here because an unpaired tablet would otherwise get 401 and never see the health
// reply. The PC gets the full path from the same endpoint; a remote peer must not learn the
// directory.
TEST(Guard, KdsHealthGivesTheNetworkOnlyTheFileName) {
  RunningService s{with_pairing("false")};
  const http::Response remote = ask(s, {.target = "/kds/health", .peer = TABLET});
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_EQ(json::parse(remote.body)["state_file"], "kds_square_state.json");
}

TEST(Guard, PairingCanBeTurnedOffForAnIsolatedNetwork) {
  // The words differ in case and surrounding blanks, and each gets its own service because the
  // setting is given at construction.
  for (const char* off : {"false", "0", "No", " OFF "}) {
    SCOPED_TRACE(off);
    RunningService s{with_pairing(off)};
    EXPECT_EQ(ask(s, {"POST", "/kds/recall", {JSON_TYPE}, recall("sq_1"), TABLET}).status, 200);
    EXPECT_EQ(json::parse(ask(s, {.target = "/pairing/status", .peer = TABLET}).body)["required"], false);
  }
  RunningService s{with_pairing("flase")};
  EXPECT_EQ(ask(s, {"POST", "/kds/recall", {JSON_TYPE}, recall("sq_1"), TABLET}).status, 401)
      << "anything but an off word leaves pairing on";
}

// Cuts the attributes off, leaving the "name=value" that a browser would send back in its Cookie
// header. Without a Set-Cookie header the result is empty.
std::string cookie_of(const http::Response& r) {
  const std::string* set = r.header("Set-Cookie");
  if (set == nullptr) return {};
  return set->substr(0, set->find(';'));
}

// What the PC's Settings page shows a tablet to open: this machine's private
// addresses and NAME.local, at the port the page itself reached.
TEST(Pairing, ThePcsAddressesForATabletAreItsPrivateOnesAtItsPort) {
  RunningService s;
  for (const auto& [host, port] : {std::pair{"127.0.0.1:8003", 8003}, {"localhost:18003", 18003}, {"127.0.0.1", 8003}}) {
    SCOPED_TRACE(host);
    const http::Response r = ask(s, {.target = "/pairing/addresses", .headers = {std::string{"Host: "} + host}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = json::parse(r.body);
    EXPECT_EQ(body["port"], port);
    const auto addresses = body["addresses"].get<std::vector<std::string>>();
    EXPECT_EQ(addresses, tablet_addresses(platform::own_ipv4_addresses()));
    std::vector<std::string> urls;
    for (const std::string& address : addresses) urls.push_back("http://" + address + ":" + std::to_string(port));
    const std::string local = local_host_name(platform::host_name());
    if (!local.empty()) urls.push_back("http://" + local + ":" + std::to_string(port));
    EXPECT_EQ(body["urls"].get<std::vector<std::string>>(), urls);
    EXPECT_EQ(body["host_name"], local.empty() ? json(nullptr) : json(local));
  }
}

TEST(Pairing, ATabletPairsWithThePcsCodeThenBumpsUntilUnpaired) {
  RunningService s;
  const auto code_reply = ask(s, {"POST", "/pairing/code"});
  ASSERT_EQ(code_reply.status, 200) << code_reply.body;
  const std::string code = json::parse(code_reply.body)["code"];
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(json::parse(ask(s, {.target = "/pairing/code"}).body)["code"], code);

  const auto pair = [&](const std::string& digits, const std::string& peer) {
    return ask(s, {"POST", "/pairing/pair", {JSON_TYPE},
                   json{{"code", digits}, {"name", "Grill tablet"}}.dump(), peer});
  };
  const std::string wrong = code == "000000" ? "000001" : "000000";
  EXPECT_EQ(pair(wrong, TABLET).status, 403);
  const http::Response paired = pair(code, TABLET);
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string set_cookie = *paired.header("Set-Cookie");
  EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("; SameSite=Lax"), std::string::npos);
  EXPECT_NE(set_cookie.find("; Path=/"), std::string::npos);
  const std::string cookie = "Cookie: theme=dark; " + cookie_of(paired);
  const std::string token = cookie_of(paired).substr(cookie_of(paired).find('=') + 1);
  EXPECT_GE(token.size(), 64u);

  EXPECT_EQ(ask(s, {"POST", "/kds/recall", {JSON_TYPE, cookie}, recall("sq_t"), TABLET}).status, 200);
  EXPECT_EQ(ask(s, {.target = "/pairing/code", .headers = {cookie}, .peer = TABLET}).status, 403)
      << "a paired tablet still cannot read the code";
  EXPECT_EQ(ask(s, {.target = "/pairing/addresses", .headers = {cookie}, .peer = TABLET}).status, 403)
      << "nor the PC's addresses";
  EXPECT_EQ(pair(code, "192.168.1.21").status, 403) << "a code pairs one screen";

  // Kept as a hash only, readable by the owner alone, and known after a restart.
  const fs::path file = s.data_dir() / "paired_devices.json";
  const std::string stored = read_file(file);
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_NE(stored.find(devices::token_hash(token)), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  devices::Pairing reloaded{file};
  ASSERT_TRUE(reloaded.device_for(token));
  EXPECT_EQ(reloaded.device_for(token)->name, "Grill tablet");

  const auto listed = json::parse(ask(s, {.target = "/pairing/devices"}).body)["devices"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Grill tablet");
  const std::string id = listed[0]["id"];
  EXPECT_EQ(ask(s, {"DELETE", "/pairing/devices/" + id, {}, "", TABLET}).status, 401);
  EXPECT_EQ(ask(s, {"DELETE", "/pairing/devices/" + id, {cookie}, "", TABLET}).status, 403)
      << "only the PC unpairs";
  EXPECT_EQ(ask(s, {"DELETE", "/pairing/devices/" + id}).status, 200);
  EXPECT_EQ(ask(s, {"DELETE", "/pairing/devices/" + id}).status, 404);
  EXPECT_EQ(ask(s, {"POST", "/kds/recall", {JSON_TYPE, cookie}, recall("sq_t2"), TABLET}).status, 401);
}

http::Response pair_with(RunningService& s, const std::string& digits, const std::string& peer) {
  return ask(s, {"POST", "/pairing/pair", {JSON_TYPE}, json{{"code", digits}}.dump(), peer});
}

TEST(Pairing, WrongCodesFromOneAddressAreLimited) {
  RunningService s;
  const std::string code = json::parse(ask(s, {"POST", "/pairing/code"}).body)["code"];
  const std::string wrong = code == "999999" ? "999998" : "999999";
  const auto pair = [&s](const std::string& digits, const std::string& peer) { return pair_with(s, digits, peer); };
  for (int i = 0; i < devices::WRONG_CODES_PER_MINUTE; ++i) EXPECT_EQ(pair(wrong, TABLET).status, 403);
  const http::Response locked = pair(code, TABLET);
  EXPECT_EQ(locked.status, 429) << "even the right code waits";
  ASSERT_NE(locked.header("Retry-After"), nullptr);
  EXPECT_GE(std::stoi(*locked.header("Retry-After")), 60);
  EXPECT_EQ(pair(code, "192.168.1.21").status, 200) << "another address is not held up";
}

// Guests cannot keep a tablet from pairing unseen: the PC is told that its
// code was cancelled, and the next one (longer) pairs.
TEST(Pairing, ACodeCancelledByWrongCodesIsShownAndTheNextOnePairs) {
  RunningService s;
  const std::string code = json::parse(ask(s, {"POST", "/pairing/code"}).body)["code"];
  const std::string wrong = code == "999999" ? "999998" : "999999";
  const auto pair = [&s](const std::string& digits, const std::string& peer) { return pair_with(s, digits, peer); };
  for (int address = 1; address <= 4; ++address) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pair(wrong, "192.168.7." + std::to_string(address)).status, 403);
  }
  const http::Response shown = ask(s, {.target = "/pairing/code"});
  EXPECT_EQ(shown.body, R"({"ok":true,"code":null,"expires_at":null,"cancelled_by_guesses":true})");
  EXPECT_EQ(pair(code, TABLET).status, 403) << "cancelled";

  const json longer = json::parse(ask(s, {"POST", "/pairing/code"}).body);
  EXPECT_EQ(longer["code"].get<std::string>().size(), devices::LONG_CODE_DIGITS);
  EXPECT_EQ(longer["cancelled_by_guesses"], false);
  EXPECT_EQ(json::parse(ask(s, {.target = "/pairing/code"}).body)["cancelled_by_guesses"], false);
  EXPECT_EQ(pair(longer["code"], TABLET).status, 200);
  const std::string next = json::parse(ask(s, {"POST", "/pairing/code"}).body)["code"];
  EXPECT_EQ(next.size(), devices::CODE_DIGITS) << "six again after a code that was used";
}

// A screen paired as a pickup screen faces the guests: it gets its page, its
// board and feed and what every screen needs, and 403 everywhere else, the
// open routes included; a kitchen screen paired beside it keeps everything.
TEST(Pairing, APickupScreenIsRefusedEverywhereButThePickupRoutes) {
  RunningService s;
  fs::create_directories(s.frontend_dir() / "assets");
  write_file(s.frontend_dir() / "assets" / "pickup.js", "export {};");
  const auto pair_as = [&s](const json& role, const std::string& peer) {
    const std::string code = json::parse(ask(s, {"POST", "/pairing/code"}).body)["code"];
    json body{{"code", code}, {"name", "Counter"}};
    if (!role.is_null()) body["role"] = role;
    return ask(s, {"POST", "/pairing/pair", {JSON_TYPE}, body.dump(), peer});
  };
  EXPECT_EQ(pair_as("guest", TABLET).status, 422);
  const http::Response pickup = pair_as("pickup", TABLET);
  ASSERT_EQ(pickup.status, 200) << pickup.body;
  EXPECT_EQ(json::parse(pickup.body)["device"]["role"], "pickup");
  const http::Response kitchen = pair_as(nullptr, "192.168.1.21");
  ASSERT_EQ(kitchen.status, 200) << kitchen.body;
  EXPECT_FALSE(json::parse(kitchen.body)["device"].contains("role")) << "as it always was";
  const std::string pickup_cookie = "Cookie: " + cookie_of(pickup);
  const std::string kitchen_cookie = "Cookie: " + cookie_of(kitchen);

  struct Row {
    std::string method;
    std::string target;
    std::string body;
    bool pickup_may;
  };
  const Row rows[] = {
      {"GET", "/pickup", "", true},
      {"GET", "/assets/pickup.js", "", true},
      {"GET", "/health", "", true},
      {"GET", "/pairing/status", "", true},
      {"GET", "/kds/pickup", "", true},
      {"GET", "/kds/events?view=pickup", "", true},
      {"GET", "/kds/events", "", false},
      {"GET", "/kds/events?view=pickup&view=", "", false},
      {"GET", "/", "", false},
      {"GET", "/kds", "", false},
      {"GET", "/settings", "", false},
      {"GET", "/kds/orders", "", false},
      {"GET", "/kds/pickup-settings", "", false},
      {"PUT", "/kds/pickup-settings", R"({"ready_minutes":5})", false},
      {"POST", "/kds/complete", recall("square:p1"), false},
      {"POST", "/kds/handoff", recall("square:p1"), false},
      {"POST", "/kds/recall", recall("square:p1"), false},
      {"GET", "/kds/board-settings", "", false},
      {"GET", "/kds-settings", "", false},
      {"GET", "/square/connection", "", false},
      {"POST", "/pairing/pair", R"({"code":"000000"})", false},
      {"GET", "/openapi.json", "", false},
  };
  for (const Row& row : rows) {
    std::vector<std::string> headers{pickup_cookie};
    if (!row.body.empty()) headers.push_back(JSON_TYPE);
    const http::Response reply = ask(s, {row.method, row.target, headers, row.body, TABLET});
    if (row.pickup_may) {
      EXPECT_NE(reply.status, 403) << row.method << " " << row.target << " " << reply.body;
    } else {
      EXPECT_EQ(reply.status, 403) << row.method << " " << row.target;
      EXPECT_EQ(reply.body, R"({"detail":"This screen is paired as a pickup screen"})")
          << row.method << " " << row.target;
    }
  }
  EXPECT_FALSE(fs::exists(s.data_dir() / "kds_pickup.json")) << "a refused change lands nowhere";
  EXPECT_EQ(ask(s, {"POST", "/kds/recall", {kitchen_cookie, JSON_TYPE}, recall("square:p1"), TABLET}).status,
            200);
  EXPECT_EQ(ask(s, {.target = "/kds/pickup-settings", .headers = {kitchen_cookie}, .peer = TABLET}).status,
            200);

  // Only the pickup screen's entry names its role, and a restart keeps it.
  const json stored = json::parse(read_file(s.data_dir() / "paired_devices.json"))["devices"];
  ASSERT_EQ(stored.size(), 2u);
  int roles = 0;
  for (const json& entry : stored) {
    if (!entry.contains("role")) continue;
    ++roles;
    EXPECT_EQ(entry["role"], "pickup");
  }
  EXPECT_EQ(roles, 1) << stored.dump();
  s.restart(config::Settings{});
  EXPECT_EQ(ask(s, {.target = "/kds/orders", .headers = {pickup_cookie}, .peer = TABLET}).status, 403);
  EXPECT_EQ(ask(s, {.target = "/pairing/status", .headers = {pickup_cookie}, .peer = TABLET}).status, 200);
}

}  // namespace
}  // namespace mirevo::test
