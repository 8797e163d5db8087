/*
 * Tells the PC's own page which URLs a tablet can open. Each request takes the port from its Host
 * header, asks the source for the machine's addresses and name, filters both, and builds one URL
 * per private address, with the .local name last. The two filters depend on their arguments alone,
 * so they can be used without a route or a network.
 */
#include "routes/pairing_addresses.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "http/errors.h"
#include "http/guard.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "platform/background_ui.h"
#include "routes/pairing.h"

namespace mirevo {
namespace {

using OrderedJson = nlohmann::ordered_json;
constexpr std::uint16_t DEFAULT_PORT = 8003;

bool is_private(const std::array<unsigned, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// The port the PC's own page reached the service at (its Host header), which
// is the port the service listens on for every interface.
std::uint16_t request_port(const http::Request& request) {
  const std::string* host = request.header("Host");
  if (host == nullptr) return DEFAULT_PORT;
  const std::size_t colon = host->rfind(':');
  // A ']' after the last colon means that colon belongs to an IPv6 address: "[::1]" has no port
  // and gets the default, while "[::1]:9000" gives 9000.
  if (colon == std::string::npos || host->find(']', colon) != std::string::npos) return DEFAULT_PORT;
  unsigned port = 0;
  const char* first = host->data() + colon + 1;
  const char* last = host->data() + host->size();
  const auto [end, error] = std::from_chars(first, last, port);
  // Requiring `end` to reach `last` rejects "80a", which from_chars would read as 80. The range is
  // checked on the wider unsigned, before the cast could cut 65616 down to 80.
  if (error != std::errc{} || end != last || port == 0 || port > 65535) return DEFAULT_PORT;
  return static_cast<std::uint16_t>(port);
}

std::string url_of(std::string_view host, std::uint16_t port) {
  std::string url{"http://"};
  url.append(host).append(":").append(std::to_string(port));
  return url;
}

OrderedJson addresses_json(const PairingAddressSource& source, std::uint16_t port) {
  const std::vector<std::string> addresses = tablet_addresses(source.own_addresses());
  const std::string local = local_host_name(source.host_name());
  OrderedJson urls = OrderedJson::array();
  for (const std::string& address : addresses) urls.push_back(url_of(address, port));
  if (!local.empty()) urls.push_back(url_of(local, port));
  OrderedJson body;
  body["ok"] = true;
  body["port"] = port;
  body["addresses"] = addresses;
  body["host_name"] = local.empty() ? OrderedJson(nullptr) : OrderedJson(local);
  body["urls"] = std::move(urls);
  return body;
}

}  // namespace

std::vector<std::string> tablet_addresses(const std::vector<std::string>& own) {
  std::vector<std::array<unsigned, 4>> found;
  for (const std::string& text : own) {
    std::array<unsigned, 4> quad{};
    // Duplicates are found on the parsed numbers, not on the text.
    if (platform::background_ui::parse_ipv4(text, quad) && is_private(quad) &&
        std::find(found.begin(), found.end(), quad) == found.end()) {
      found.push_back(quad);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto& a : found) {
    out.push_back(std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) +
                  "." + std::to_string(a[3]));
  }
  return out;
}

std::string local_host_name(const std::string& host_name) {
  std::string label = host_name.substr(0, host_name.find('.'));
  // 63 characters is the longest label DNS allows, and a host name's label may not begin or end
  // with a hyphen.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return {};
  for (char& c : label) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    // One unusable character rejects the whole name, since a name with it dropped would not be
    // this machine's: "kitchen_pc" gives "".
    if (!allowed) return {};
  }
  return label + ".local";
}

void register_pairing_address_routes(http::RouteTable& table, PairingAddressSource source) {
  http::RouteGroup group{table, "/pairing", PAIRING_TAG};
  http::Route& route = group.add(
      http::LOCAL_WORKER, "GET", "/addresses",
      [source = std::move(source)](const http::Request& request) {
        if (!http::is_loopback_address(request.peer_address)) {
          throw http::HttpError(403, "Only the kitchen PC's own screen can do this.");
        }
        return http::json_ok(addresses_json(source, request_port(request)));
      },
      "pairing_addresses");
  route.summary = "The addresses a tablet opens the kitchen at (the kitchen PC only)";
  // As the code's routes: another site's page learns nothing from it.
  route.this_pc_only = true;
}

}  // namespace mirevo
