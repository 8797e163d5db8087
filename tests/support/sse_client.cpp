#include "support/sse_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/raw_socket.h"

namespace mirevo::test {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

SseClient::SseClient(std::uint16_t port, SseOptions options) {
  // By hand rather than connect_loopback: the buffer size must be set first.
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  if (options.receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return;
  }
  std::string request = "GET " + options.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
  for (const std::string& h : options.headers) request += h + "\r\n";
  request += "\r\n";
  if (!send_all(fd_, request)) {
    close();
    return;
  }
  const auto until = std::chrono::steady_clock::now() + options.head_timeout;
  while (true) {
    const auto end = raw_.find("\r\n\r\n");
    if (end != std::string::npos) {
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
      break;
    }
    if (!read_some(until)) return;
  }
  if (head_.size() > 12) status_ = std::atoi(head_.c_str() + 9);
  const std::string lowered = lower(head_);
  chunked_ = lowered.find("transfer-encoding: chunked") != std::string::npos;
  if (!chunked_) {
    // A plain reply: read its body by Content-Length.
    std::size_t length = 0;
    if (const auto at = lowered.find("content-length:"); at != std::string::npos) {
      length = std::strtoul(lowered.c_str() + at + 15, nullptr, 10);
    }
    while (raw_.size() < length && read_some(until)) {
    }
    body_ = raw_.substr(0, length);
    raw_.clear();
  }
}

SseClient::~SseClient() { close(); }

void SseClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SseClient::read_some(std::chrono::steady_clock::time_point until) {
  if (fd_ < 0 || closed_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  raw_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

void SseClient::decode() {
  while (true) {
    const auto line_end = raw_.find("\r\n");
    if (line_end == std::string::npos) return;
    const std::size_t size = std::strtoul(raw_.c_str(), nullptr, 16);
    if (size == 0) {
      closed_ = true;  // the last chunk: the reply is over
      raw_.clear();
      return;
    }
    if (raw_.size() < line_end + 2 + size + 2) return;
    body_.append(raw_, line_end + 2, size);
    raw_.erase(0, line_end + 2 + size + 2);
  }
}

void SseClient::split_events() {
  while (true) {
    const auto end = body_.find("\n\n");
    if (end == std::string::npos) return;
    const std::string block = body_.substr(0, end);
    body_.erase(0, end + 2);
    SseEvent event;
    bool any = false;
    std::size_t pos = 0;
    while (pos <= block.size()) {
      const std::size_t eol = std::min(block.find('\n', pos), block.size());
      const std::string line = block.substr(pos, eol - pos);
      pos = eol + 1;
      if (line.empty()) continue;
      if (line[0] == ':') {
        event.comment = true;
        event.data = line.substr(1);
        any = true;
        continue;
      }
      const auto colon = line.find(':');
      const std::string field = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (field == "id") event.id = value;
      if (field == "event") event.name = value;
      if (field == "data") event.data += (event.data.empty() ? "" : "\n") + value;
      if (field == "id" || field == "event" || field == "data") any = true;
    }
    if (!any) continue;  // "retry:" alone
    if (event.name.empty() && !event.comment) event.name = "message";
    ready_.push_back(std::move(event));
  }
}

std::optional<SseEvent> SseClient::next(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (ready_.empty()) {
    if (chunked_) {
      decode();
      split_events();
    }
    if (!ready_.empty()) break;
    if (!read_some(until)) {
      if (chunked_) {
        decode();
        split_events();
      }
      if (ready_.empty()) return std::nullopt;
    }
  }
  SseEvent event = std::move(ready_.front());
  ready_.pop_front();
  return event;
}

std::optional<SseEvent> SseClient::next_named(const std::string& name,
                                              std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto event = next(left);
    if (!event) return std::nullopt;
    if (!event->comment && event->name == name) return event;
  }
}

bool SseClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    if (chunked_) decode();  // the last chunk ends the reply
    if (closed_) break;
    if (!read_some(until) && !closed_ && std::chrono::steady_clock::now() >= until) return false;
    body_.clear();
  }
  return true;
}

}  // namespace mirevo::test
