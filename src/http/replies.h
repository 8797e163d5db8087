// One function per kind of reply, so every handler answers the same way.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/types.h"

namespace mirevo::http {

inline constexpr std::string_view JSON_TYPE = "application/json";
inline constexpr std::string_view HTML_TYPE = "text/html; charset=utf-8";
inline constexpr std::string_view TEXT_TYPE = "text/plain; charset=utf-8";

// Compact UTF-8 JSON, members in insertion order. Throws on invalid UTF-8,
// which the handler wrapper turns into a 500.
[[nodiscard]] Response json_reply(int status, const nlohmann::ordered_json& body);
[[nodiscard]] inline Response json_ok(const nlohmann::ordered_json& body) {
  return json_reply(200, body);
}
// The same, but invalid UTF-8 in a text is replaced rather than thrown: for
// failure replies, which may quote what Square or a client sent.
[[nodiscard]] Response lenient_json_reply(int status, const nlohmann::ordered_json& body);
// A body already written as JSON text.
[[nodiscard]] Response json_text_reply(int status, std::string body);
// The error body: {"detail": detail}.
[[nodiscard]] Response error_reply(int status, std::string_view detail);
[[nodiscard]] Response text_reply(int status, std::string_view text);
[[nodiscard]] Response internal_error_reply();
[[nodiscard]] Response html_reply(std::string body);
[[nodiscard]] Response file_reply(std::filesystem::path file, std::string_view content_type);
// 307 to `target`. Control characters are percent-encoded so that no value
// that reached the URL can start a header of its own.
[[nodiscard]] Response redirect_reply(std::string_view target);

}  // namespace mirevo::http
