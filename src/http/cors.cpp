#include "http/cors.h"

#include <string>

#include "http/replies.h"

namespace mirevo::http {
namespace {

// The allowed origins are exactly the whole values matched by
//   http://(localhost|127\.0\.0\.1|10\.\d+\.\d+\.\d+|192\.168\.\d+\.\d+|
//          172\.(1[6-9]|2\d|3[0-1])\.\d+\.\d+):\d+
// with ASCII digits. Matched by hand: std::regex recurses once per
// character, and a long run of digits in one header overflowed the stack.
// Each step gives the position after what it read, or NONE.
constexpr std::size_t NONE = std::string_view::npos;

std::size_t literal(std::string_view text, std::size_t pos, std::string_view word) {
  return pos != NONE && text.substr(pos).starts_with(word) ? pos + word.size() : NONE;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// One or more digits, as many as there are: what follows is never a digit.
std::size_t digits(std::string_view text, std::size_t pos) {
  if (pos == NONE || pos >= text.size() || !ascii_digit(text[pos])) return NONE;
  while (pos < text.size() && ascii_digit(text[pos])) ++pos;
  return pos;
}

// "." followed by digits, `count` times.
std::size_t dotted_numbers(std::string_view text, std::size_t pos, int count) {
  for (int i = 0; i < count; ++i) pos = digits(text, literal(text, pos, "."));
  return pos;
}

// 16 to 31, as exactly two digits.
std::size_t private_172_octet(std::string_view text, std::size_t pos) {
  if (pos == NONE || pos + 2 > text.size()) return NONE;
  const char tens = text[pos];
  const char ones = text[pos + 1];
  const bool ok = (tens == '1' && ones >= '6' && ones <= '9') || (tens == '2' && ascii_digit(ones)) ||
                  (tens == '3' && (ones == '0' || ones == '1'));
  return ok ? pos + 2 : NONE;
}

bool port_ends_origin(std::string_view text, std::size_t pos) {
  return digits(text, literal(text, pos, ":")) == text.size();
}

void add_origin_headers(Response& response, const std::string& origin) {
  response.set_header("Access-Control-Allow-Origin", origin);
  response.set_header("Access-Control-Allow-Credentials", "true");
  response.set_header("Vary", "Origin");
}

}  // namespace

bool cors_origin_allowed(std::string_view origin) {
  const std::size_t host = literal(origin, 0, "http://");
  const std::size_t ends[] = {
      literal(origin, host, "localhost"),
      literal(origin, host, "127.0.0.1"),
      dotted_numbers(origin, literal(origin, host, "10"), 3),
      dotted_numbers(origin, literal(origin, host, "192.168"), 2),
      dotted_numbers(origin, private_172_octet(origin, literal(origin, host, "172.")), 2),
  };
  for (const std::size_t end : ends) {
    if (end != NONE && port_ends_origin(origin, end)) return true;
  }
  return false;
}

bool is_preflight(const Request& request) {
  return request.method == "OPTIONS" && request.header("Origin") != nullptr &&
         request.header("Access-Control-Request-Method") != nullptr;
}

Response preflight_reply(const Request& request, bool may_change_state) {
  const std::string& origin = *request.header("Origin");
  const std::string& method = *request.header("Access-Control-Request-Method");
  const bool read = method == "GET" || method == "HEAD";
  if (!cors_origin_allowed(origin) || (!read && !may_change_state)) {
    Response refused = text_reply(400, "Disallowed CORS origin");
    refused.set_header("Vary", "Origin");
    return refused;
  }
  Response r = text_reply(200, "OK");
  add_origin_headers(r, origin);
  r.set_header("Access-Control-Allow-Methods", method);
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
