// A misbehaving Square on 127.0.0.1: a bare TCP server whose every
// connection gets one fault that the scripted fake cannot give (a reset
// instead of a close, a TLS handshake that never starts, a body without end).
// It starts in its constructor and stops in its destructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mirevo::test {

enum class PeerFault {
  reset_after_request,  // reads the request head, then resets the connection
  reset_mid_body,       // sends a status line, headers and part of the body, then resets
  silent,               // accepts and never reads or sends: a handshake waits forever
  endless_body,         // 200 without Content-Length, then body bytes until the client leaves
  huge_declared_body,   // 200 declaring a terabyte, then body bytes until the client leaves
};

class RawPeer {
 public:
  explicit RawPeer(PeerFault fault);  // throws std::runtime_error when it cannot listen
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // "http://127.0.0.1:{port}", or https for a client that should try TLS.
  [[nodiscard]] std::string url(bool https = false) const;
  [[nodiscard]] std::size_t connections() const noexcept;
  // Body bytes written so far, over every connection.
  [[nodiscard]] std::size_t body_bytes_sent() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirevo::test
