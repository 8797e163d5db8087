/*
 * Makes a self-signed TLS identity, carries bytes over an accepted socket in the clear or through
 * OpenSSL, and converts HTTP/1.1 heads to and from structs. A Channel borrows its descriptor and,
 * for TLS, a context such as TlsIdentity holds, and a TLS channel needs a successful open() before
 * it reads or writes. parse_head wants the bytes through the blank line, while reply_head makes
 * text that the body can follow directly. Identity set-up throws on failure; connection and
 * parsing failures come back as false, 0 or nullopt.
 */
#include "support/fake_square_wire.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace mirevo::test::wire {
namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("fake Square TLS set-up failed: ") + what);
}

// The certificate stands as both issuer and subject of the context, so "hash" is worked out from
// its own public key, which must already be set.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("certificate extension");
  // Stores a copy at the end of the list (-1), so ext is freed below whether or not this worked.
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (added != 1) fail("certificate extension");
}

// The order matters: the key goes in before its identifier is hashed, and the signature comes last
// because it covers every field and extension.
CertPtr make_certificate(EVP_PKEY* key) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) fail("serial");
  X509_set_version(cert.get(), 2);  // v3, for the extensions
  // The shift clears the top bit, so the signed cast cannot give a negative serial: all ones
  // becomes 0x7FFFFFFFFFFFFFFF.
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<std::int64_t>(serial >> 1));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);  // tolerates a clock slightly behind
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  if (X509_set_pubkey(cert.get(), key) != 1) fail("public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Mirevo test fake"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate its own parent in a chain.
  X509_set_issuer_name(cert.get(), name);
  // A trust anchor and the server's own certificate at once, as a test
  // names it as the only trusted certificate.
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Returns the signature's size on success, hence the test for 0 or less instead of for 1.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) fail("signature");
  return cert;
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM");
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminating zero and goes away with bio,
  // so the text is copied by size.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// ASCII header names compare without case. The size test comes first because std::equal would
// otherwise read past a shorter b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Compares whole items: "keep-alive, Close" contains "close", but "closed" does not.
bool contains_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    std::string_view item = list.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    // Without a further comma, comma is list.size(), so start becomes size + 1 and the loop ends.
    start = comma + 1;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // A status outside the table still gets a phrase, so the status line keeps its three parts.
    default: return "Status";
  }
}

// Reads the request line "METHOD TARGET HTTP/x.y" into head; false when malformed.
bool parse_request_line(std::string_view line, RequestHead& head) {
  const auto first_space = line.find(' ');
  // If no space was found, npos + 1 wraps to 0 and this search fails as well; the test below
  // rejects the line.
  const auto second_space = line.find(' ', first_space + 1);
  if (first_space == 0 || first_space == std::string_view::npos ||
      second_space == std::string_view::npos) {
    return false;
  }
  head.method = std::string(line.substr(0, first_space));
  // In "GET /v2/x?a=1 HTTP/1.1" the spaces are at 3 and 13, so the target has 9 characters and
  // splits into path "/v2/x" and query "a=1".
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = line.substr(second_space + 1);
  // Only targets that start with a slash pass. An extra space in the target ends up in version,
  // which then fails the prefix test.
  if (target.empty() || target.front() != '/' || !version.starts_with("HTTP/1.")) return false;
  const auto question = target.find('?');
  head.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) head.query = std::string(target.substr(question + 1));
  // Sets the version's default: 1.1 stays open, 1.0 closes. parse_head may override it from a
  // Connection header.
  head.keep_alive = version == "HTTP/1.1";
  return true;
}

}  // namespace

// The context takes its own references to the certificate and key, so the local owners may release
// theirs on return.
TlsIdentity::TlsIdentity() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  CertPtr cert = make_certificate(key.get());
  certificate_pem_ = to_pem(cert.get());
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr) fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(context_, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context_, key.get()) != 1 || SSL_CTX_check_private_key(context_) != 1) {
    // A destructor does not run for an object whose constructor throws, so the context is freed
    // here.
    SSL_CTX_free(context_);
    fail("certificate and key");
  }
}

