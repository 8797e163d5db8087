// The fake Square server's byte level: one connection's channel (plain or
// TLS), the self-signed identity for TLS, and HTTP/1.1 head parsing and
// writing. Internal to fake_square.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace mirevo::test::wire {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A server context with a freshly made EC P-256 key and a self-signed
// certificate for 127.0.0.1 and localhost, valid for a week.
class TlsIdentity {
 public:
  TlsIdentity();  // throws std::runtime_error
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  [[nodiscard]] SSL_CTX* context() const noexcept { return context_; }
  [[nodiscard]] const std::string& certificate_pem() const noexcept { return certificate_pem_; }

 private:
  SSL_CTX* context_ = nullptr;
  std::string certificate_pem_;
};

// One accepted connection, used by one thread. It never closes the socket:
// its owner does, after the channel is gone.
class Channel {
 public:
  Channel(int fd, SSL_CTX* tls);  // tls == nullptr: plain TCP
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The TLS handshake; always true for plain TCP.
  [[nodiscard]] bool open();
  // Bytes read, or 0 when the peer closed or the read failed.
  [[nodiscard]] std::size_t read(char* buffer, std::size_t size);
  [[nodiscard]] bool write_all(std::string_view bytes);

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool established_ = false;
  bool broken_ = false;  // TLS wanted, but no session could be made
};

struct RequestHead {
  std::string method;
  std::string path;
  std::string query;  // raw, without '?'
  HeaderList headers;  // as received, values trimmed
  std::size_t content_length = 0;
  bool keep_alive = true;
  bool expects_continue = false;
  bool has_transfer_encoding = false;
};

// head: the bytes up to and including the blank line. Nullopt: malformed.
[[nodiscard]] std::optional<RequestHead> parse_head(std::string_view head);

[[nodiscard]] const std::string* find_header(const HeaderList& headers, std::string_view name);

// The status line and headers of a reply; adds Content-Type (JSON),
// Content-Length and Connection: close unless the given headers name them.
[[nodiscard]] std::string reply_head(int status, const HeaderList& headers, std::size_t body_size,
                                     bool close);

}  // namespace mirevo::test::wire
