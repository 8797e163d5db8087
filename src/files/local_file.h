// The service's own local files (the ticket state, the display settings):
// how they are read whole and how they are replaced. Every write of a local
// file goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirevo::files {

// A local file opened for reading, and its size then (a hint for the buffer).
struct OpenedFile {
  std::ifstream in;
  std::uintmax_t size = 0;
};

// nullopt when the file is missing or cannot be opened.
[[nodiscard]] std::optional<OpenedFile> open_local_file(const std::filesystem::path& file);

// The whole text into `text` (its memory reused, whatever it held), with room
// for `padding` bytes after it; false when it cannot be read or starts with a
// byte-order mark (which a JSON parser would skip silently). A raw NUL is the
// caller's to refuse.
[[nodiscard]] bool read_opened_file(OpenedFile& opened, std::string& text,
                                    std::size_t padding = 0);

// The JSON reader stops at a raw NUL and would take what precedes it for the
// whole file; no valid JSON text holds one.
[[nodiscard]] bool holds_nul(std::string_view text);

// A local JSON file read whole: nullopt when it is missing or cannot be read,
// is not valid UTF-8 or JSON, holds a raw NUL, nests too deep, or starts with
// a byte-order mark.
[[nodiscard]] std::optional<nlohmann::json> read_local_json(const std::filesystem::path& file);

// Pretty JSON as the service writes its local files: two-space indent, ASCII
// only (lower-case \u escapes, surrogate pairs), the platform's line ending,
// no line break after the last brace. A json value has its keys sorted by
// code point; an ordered_json value keeps its member order. Throws
// nlohmann::json::type_error on a text that is not valid UTF-8.
[[nodiscard]] std::string local_file_text(const nlohmann::json& document);
[[nodiscard]] std::string local_file_text(const nlohmann::ordered_json& document);

// Writes the whole text; throws std::filesystem::filesystem_error on failure.
void write_whole_file(const std::filesystem::path& file, const std::string& text);

// Replaces `file` with `text` in one step: written to `temp` beside it, then
// renamed onto it, so a reader sees the old text or the new one, never a
// part. Makes the folder when missing. Throws std::filesystem::filesystem_error;
// `file` then keeps its previous content.
void replace_file(const std::filesystem::path& file, const std::filesystem::path& temp,
                  const std::string& text);

}  // namespace mirevo::files
