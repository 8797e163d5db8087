#include "files/local_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "config/data_files.h"
#include "json/guard.h"

namespace mirevo::files {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view TEMP_MARK = ".tmp-";

[[noreturn]] void fail(const char* what, const fs::path& file, std::error_code error) {
  if (!error) error = std::make_error_code(std::errc::io_error);
  throw fs::filesystem_error(what, file, error);
}

// Twelve hex digits. Only against two names meeting by chance: the file is
// created exclusively, so a name somebody guessed is refused, not followed.
std::string random_hex() {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::random_device source;
  std::uint64_t bits = (std::uint64_t{source()} << 32) ^ source();
  std::string out;
  for (int i = 0; i < 12; ++i, bits >>= 4) out += DIGITS[bits & 15];
  return out;
}

// "<name>.tmp-<pid>-<random>" beside `file`, created here and now.
platform::FileHandle create_temporary(const fs::path& file, fs::path& temp) {
  std::error_code error;
  for (int attempt = 0; attempt < 8; ++attempt) {
    error.clear();
    std::string name = file.filename().string();
    name.append(TEMP_MARK).append(std::to_string(platform::process_id()));
    name.append("-").append(random_hex());
    temp = file.parent_path() / name;
    platform::FileHandle handle = platform::create_new_file(temp, error);
    if (handle.is_open() && error) {
      handle = {};
      std::error_code ignored;
      fs::remove(temp, ignored);
    }
    if (handle.is_open()) return handle;
    if (error != std::errc::file_exists) break;  // anything but a taken name is final
  }
  fail("could not create the temporary file", temp, error);
}

}  // namespace

OpenedFile open_local_file(const fs::path& file) {
  platform::FileForReading opened = platform::open_for_reading(file);
  return OpenedFile{std::move(opened.handle), opened.size, opened.kind, opened.error};
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool starts_with_bom(std::string_view text) { return text.starts_with(BOM); }

bool read_opened_file(OpenedFile& opened, std::string& text, std::size_t padding) {
  if (!opened.is_regular()) return false;
  const auto failed = [&] {
    opened.kind = platform::FileKind::unreadable;
    text.clear();
    return false;
  };
  // Room for a parser's padding, so the text can be parsed in place.
  text.reserve(opened.size + padding);
  text.resize(opened.size);
  std::size_t filled = 0;
  while (filled < text.size()) {
    const std::size_t got =
        platform::read_some(opened.handle, text.data() + filled, text.size() - filled, opened.error);
    if (opened.error) return failed();
    if (got == 0) break;
    filled += got;
  }
  text.resize(filled);
  // A file that grew after its size was taken: the rest as well.
  if (filled < opened.size) return true;  // shrank: read to its end already
  char more[16 * 1024];
  while (true) {
    const std::size_t got = platform::read_some(opened.handle, more, sizeof more, opened.error);
    if (opened.error) return failed();
    if (got == 0) return true;
    text.append(more, got);
  }
}

std::optional<Json> parse_local_json(const std::string& text) {
  if (holds_nul(text) || starts_with_bom(text)) return std::nullopt;
  // Too deep a document counts as malformed: copying, comparing and writing
  // it again would recurse once per level.
  Json parsed = parse_guarded_json(text);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<Json> read_local_json(const fs::path& file) {
  OpenedFile opened = open_local_file(file);
  std::string text;
  if (!read_opened_file(opened, text)) return std::nullopt;
  return parse_local_json(text);
}

std::string with_line_ends(std::string text, std::string_view line_end) {
  if (line_end == "\n") return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') {
      out += line_end;
    } else {
      out += c;
    }
  }
  return out;
}

std::string local_file_text(const Json& document, std::string_view line_end) {
  return with_line_ends(document.dump(2, ' ', /*ensure_ascii=*/true), line_end);
}

std::string local_file_text(const Json& document) {
  return local_file_text(document, platform::line_end());
}

std::string local_file_text(const nlohmann::ordered_json& document) {
  return with_line_ends(document.dump(2, ' ', /*ensure_ascii=*/true), platform::line_end());
}

bool file_holds(const fs::path& file, std::string_view text) {
  OpenedFile opened = open_local_file(file);
  if (!opened.is_regular() || opened.size != text.size()) return false;
  // In slices, so the check needs no second copy of a large file.
  std::vector<char> slice(std::min<std::size_t>(text.size() + 1, 1 << 20));
  std::size_t done = 0;
  while (true) {
    const std::size_t got = platform::read_some(opened.handle, slice.data(), slice.size(), opened.error);
    if (opened.error) return false;
    if (got == 0) return done == text.size();
    if (got > text.size() - done || std::memcmp(slice.data(), text.data() + done, got) != 0) {
      return false;
    }
    done += got;
  }
}

// Every step that can fail before the rename leaves the old file alone; the
// temporary file goes with the failure.
void replace_file(const fs::path& file, std::string_view text, const ReplaceOptions& options) {
  const fs::path folder = file.parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  fs::path temp;
  std::error_code error;
  {
    platform::FileHandle out = create_temporary(file, temp);
    platform::write_all(out, text, error);
    if (!error) platform::sync_file(out, error);
  }  // closed before the rename: Windows renames no open file
  if (!error) {
    std::unique_lock<std::mutex> hold;
    if (options.rename_guard) hold = std::unique_lock{*options.rename_guard};
    platform::rename_replacing(temp, file, error);
  }
  if (error) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    fail("could not replace the file", file, error);
  }
  platform::sync_folder(folder, error);
  if (error) fail("could not flush the folder after replacing the file", file, error);
}

bool is_temporary_name(std::string_view name) {
  return name.find(TEMP_MARK) != std::string_view::npos;
}

fs::path move_aside(const fs::path& file, std::string_view tag) {
  std::error_code error;
  for (int n = 1; n < 100; ++n) {
    std::string name = file.filename().string();
    name.append(".").append(tag);
    if (n > 1) name.append("-").append(std::to_string(n));
    const fs::path aside = file.parent_path() / name;
    if (fs::symlink_status(aside, error).type() != fs::file_type::not_found) continue;
    error.clear();
    platform::rename_replacing(file, aside, error);
    if (error) break;
    return aside;
  }
  fail("could not move the file aside", file, error);
}

platform::FileHandle lock_folder(const fs::path& folder, std::error_code& error) {
  platform::FileHandle held = platform::lock_file(folder / config::LOCK_FILE, error);
  if (!held.is_open()) return held;
  // No other copy writes here now: a temporary file is what an ended one
  // left half made.
  std::error_code ignored;
  for (fs::directory_iterator it{folder, ignored}, end; !ignored && it != end; it.increment(ignored)) {
    if (is_temporary_name(it->path().filename().string())) fs::remove(it->path(), ignored);
  }
  return held;
}

}  // namespace mirevo::files
