/*
 * Judges requests by Host, peer address, content type, method and Origin, and builds the replies
 * for refusals. The checks keep no state and do not call for a reply themselves; the caller
 * combines them and picks one. Text compared here is lowered for ASCII letters only, so the locale
 * has no influence.
 */
#include "http/guard.h"

#include <algorithm>

#include "http/cors.h"
#include "http/replies.h"

namespace mirevo::http {
namespace {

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
  // Rejects anything after the fourth number, such as "1.2.3.4.5".
  return pos == text.size();
}

// The inside of "[...]": hex digits, colons and the dots of an embedded IPv4.
bool ipv6_text(std::string_view text) {
  if (std::count(text.begin(), text.end(), ':') < 2) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return hex_digit(c) || c == ':' || c == '.'; });
}

}  // namespace

// Drops the port and one trailing dot: "Example.COM.:80" gives "example.com". Brackets are kept,
// so "[::1]:8080" gives "[::1]" and its inner colons are not taken for a port.
std::string host_name_of(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return lower_text(close == std::string_view::npos ? host : host.substr(0, close + 1));
  }
  std::string_view name = host.substr(0, host.find(':'));
  if (name.ends_with('.')) name.remove_suffix(1);
  return lower_text(name);
}

// IP addresses and localhost pass without being listed. Other names are compared in lowered form,
// so entries in `names` must be lower case, without port or trailing dot.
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
  // Parameters are cut off first, so "Application/JSON; charset=utf-8" matches.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return lower_text(type) == "application/json";
}

bool changes_state(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool origin_may_change_state(const Request& request) {
  const std::string* origin = request.header("Origin");
  // A request without an Origin header passes.
  if (origin == nullptr || cors_origin_allowed(*origin)) return true;
  const std::string* host = request.header("Host");
  return host != nullptr && !host->empty() && lower_text(*origin) == "http://" + lower_text(*host);
}

Response misdirected_reply() {
  return text_reply(421, "This service answers only to its own addresses and names; "
                         "add this name to MIREVO_ALLOWED_HOSTS to use it.");
}

Response foreign_origin_reply() {
  Response r = error_reply(403, "Requests from another site may not change anything here.");
  // The outcome depends on Origin, so caches must not reuse this reply for a different one.
  r.set_header("Vary", "Origin");
  return r;
}

Response not_json_reply() {
  return error_reply(415, "This route takes a JSON body: send it with Content-Type: application/json.");
}

}  // namespace mirevo::http
