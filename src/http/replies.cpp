/*
 * Fills a fresh Response for the caller to return; nothing is sent here and no state is shared
 * between calls. Error details pass through the lenient JSON path, while redirects carry only a
 * status and a Location.
 */
#include "http/replies.h"

namespace mirevo::http {

Response json_reply(int status, const nlohmann::ordered_json& body) {
  Response r;
  r.status = status;
  r.body = body.dump();
  r.set_header("Content-Type", std::string{JSON_TYPE});
  return r;
}

// The text is neither parsed nor checked, so the caller must pass valid JSON.
Response json_text_reply(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.set_header("Content-Type", std::string{JSON_TYPE});
  return r;
}

Response lenient_json_reply(int status, const nlohmann::ordered_json& body) {
  Response r;
  r.status = status;
  // -1 keeps the compact form of json_reply; each invalid sequence becomes U+FFFD.
  r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  r.set_header("Content-Type", std::string{JSON_TYPE});
  return r;
}

Response error_reply(int status, std::string_view detail) {
  nlohmann::ordered_json body;
  body["detail"] = detail;
  // Details may quote Square's reply; never let a stray byte turn an
  // intended error into a 500.
  return lenient_json_reply(status, body);
}

Response text_reply(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.body = std::string{text};
  r.set_header("Content-Type", std::string{TEXT_TYPE});
  return r;
}

Response internal_error_reply() { return text_reply(500, "Internal Server Error"); }

// Status stays at Response's default.
Response html_reply(std::string body) {
  Response r;
  r.body = std::move(body);
  r.set_header("Content-Type", std::string{HTML_TYPE});
  return r;
}

Response file_reply(std::filesystem::path file, std::string_view content_type) {
  Response r;
  // Only the path is kept; the server opens the file when sending, and one gone by then yields a
  // 500.
  r.file = std::move(file);
  r.set_header("Content-Type", std::string{content_type});
  return r;
}

Response redirect_reply(std::string_view target) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string location;
  location.reserve(target.size());
  for (const char ch : target) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      location += '%';
      // High nibble first: a newline, 0x0A, becomes "%0A".
      location += HEX[c >> 4];
      location += HEX[c & 15];
    } else {
      location += ch;
    }
  }
  Response r;
  r.status = 307;
  r.set_header("Location", std::move(location));
  return r;
}

}  // namespace mirevo::http
