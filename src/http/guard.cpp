/*
 * Decides from a request's Host, Origin, Referer, Sec-Fetch-Site and Content-Type headers, its
 * method and the peer address whether it fits this service, and builds the refusals (421, 403,
 * 415). The checks only return booleans; choosing and sending a reply is left to the caller. Names
 * are compared through host_name_of(), which drops the port and lowers case, while ports are
 * compared apart through port_of(). from_another_site() puts Origin and Referer through
 * is_own_origin(), which first needs a Host that host_allowed() accepts.
 */
#include "http/guard.h"

#include <algorithm>
#include <optional>

#include "http/replies.h"

namespace mirevo::http {
namespace {

// ASCII only and independent of the locale: bytes of a UTF-8 sequence pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_text(std::string_view text) {
  std::string out{text};
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return ascii_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// Four decimal numbers of 0 to 255 without leading zeros, as browsers write them.
bool dotted_quad(std::string_view text) {
  int parts = 0;
  std::size_t pos = 0;
  while (parts < 4) {
    const std::size_t start = pos;
    int value = 0;
    // Stopping after three digits keeps value at 999 or less; in "1234" the fourth digit then
    // fails the dot or end test below.
    while (pos < text.size() && ascii_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    const std::size_t length = pos - start;
    if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return false;
    ++parts;
    if (parts < 4) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
  }
  return pos == text.size();
}

// The inside of "[...]": hex digits, colons and the dots of an embedded IPv4.
bool ipv6_text(std::string_view text) {
  // Even the shortest address, "::", has two colons. This tests characters, not the grouping of
  // the address.
  if (std::count(text.begin(), text.end(), ':') < 2) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return hex_digit(c) || c == ':' || c == '.'; });
}

// The port of a Host value or an origin's authority ("name", "name:port",
// "[v6]:port"): 80 when none is given, nullopt when it is not 1 to 5 digits
// up to 65535.
std::optional<unsigned> port_of(std::string_view authority) {
  std::size_t colon = std::string_view::npos;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:8080" the bracket closes at 4, so the port's colon must be at 5; colons inside the
    // brackets are never taken for it.
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      colon = close + 1;
    }
  } else {
    colon = authority.find(':');
  }
  if (colon == std::string_view::npos) return 80u;
  const std::string_view digits = authority.substr(colon + 1);
  // At most five digits also keeps the sum below 100000, so it cannot overflow.
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ascii_digit)) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > 65535) return std::nullopt;
  return value;
}

// A host name as a browser writes it in an origin: letters, digits, '-' and
// '.', nothing that could hide another authority (user info, a path).
bool valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return ascii_digit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '.';
  });
}

// "scheme://authority" of a URL, without its path, query or fragment.
std::string_view origin_of_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::size_t end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end);
}

}  // namespace

// Brackets stay part of an IPv6 name, so "[::1]:80" gives "[::1]"; "Example.com.:80" gives
// "example.com", since one trailing dot is dropped.
std::string host_name_of(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return lower_text(close == std::string_view::npos ? host : host.substr(0, close + 1));
  }
  std::string_view name = host.substr(0, host.find(':'));
  if (name.ends_with('.')) name.remove_suffix(1);
  return lower_text(name);
}

// Numeric addresses and localhost need no entry in `names`. Other names must match exactly after
// lowering, so entries have to be in lower case, without port or trailing dot.
bool host_allowed(std::string_view host, const std::vector<std::string>& names) {
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    return ipv6_text(host.substr(1, close - 1)) && (rest.empty() || rest.starts_with(':'));
  }
  const std::string name = host_name_of(host);
  if (name.empty()) return false;
  if (dotted_quad(name) || name == "localhost") return true;
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_loopback_address(std::string_view peer) {
  if (peer.empty() || peer == "::1") return true;
  if (peer.starts_with("::ffff:")) peer.remove_prefix(7);
  return peer.starts_with("127.") && dotted_quad(peer);
}

bool is_json_content_type(const std::string* value) {
  if (value == nullptr) return false;
  std::string_view type{*value};
  // Parameters do not count: "application/json; charset=utf-8" is cut to "application/json".
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return lower_text(type) == "application/json";
}

bool changes_state(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool is_own_origin(std::string_view origin, const Request& request, const Guard& guard) {
  const std::string* host = request.header("Host");
  if (host == nullptr || !host_allowed(*host, guard.host_names)) return false;
  if (origin.size() < 7 || lower_text(origin.substr(0, 7)) != "http://") return false;
  const std::string_view authority = origin.substr(7);
  const auto origin_port = port_of(authority);
  const auto service_port = port_of(*host);
  if (!origin_port || !service_port || *origin_port != *service_port) return false;
  const std::string name = host_name_of(authority);
  // A bracketed origin never reaches the name list, so an empty one will do. For the others
  // valid_name() refuses '@' and '/', which host_name_of() would leave in the name.
  if (authority.starts_with('[') ? !host_allowed(authority, {}) : !valid_name(name)) return false;
  if (name == host_name_of(*host) || name == "localhost" || name == "127.0.0.1" || name == "[::1]") {
    return true;
  }
  if (std::find(guard.host_names.begin(), guard.host_names.end(), name) != guard.host_names.end()) {
    return true;
  }
  // The address callback may be unset, and is asked last, only for a numeric address that nothing
  // above matched.
  if (!dotted_quad(name) || !guard.own_addresses) return false;
  const std::vector<std::string> addresses = guard.own_addresses();
  return std::find(addresses.begin(), addresses.end(), name) != addresses.end();
}

// Origin and Referer must each pass when present; one good header does not excuse the other. A
// request with none of the three headers is not counted as foreign.
bool from_another_site(const Request& request, const Guard& guard) {
  bool shown_own = false;
  if (const std::string* origin = request.header("Origin")) {
    if (!is_own_origin(*origin, request, guard)) return true;
    shown_own = true;
  }
  if (const std::string* referer = request.header("Referer")) {
    if (!is_own_origin(origin_of_url(*referer), request, guard)) return true;
    shown_own = true;
  }
  if (const std::string* site = request.header("Sec-Fetch-Site")) {
    const std::string value = lower_text(*site);
    // "cross-site" is refused even after an accepted Origin; "same-site" only when neither header
    // showed an own origin, since another port or subdomain also counts as the same site.
    if (value == "cross-site" || (value == "same-site" && !shown_own)) return true;
  }
  return false;
}

bool origin_may_change_state(const Request& request, const Guard& guard) {
  return !from_another_site(request, guard);
}

Response misdirected_reply() {
  return text_reply(421, "This service answers only to its own addresses and names; "
                         "add this name to MIREVO_ALLOWED_HOSTS to use it.");
}

Response foreign_origin_reply() {
  Response r = error_reply(403, "Requests from another site may not change anything here.");
  // Tells caches that the answer depends on Origin, so a refusal for one origin is not reused for
  // another.
  r.set_header("Vary", "Origin");
  return r;
}

Response not_json_reply() {
  return error_reply(415, "This route takes a JSON body: send it with Content-Type: application/json.");
}

}  // namespace mirevo::http
