/*
 * Judges browser origins against one pattern and writes the CORS headers for those that match. A
 * request that is_preflight accepts is answered whole by preflight_reply; for other requests
 * apply_cors adds the headers to a reply made elsewhere.
 */
#include "app/http/cors.h"

#include <regex>
#include <string>

#include "app/http/replies.h"

namespace mirevo::http {
namespace {

const std::regex& allowed_origin_pattern() {
  // [0-9] rather than \d: the rule means ASCII digits only.
  static const std::regex pattern{
      R"(http://(localhost|127\.0\.0\.1|10\.[0-9]+\.[0-9]+\.[0-9]+|192\.168\.[0-9]+\.[0-9]+|172\.(1[6-9]|2[0-9]|3[0-1])\.[0-9]+\.[0-9]+):[0-9]+)",
      std::regex::ECMAScript | std::regex::optimize};
  return pattern;
}

void add_origin_headers(Response& response, const std::string& origin) {
  // The origin is echoed because browsers refuse "*" together with credentials.
  response.set_header("Access-Control-Allow-Origin", origin);
  response.set_header("Access-Control-Allow-Credentials", "true");
  // The reply differs by origin, so a cache must not give one origin's copy to another.
  response.set_header("Vary", "Origin");
}

}  // namespace

bool cors_origin_allowed(std::string_view origin) {
  return std::regex_match(origin.begin(), origin.end(), allowed_origin_pattern());
}

bool is_preflight(const Request& request) {
  return request.method == "OPTIONS" && request.header("Origin") != nullptr &&
         request.header("Access-Control-Request-Method") != nullptr;
}

Response preflight_reply(const Request& request) {
  // Dereferenced unchecked, here and for the method below: call this only when is_preflight is
  // true.
  const std::string& origin = *request.header("Origin");
  if (!cors_origin_allowed(origin)) {
    Response refused = text_reply(400, "Disallowed CORS origin");
    refused.set_header("Vary", "Origin");
    return refused;
  }
  Response r = text_reply(200, "OK");
  add_origin_headers(r, origin);
  r.set_header("Access-Control-Allow-Methods", *request.header("Access-Control-Request-Method"));
  if (const std::string* requested = request.header("Access-Control-Request-Headers")) {
    r.set_header("Access-Control-Allow-Headers", *requested);
  }
  r.set_header("Access-Control-Max-Age", "600");
  return r;
}

void apply_cors(const Request& request, Response& response) {
  const std::string* origin = request.header("Origin");
  if (origin != nullptr && cors_origin_allowed(*origin)) add_origin_headers(response, *origin);
}

}  // namespace mirevo::http
