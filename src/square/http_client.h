// Blocking HTTPS client over libcurl for the calls to Square: one request in,
// a reply or the transport failure's description out.
//
// Idle libcurl handles are kept in one pool, most recently used first, and
// reset before every call, so their keep-alive connections and TLS sessions
// serve the next call whichever thread makes it; a handle serves one call at
// a time. The process must call curl_global_init once before the first
// call (the launcher does it before starting any thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirevo {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds HTTP_CONNECT_TIMEOUT{20'000};
inline constexpr std::chrono::milliseconds HTTP_READ_IDLE_TIMEOUT{20'000};
inline constexpr std::chrono::milliseconds HTTP_TOTAL_TIMEOUT{30'000};
inline constexpr std::size_t HTTP_MAX_RESPONSE_BYTES = 8 * 1024 * 1024;

struct HttpClientRequest {
  std::string method = "GET";
  std::string url{};
  // Sent in this order, after libcurl's own (Host, Accept). A header whose
  // name or value holds a line break or NUL fails the call unsent.
  HttpHeaderList headers{};
  std::string body{};
  // Covers name resolution, TCP and the TLS handshake.
  std::chrono::milliseconds connect_timeout = HTTP_CONNECT_TIMEOUT;
  // Longest time without any byte moving once connected, in either direction;
  // not a limit on the whole exchange, and not an average speed. libcurl
  // checks it about once a second, so it fires up to a second late.
  std::chrono::milliseconds read_idle_timeout = HTTP_READ_IDLE_TIMEOUT;
  // The whole exchange, connect included: a reply that keeps trickling within
  // the idle limit is still cut here, so no call holds its thread for longer.
  std::chrono::milliseconds total_timeout = HTTP_TOTAL_TIMEOUT;
  // A longer reply body fails the call.
  std::size_t max_response_bytes = HTTP_MAX_RESPONSE_BYTES;
  bool follow_redirects = false;
  // Empty: the system's certificate store. Tests name their own certificate.
  std::string ca_file{};
};

struct HttpClientReply {
  long status = 0;
  HttpHeaderList headers;  // of the final reply, names as the server sent them
  std::string body;

  // Case-insensitive; nullptr when absent.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

// No reply came. The description never holds request headers or the body
// (the access token travels in a header).
struct HttpTransportFailure {
  std::string description;
};

// Either a reply (any status, 401 included) or a transport failure.
class HttpClientResult {
 public:
  HttpClientResult(HttpClientReply reply) : value_(std::move(reply)) {}
  HttpClientResult(HttpTransportFailure failure) : value_(std::move(failure)) {}

  [[nodiscard]] bool has_reply() const noexcept {
    return std::holds_alternative<HttpClientReply>(value_);
  }
  [[nodiscard]] explicit operator bool() const noexcept { return has_reply(); }
  // Only when has_reply().
  [[nodiscard]] const HttpClientReply& reply() const& { return std::get<HttpClientReply>(value_); }
  [[nodiscard]] HttpClientReply&& reply() && { return std::get<HttpClientReply>(std::move(value_)); }
  // Only when !has_reply().
  [[nodiscard]] const std::string& error() const& {
    return std::get<HttpTransportFailure>(value_).description;
  }

 private:
  std::variant<HttpClientReply, HttpTransportFailure> value_;
};

// Blocks until the reply is read or a limit fails the call. Never throws
// for network faults; throws only std::bad_alloc.
[[nodiscard]] HttpClientResult http_send(const HttpClientRequest& request);

}  // namespace mirevo