TlsIdentity::~TlsIdentity() { SSL_CTX_free(context_); }

// A failed session is only recorded here; open() reports it. SSL_set_fd does not hand over the
// descriptor, so SSL_free leaves it open.
Channel::Channel(int fd, SSL_CTX* tls) : fd_(fd) {
  if (tls != nullptr) {
    ssl_ = SSL_new(tls);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) broken_ = true;
  }
}

Channel::~Channel() {
  if (ssl_ == nullptr) return;
  if (established_) SSL_shutdown(ssl_);  // one close_notify, no wait for the peer's
  SSL_free(ssl_);
  ERR_clear_error();
}

bool Channel::open() {
  if (broken_) return false;
  if (ssl_ == nullptr) {
    established_ = true;
    return true;
  }
  // OpenSSL's error queue belongs to the thread, so entries from earlier calls are dropped before
  // each operation.
  ERR_clear_error();
  established_ = SSL_accept(ssl_) == 1;
  return established_;
}

// Both paths cap the request at INT_MAX because SSL_read takes an int. Size must not be 0, as the
// result would look like a closed connection.
std::size_t Channel::read(char* buffer, std::size_t size) {
  const int wanted = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  if (ssl_ != nullptr) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer, wanted);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, static_cast<std::size_t>(wanted), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool Channel::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    ssize_t n = 0;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      n = SSL_write(ssl_, bytes.data(), chunk);
    } else {
      n = ::send(fd_, bytes.data(), static_cast<std::size_t>(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    // A send may take only part of the chunk; the loop goes on with what is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<RequestHead> parse_head(std::string_view head) {
  RequestHead result;
  auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos || !parse_request_line(head.substr(0, line_end), result)) {
    return std::nullopt;
  }
  std::optional<std::size_t> content_length;
  // The loop ends where a line break sits at pos itself, the blank line. With "GET / HTTP/1.1",
  // "A: b" and a blank line, pos is 16, then 22, where the search returns 22. A head without the
  // blank line gives npos and is refused inside.
  for (std::size_t pos = line_end + 2; (line_end = head.find("\r\n", pos)) != pos; pos = line_end + 2) {
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(pos, line_end - pos);
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') {
      return std::nullopt;  // no name, or an obsolete folded line
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      std::size_t length = 0;
      // The whole value must be digits that fit: an empty value, "-1", "12x" and an overflow are
      // all malformed. A repeated header passes only with the same number.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec != std::errc() || end != value.data() + value.size() ||
          (content_length && *content_length != length)) {
        return std::nullopt;
      }
      content_length = length;
    } else if (iequals(name, "Transfer-Encoding")) {
      result.has_transfer_encoding = true;
    } else if (iequals(name, "Connection")) {
      if (contains_token(value, "close")) result.keep_alive = false;
      if (contains_token(value, "keep-alive")) result.keep_alive = true;
    } else if (iequals(name, "Expect")) {
      result.expects_continue = iequals(value, "100-continue");
    }
    result.headers.emplace_back(std::string(name), std::string(value));
  }
  // No Content-Length counts as an empty body; callers cannot tell it from an explicit 0.
  result.content_length = content_length.value_or(0);
  return result;
}

// Returns the first match, or null. The pointer leads into the given list and lasts only while
// that list is unchanged.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

std::string reply_head(int status, const HeaderList& headers, std::size_t body_size, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  if (find_header(headers, "Content-Type") == nullptr) head += "Content-Type: application/json\r\n";
  // A given Content-Length wins over body_size, even when the two differ.
  if (find_header(headers, "Content-Length") == nullptr) {
    head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  }
  if (close && find_header(headers, "Connection") == nullptr) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace mirevo::test::wire
