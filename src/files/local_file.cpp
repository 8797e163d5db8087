#include "files/local_file.h"

#include <system_error>

#include "json/guard.h"
#include "platform/platform.h"

namespace mirevo::files {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

std::string with_platform_line_ends(std::string text) {
  const std::string_view line_end = platform::line_end();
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

std::optional<std::string> read_local_text(const fs::path& file) {
  std::optional<OpenedFile> opened = open_local_file(file);
  std::string text;
  if (!opened || !read_opened_file(*opened, text) || holds_nul(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<OpenedFile> open_local_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  OpenedFile opened{std::ifstream{file, std::ios::binary}, 0};
  if (!opened.in) return std::nullopt;
  opened.size = fs::file_size(file, ec);
  if (ec) opened.size = 0;
  return opened;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool read_opened_file(OpenedFile& opened, std::string& text, std::size_t padding) {
  try {
    // Room for a parser's padding, so the text can be parsed in place.
    text.reserve(opened.size + padding);
    text.resize(opened.size);
    opened.in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(opened.in.gcount()));
    // A file that grew after its size was taken: the rest as well.
    char buffer[64 * 1024];
    while (opened.in && (opened.in.read(buffer, sizeof buffer) || opened.in.gcount() > 0)) {
      text.append(buffer, static_cast<std::size_t>(opened.in.gcount()));
    }
    if (opened.in.bad()) return false;
    return !std::string_view{text}.starts_with(BOM);
  } catch (const std::ios_base::failure&) {
    return false;  // libstdc++ throws on a read error, such as a folder
  }
}

std::optional<Json> read_local_json(const fs::path& file) {
  const std::optional<std::string> text = read_local_text(file);
  if (!text) return std::nullopt;
  // Too deep a document counts as malformed: copying, comparing and writing
  // it again would recurse once per level.
  Json parsed = parse_guarded_json(*text);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string local_file_text(const Json& document) {
  return with_platform_line_ends(document.dump(2, ' ', /*ensure_ascii=*/true));
}

std::string local_file_text(const nlohmann::ordered_json& document) {
  return with_platform_line_ends(document.dump(2, ' ', /*ensure_ascii=*/true));
}

void write_whole_file(const fs::path& file, const std::string& text) {
  std::ofstream out{file, std::ios::binary | std::ios::trunc};
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.close();
  if (!out) {
    throw fs::filesystem_error("could not write the file", file,
                               std::make_error_code(std::errc::io_error));
  }
}

// The rename replaces the old file in one step (on Windows a replace-existing
// move).
void replace_file(const fs::path& file, const fs::path& temp, const std::string& text) {
  fs::create_directories(file.parent_path());
  write_whole_file(temp, text);
  fs::rename(temp, file);
}

}  // namespace mirevo::files
