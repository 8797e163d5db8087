// A small blocking HTTP client for tests, over libcurl, sending paths as they
// are (no dot-segment clean-up) so traversal attempts reach the server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mirevo::test {

struct HttpResult {
  long status = 0;  // 0: no reply (the connection closed or failed)
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string error;

  [[nodiscard]] std::string header(const std::string& lower_name) const;
  [[nodiscard]] bool has_header(const std::string& lower_name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";  // path and query
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool send_body = false;
};

// A call carrying a JSON body, sent even when empty.
[[nodiscard]] HttpCall json_call(const std::string& method, const std::string& target,
                                 const std::string& body);
// A POST of a JSON body; without one when `body` is empty.
[[nodiscard]] HttpCall post_json(const std::string& target, const std::string& body = {});

[[nodiscard]] HttpResult http_call(std::uint16_t port, const HttpCall& call);
[[nodiscard]] HttpResult http_get(std::uint16_t port, const std::string& target);

// Sends raw bytes and returns the raw reply ("" when the server closed).
[[nodiscard]] std::string raw_exchange(std::uint16_t port, const std::string& bytes);

}  // namespace mirevo::test
