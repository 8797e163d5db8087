#include "support/http_client.h"

#include <algorithm>
#include <cctype>

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/raw_socket.h"

namespace mirevo::test {
namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning any other count would
// abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* result = static_cast<HttpResult*>(user);
  std::string line(data, size * count);
  if (line.starts_with("HTTP/")) result->headers.clear();  // a new reply (after 100)
  // The status line normally has no colon and the closing blank line has none, so neither is
  // stored. "X-A: b:c" becomes "x-a" and "b:c", as only the first colon splits.
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    result->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}

}  // namespace

// Compares exactly, since on_header lower-cased the names. An absent header and an empty one both
// give ""; has_header tells them apart.
std::string HttpResult::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

bool HttpResult::has_header(const std::string& lower_name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return h.first == lower_name; });
}

HttpResult http_call(std::uint16_t port, const HttpCall& call) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + call.target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Keeps proxy settings in the environment from diverting the loopback call.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (call.method == "HEAD") {
    // Tells libcurl not to wait for the body that a HEAD reply's Content-Length may announce.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.send_body || !call.body.empty()) {
    // libcurl keeps this pointer without copying, so call must outlive the transfer. The explicit
    // size lets the body hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  // An empty value removes the Expect header libcurl may add for larger bodies, so it does not
  // hold the body back for a 100 reply.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  const CURLcode code = curl_easy_perform(curl);
  // On failure status stays 0, though headers and body may hold what arrived before it.
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    result.error = curl_easy_strerror(code);
  }
  // The transfer reads this list, so it can be freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

HttpResult http_get(std::uint16_t port, const std::string& target) {
  return http_call(port, HttpCall{.target = target});
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)send_all(fd, bytes);
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Ends on close, error or ten seconds of silence, so a connection the server keeps open costs
    // that wait.
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

HttpCall json_call(const std::string& method, const std::string& target, const std::string& body) {
  return {.method = method,
          .target = target,
          .headers = {"Content-Type: application/json"},
          .body = body,
          .send_body = true};
}

HttpCall post_json(const std::string& target, const std::string& body) {
  if (body.empty()) return {.method = "POST", .target = target};
  return json_call("POST", target, body);
}

}  // namespace mirevo::test
