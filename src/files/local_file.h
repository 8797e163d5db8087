// The service's own local files (the ticket state, the display settings):
// how they are read whole and how they are replaced. Every write of a local
// file goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace mirevo::files {

// A local file opened for reading, and its size then (a hint for the buffer).
// Opening never waits, whatever sits at the name.
struct OpenedFile {
  platform::FileHandle handle;
  std::uintmax_t size = 0;
  platform::FileKind kind = platform::FileKind::missing;
  std::error_code error;  // why it is unreadable

  [[nodiscard]] bool is_regular() const noexcept { return kind == platform::FileKind::regular; }
};

[[nodiscard]] OpenedFile open_local_file(const std::filesystem::path& file);

// The whole text into `text` (its memory reused, whatever it held), with room
// for `padding` bytes after it; false when the file is not a regular one or a
// read fails (`opened.error` then says why).
[[nodiscard]] bool read_opened_file(OpenedFile& opened, std::string& text,
                                    std::size_t padding = 0);

// The JSON reader stops at a raw NUL and would take what precedes it for the
// whole file; no valid JSON text holds one.
[[nodiscard]] bool holds_nul(std::string_view text);
// A JSON parser would skip a byte-order mark silently; the service's files
// never start with one.
[[nodiscard]] bool starts_with_bom(std::string_view text);

// A local file's text as JSON: nullopt when it is not valid UTF-8 or JSON,
// holds a raw NUL, nests too deep, or starts with a byte-order mark.
[[nodiscard]] std::optional<nlohmann::json> parse_local_json(const std::string& text);

// A local JSON file read whole: nullopt when it is missing or cannot be read
// or parsed (as parse_local_json).
[[nodiscard]] std::optional<nlohmann::json> read_local_json(const std::filesystem::path& file);

// Pretty JSON as the service writes its local files: two-space indent, ASCII
// only (lower-case \u escapes, surrogate pairs), the platform's line ending,
// no line break after the last brace. A json value has its keys sorted by
// code point; an ordered_json value keeps its member order. Throws
// nlohmann::json::type_error on a text that is not valid UTF-8.
[[nodiscard]] std::string local_file_text(const nlohmann::json& document);
[[nodiscard]] std::string local_file_text(const nlohmann::ordered_json& document);
// The same with a given line ending in place of the platform's.
[[nodiscard]] std::string local_file_text(const nlohmann::json& document, std::string_view line_end);
// Every "\n" of `text` as `line_end`.
[[nodiscard]] std::string with_line_ends(std::string text, std::string_view line_end);

// True when `file` is a regular file holding exactly `text`.
[[nodiscard]] bool file_holds(const std::filesystem::path& file, std::string_view text);

struct ReplaceOptions {
  // Held around the rename alone, for readers that must not have the file
  // open while it is renamed over (see platform::rename_replaces_open_files).
  std::mutex* rename_guard = nullptr;
};

// Replaces `file` with `text`, atomically and durably: written to a new
// temporary file beside it (a name of its own, "<name>.tmp-<pid>-<random>",
// created exclusively, never through a link), flushed to stable storage,
// renamed onto `file`, and the folder flushed. A reader sees the old text or
// the new one, never a part; once this returns the new text survives a power
// cut. Makes the folder when missing. Files are the owner's alone (0600).
// Throws std::filesystem::filesystem_error; when the failure comes before the
// rename, `file` keeps its previous content and the temporary file is gone.
void replace_file(const std::filesystem::path& file, std::string_view text,
                  const ReplaceOptions& options = {});

// Whether `name` is one of replace_file's temporary names.
[[nodiscard]] bool is_temporary_name(std::string_view name);

// Renames `file` to "<name>.<tag>" beside it ("<name>.<tag>-2" and so on when
// taken: nothing is ever renamed over) and gives the new path. Throws
// std::filesystem::filesystem_error.
std::filesystem::path move_aside(const std::filesystem::path& file, std::string_view tag);

// Locks the folder for this process ("mirevo.lock" in it) for as long as the
// handle lives, then removes the temporary files an ended copy left behind.
// A closed handle when another process holds it (`error`
// std::errc::resource_unavailable_try_again) or the lock file cannot be made.
[[nodiscard]] platform::FileHandle lock_folder(const std::filesystem::path& folder,
                                               std::error_code& error);

}  // namespace mirevo::files
