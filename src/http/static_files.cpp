#include "http/static_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <system_error>
#include <utility>

#include "http/replies.h"
#include "text/form.h"

namespace mirevo::http {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> CONTENT_TYPES{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wav", "audio/wav"},
    {".mp3", "audio/mpeg"},
    {".wasm", "application/wasm"},
}};

bool has_dot_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return c != candidate.end();
}

}  // namespace

std::string_view content_type_for(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : CONTENT_TYPES) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

std::optional<fs::path> resolve_asset(const fs::path& root, std::string_view relative) {
  const std::string decoded = text::percent_decode_path(relative);
  // A colon would let a Windows drive name ("C:x") replace the root on join.
  if (decoded.empty() || decoded.front() == '/' ||
      decoded.find_first_of(std::string_view{"\\\0:", 3}) != std::string::npos ||
      has_dot_dot_segment(decoded)) {
    return std::nullopt;
  }
  std::error_code ec;
  // The canonical form resolves symbolic links, so a link that points out of
  // the folder fails the containment test below.
  const fs::path resolved = fs::canonical(root / fs::path{decoded}, ec);
  if (ec || !is_inside(root, resolved) || !fs::is_regular_file(resolved, ec)) {
    return std::nullopt;
  }
  return resolved;
}

Route assets_route(const fs::path& assets_dir) {
  std::error_code ec;
  fs::path root = fs::canonical(assets_dir, ec);
  if (ec) root = assets_dir;
  Route route;
  route.methods = {"*"};
  route.path = "/assets/{file_path:path}";
  route.runs = Runs::io_thread;
  route.documented = false;
  route.handler = [root](const Request& request) {
    if (request.method != "GET" && request.method != "HEAD") {
      Response refused = error_reply(405, "Method Not Allowed");
      refused.set_header("Allow", "GET, HEAD");
      return refused;
    }
    const auto maybe_file = resolve_asset(root, request.path_tail);
    if (!maybe_file) return error_reply(404, "Not Found");
    Response r = file_reply(*maybe_file, content_type_for(*maybe_file));
    r.set_header("Cache-Control", "no-cache");
    return r;
  };
  return route;
}

}  // namespace mirevo::http
