// Raw bytes to the service and what comes back, for requests that no HTTP
// client would send. Unlike raw_exchange, the read has a deadline of its own,
// and the sender may half-close after the bytes so that a server waiting for
// the rest of a cut-off request sees the end at once, or so that a client
// that half-closes after its request is played.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo::test {

struct RawReply {
  std::string bytes;   // everything the server sent before it closed or the deadline
  bool closed = false;  // the server closed the connection (not the deadline)

  // The status code of the first reply; 0 when nothing parsable came back.
  [[nodiscard]] int status() const;
  // The header lines of the first reply, each "Name: value" as sent.
  [[nodiscard]] std::vector<std::string> header_lines() const;
  // How many replies the bytes hold (status lines at the start of a message).
  [[nodiscard]] std::size_t reply_count() const;
};

struct RawOptions {
  bool half_close = false;
  std::chrono::milliseconds deadline{5000};
};

// A TCP connection to 127.0.0.1:port, or -1 (errno from the failed call).
// A nonzero `limit` bounds reads and sends, and the connect as well.
[[nodiscard]] int connect_loopback(std::uint16_t port, std::chrono::milliseconds limit = {});
// A TCP connection from `source` (an address of this machine; empty: the
// system's choice) to destination:port, or -1 as above.
[[nodiscard]] int connect_from(const std::string& source, const std::string& destination,
                               std::uint16_t port, std::chrono::milliseconds limit = {});
// False when the peer stopped taking bytes before all were sent.
[[nodiscard]] bool send_all(int fd, std::string_view bytes);

[[nodiscard]] RawReply raw_send(std::uint16_t port, std::string_view bytes, RawOptions options = {});
// The same from `source` to destination:port (connect and sends within the deadline).
[[nodiscard]] RawReply raw_send_from(const std::string& source, const std::string& destination,
                                     std::uint16_t port, std::string_view bytes,
                                     RawOptions options = {});

// How many of `lines` name the header `name`, compared case-insensitively.
[[nodiscard]] std::size_t count_header(const std::vector<std::string>& lines, std::string_view name);

}  // namespace mirevo::test
