/*
 * Serves the files of one folder under /assets/ and lets browsers revalidate their copies instead
 * of fetching them again. A request's path tail is decoded and resolved to a regular file inside
 * the folder, or answered with 404. The file's size and write time then give an ETag and a date,
 * which are compared with the request's conditional headers to choose between a 304 and the file
 * itself. No state is kept between requests beyond the folder path held by the route's handler, so
 * each request looks at the disk afresh.
 */
#include "http/static_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "http/replies.h"
#include "text/form.h"

namespace mirevo::http {
namespace fs = std::filesystem;
namespace {

// Keys are lower case with their dot, as content_type_for compares them. Keep the count equal to
// the rows: a spare slot would hold an empty key, which matches a file without an extension and
// gives it an empty type.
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

// Looks at whole segments only: "a/../b" is caught, "a..b" is not.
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

// Compares component by component, not as text, so "/srv/assets-old/x" is not inside
// "/srv/assets". The root itself does not count as inside. Both paths must already be free of
// links and dots.
bool is_inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return c != candidate.end();
}

namespace chr = std::chrono;

constexpr std::array<std::string_view, 7> WEEKDAYS{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(chr::sys_seconds at) {
  // Floor, not truncation, so a time before 1970 falls on the right day: one second before the
  // epoch is 23:59:59 on 31 December 1969.
  const auto day = chr::floor<chr::days>(at);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss time{at - day};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                WEEKDAYS[chr::weekday{day}.c_encoding()].data(), unsigned{date.day()},
                MONTHS[unsigned{date.month()} - 1].data(), int{date.year()},
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The one form browsers send back in If-Modified-Since (the form above);
// nothing for any other text, which then validates nothing.
std::optional<chr::sys_seconds> read_http_date(std::string_view text) {
  // The length is tested first because substr throws when it starts past the end. The weekday's
  // name is not checked.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  unsigned day = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  char month_name[4] = {};
  // sscanf needs a terminated string, which a view does not promise. The 5 skips the weekday,
  // comma and space.
  const std::string copy{text};
  if (std::sscanf(copy.c_str() + 5, "%2u %3s %4d %2d:%2d:%2d", &day, month_name, &year, &hour,
                  &minute, &second) != 6) {
    return std::nullopt;
  }
  for (std::size_t m = 0; m < MONTHS.size(); ++m) {
    if (MONTHS[m] != month_name) continue;
    const chr::year_month_day date{chr::year{year}, chr::month{static_cast<unsigned>(m + 1)},
                                   chr::day{day}};
    // The calendar check refuses days such as 31 February. A leap second is let in and the sum
    // carries it over: 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return chr::sys_days{date} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second};
  }
  return std::nullopt;
}

// Whether an If-None-Match list names the tag ("*" names every tag; weak
// tags compare by their opaque part, as the weak comparison asks).
bool tag_listed(std::string_view list, std::string_view tag) {
  // Splitting at each comma is enough, since the tags made by file_validators hold only hex
  // digits, a dash and quotes.
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

// An empty etag means the file could not be examined; callers test for that. The date is floored
// to whole seconds because HTTP dates carry no fraction: a file written at 10.5 s would otherwise
// look newer than the 10 s its client sends back, and never give a 304. The tag keeps the finer
// time, so two writes within one second can still differ.
Validators file_validators(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return {};
  const auto written = fs::last_write_time(file, ec);
  if (ec) return {};
  const auto modified = chr::floor<chr::seconds>(chr::file_clock::to_sys(written));
  const auto stamp = chr::duration_cast<chr::nanoseconds>(written.time_since_epoch()).count();
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(stamp));
  return {tag, http_date(modified), modified};
}

bool not_modified(const Request& request, const Validators& validators) {
  if (validators.etag.empty()) return false;
  // A client that sends both is judged by its tags alone.
  if (const std::string* tags = request.header("If-None-Match")) {
    return tag_listed(*tags, validators.etag);
  }
  if (const std::string* since = request.header("If-Modified-Since")) {
    const auto at = read_http_date(*since);
    // An unreadable date counts as no match, so the file is sent in full.
    return at && validators.modified <= *at;
  }
  return false;
}

// Only the last extension counts: "app.js.map" is looked up as ".map". The unsigned char matters,
// as tolower is undefined for negative values.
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
  // The checks run on the decoded text, so escapes cannot hide a separator or dots from them. A
  // leading slash is refused because joining an absolute path would drop the root. The explicit
  // length 3 keeps the NUL in the searched set; without it the literal would end there and the
  // colon would be missed.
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
  // A missing file already fails in canonical. Folders are refused here too.
  if (ec || !is_inside(root, resolved) || !fs::is_regular_file(resolved, ec)) {
    return std::nullopt;
  }
  return resolved;
}

Route assets_route(const fs::path& assets_dir) {
  std::error_code ec;
  fs::path root = fs::canonical(assets_dir, ec);
  if (ec) root = assets_dir;
  Route route{IO_THREAD};
  route.methods = {"*"};
  route.path = "/assets/{file_path:path}";
  route.documented = false;
  route.handler = [root](const Request& request) {
    if (request.method != "GET" && request.method != "HEAD") {
      Response refused = error_reply(405, "Method Not Allowed");
      refused.set_header("Allow", "GET, HEAD");
      return refused;
    }
    const auto maybe_file = resolve_asset(root, request.path_tail);
    if (!maybe_file) return error_reply(404, "Not Found");
    // Kept but asked again at every use ("no-cache"): a replaced front end
    // is served at once, while an unchanged file costs only a 304.
    const Validators validators = file_validators(*maybe_file);
    Response r;
    if (not_modified(request, validators)) {
      r.status = 304;
    } else {
      // The validators were read before the file is opened for the reply. If it is replaced in
      // between, new content goes out under the old tag and the next request corrects that; the
      // other order could pin old content to the new tag.
      r = file_reply(*maybe_file, content_type_for(*maybe_file));
    }
    r.set_header("Cache-Control", "no-cache");
    if (!validators.etag.empty()) {
      r.set_header("ETag", validators.etag);
      r.set_header("Last-Modified", validators.last_modified);
    }
    return r;
  };
  return route;
}

}  // namespace mirevo::http
