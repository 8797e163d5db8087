/*
 * Opens IPv4 TCP connections, writes bytes to them as given and collects what comes back until the
 * peer closes or time runs out. raw_send_from ties the steps together: connect_from, send_all, an
 * optional half-close, then a poll and recv loop that fills a RawReply. The RawReply methods parse
 * those collected bytes afterwards and never touch the socket.
 */
#include "support/raw_socket.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace mirevo::test {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, and a plain char above 0x7F
           // may be negative, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> lines_of(std::string_view head) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < head.size()) {
    // Without a further CRLF, find gives npos and min turns it into the head's size, so an
    // unterminated last line is kept. "A\r\nB" gives "A" (end 1, pos 3), then "B" (end 4, pos 6),
    // and the loop ends.
    const std::size_t end = std::min(head.find("\r\n", pos), head.size());
    lines.emplace_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// The Content-Length of a reply head; 0 when it names none.
std::size_t content_length(std::string_view head) {
  for (const std::string& line : lines_of(head)) {
    const std::size_t colon = line.find(':');
    // Lines without a colon, such as the status line, are skipped; the first Content-Length
    // decides.
    if (colon == std::string::npos || !same_name(line.substr(0, colon), "content-length")) continue;
    try {
      return std::stoul(line.substr(colon + 1));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

int connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  return connect_from("", "127.0.0.1", port, limit);
}

int connect_from(const std::string& source, const std::string& destination, std::uint16_t port,
                 std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const auto fail = [fd] {
    const int error = errno;  // callers report it; close must not change it
    ::close(fd);
    errno = error;
    return -1;
  };
  if (limit.count() > 0) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    // Split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us. With a
    // zero limit no timeout is set and the calls block.
    const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (!source.empty()) {
    // The port stays 0 from the initialiser, so the system picks the source port.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return fail();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return fail();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, destination.c_str(), &addr.sin_addr) != 1) return fail();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL makes a
    // closed peer an error here instead of a SIGPIPE that could end the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

int RawReply::status() const {
  // "HTTP/1.1 200" is 12 characters long, with the code at indices 9 to 11.
  if (!bytes.starts_with("HTTP/1.") || bytes.size() < 12) return 0;
  try {
    return std::stoi(bytes.substr(9, 3));
  } catch (...) {
    return 0;
  }
}

std::vector<std::string> RawReply::header_lines() const {
  // When the head is cut off, end is npos and substr takes all the bytes, so the lines received so
  // far are still given.
  const std::size_t end = bytes.find("\r\n\r\n");
  std::vector<std::string> lines = lines_of(std::string_view(bytes).substr(0, end));
  if (!lines.empty()) lines.erase(lines.begin());  // the status line
  return lines;
}

std::size_t RawReply::reply_count() const {
  std::size_t count = 0;
  std::string_view rest = bytes;
  while (rest.starts_with("HTTP/1.")) {
    const std::size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    ++count;
    const std::size_t body = content_length(rest.substr(0, end));
    // Steps over head, blank line and body. A 34-byte head with Content-Length 2 removes 34 + 4 +
    // 2 = 40 bytes, leaving `rest` at the next status line. min covers a body cut short, as
    // remove_prefix must not go past the end.
    rest.remove_prefix(std::min(rest.size(), end + 4 + body));
  }
  return count;
}

RawReply raw_send(std::uint16_t port, std::string_view bytes, RawOptions options) {
  return raw_send_from("", "127.0.0.1", port, bytes, options);
}

RawReply raw_send_from(const std::string& source, const std::string& destination,
                       std::uint16_t port, std::string_view bytes, RawOptions options) {
  RawReply reply;
  const int fd = connect_from(source, destination, port, options.deadline);
  // A failed connection looks like an empty reply with `closed` still false.
  if (fd < 0) return reply;
  (void)send_all(fd, bytes);  // the server may refuse and close before reading it all
  if (options.half_close) ::shutdown(fd, SHUT_WR);
  // The clock for reading starts after connecting and sending. The time left is worked out anew on
  // each pass, so a server trickling bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  char buffer[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      reply.closed = true;  // an orderly close or a reset
      break;
    }
    reply.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::size_t count_header(const std::vector<std::string>& lines, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    const std::size_t colon = l.find(':');
    return colon != std::string::npos && same_name(std::string_view(l).substr(0, colon), name);
  }));
}

}  // namespace mirevo::test
