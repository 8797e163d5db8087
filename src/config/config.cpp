/*
 * Works out where the program runs from, which .env files feed its environment and which database
 * it uses. detect_layout yields the paths that the two env loaders then follow. A value from a
 * file fills only a variable that is still unset, so the starting environment wins over the first
 * file and the first file over the second. DATABASE_URL is read right after the first file, so
 * load_second_env has to come later if its file is not to decide it. An empty URL leads to an
 * SQLite file in the data folder.
 */
#include "config/config.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include "config/data_files.h"
#include "config/dotenv.h"
#include "platform/platform.h"
#include "text/utf8.h"

namespace mirevo::config {
namespace {

std::string trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(SPACE);
  // A text of blanks alone ends here, since substr would throw for a start of npos.
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(SPACE) - first + 1));
}

// The platform knows the home folder (HOME or the password database;
// USERPROFILE or the profile folder on Windows).
fs::path home_dir() {
  fs::path home = platform::home_dir();
  if (home.empty()) {
    throw ConfigError("The home folder cannot be found, so the data folder cannot be created.");
  }
  return home;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;  // a folder that does not exist matches nothing
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) { return platform::get_env(name); }

void set_env_if_absent(const std::string& name, const std::string& value) {
  if (!platform::set_env_if_absent(name, value)) {
    throw ConfigError("The variable " + name + " cannot be put into the environment.");
  }
}

void load_env_file(const fs::path& path) {
  std::error_code ec;
  // A missing file is no error; only one that exists and cannot be read or decoded throws.
  if (!fs::is_regular_file(path, ec)) return;
  const std::string shown = platform::path_to_utf8(path);
  std::ifstream in(path, std::ios::binary);
  // Read in binary so that the bytes reach the UTF-8 check unchanged.
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.is_open() || in.bad()) throw ConfigError("The settings file " + shown + " cannot be read.");
  if (!is_valid_utf8(text)) {
    throw ConfigError("The settings file " + shown + " is not valid UTF-8 text.");
  }
  const std::vector<dotenv::Entry> entries = dotenv::parse(text, get_env);
  // The file's last definition of a name is its value.
  std::unordered_set<std::string> seen;
  // Read from the end because set_env_if_absent keeps the first value it is given: for A=1, B=2,
  // A=3 it sets A to 3, then B to 2, and passes over A=1.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (seen.insert(it->name).second) set_env_if_absent(it->name, it->value);
  }
}

std::optional<fs::path> find_env_file_upwards(const fs::path& start) {
  std::error_code ec;
  fs::path dir = fs::absolute(start, ec).lexically_normal();
  if (ec) return std::nullopt;
  // "/srv/app/" becomes "/srv/app"; otherwise the first step up would only drop the separator and
  // search the same folder twice. A bare root has no relative part and stays.
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // trailing separator
  while (true) {
    fs::path candidate = dir / ".env";
    if (fs::is_regular_file(candidate, ec)) return candidate;
    fs::path parent = dir.parent_path();
    // The parent of a root is the root itself, which ends the climb.
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

fs::path data_dir() {
  const std::optional<std::string> local = platform::local_app_data();
  // The home folder is looked up only when there is no local application data folder, so a missing
  // home matters only then.
  const fs::path dir =
      local && !local->empty() ? platform::path_from_utf8(*local) / "Mirevo" : home_dir() / ".mirevo";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Makes an existing path that is not a folder fail with a clear reason.
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  // The owner's alone, whatever the umask (a folder made by an older copy as well).
  std::error_code ignored;
  // A failure here goes into a separate code, so it does not count as a failure to create the
  // folder.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ignored);
  if (ec) {
    throw ConfigError("The data folder " + platform::path_to_utf8(dir) + " cannot be created (" + ec.message() + ").");
  }
  return dir;
}

std::string sqlite_url_for_file(std::string_view full_path) {
  std::string url = "sqlite:///";
  url.reserve(url.size() + full_path.size());
  for (const char c : full_path) url += c == '\\' ? '/' : c;
  return url;
}

std::string local_database_url() {
  const fs::path file = data_dir() / DATABASE_FILE;
  std::error_code ec;
  const fs::path full = fs::absolute(file, ec);
  return sqlite_url_for_file(platform::path_to_utf8(ec ? file : full));
}

RunLayout detect_layout(const fs::path& executable_path, const fs::path& working_dir,
                        const fs::path& build_dir, const fs::path& source_dir) {
  std::error_code ec;
  const fs::path exe = fs::absolute(executable_path, ec);
  const fs::path exe_dir = (ec ? executable_path : exe).parent_path();
  // An executable in the build folder takes its paths from the source tree; any other takes them
  // from its own folder and starts the second search in the working folder.
  if (same_folder(exe_dir, build_dir)) {
    const fs::path backend = source_dir / "src";
    return RunLayout{false, backend, backend / ".env", source_dir / "frontend" / "dist-commercial",
                     backend / "app"};
  }
  return RunLayout{true, exe_dir, exe_dir / ".env", exe_dir / "frontend" / "dist-commercial", working_dir};
}

RunLayout detect_layout(const fs::path& executable_path, const fs::path& working_dir) {
  return detect_layout(executable_path, working_dir, platform::path_from_utf8(MIREVO_BUILD_DIR),
                       platform::path_from_utf8(MIREVO_SOURCE_DIR));
}

fs::path current_executable_path() {
  if (std::optional<fs::path> path = platform::executable_path()) return std::move(*path);
  throw ConfigError("The program cannot find its own location.");
}

std::string load_first_env_and_database_url(const RunLayout& layout) {
  load_env_file(layout.first_env_path);
  // An unset variable and one of blanks both give "", which choose_database_url treats as not
  // configured.
  return trim(get_env("DATABASE_URL").value_or(std::string()));
}

void load_second_env(const RunLayout& layout) {
  // In the source tree the climb starts at "app" and can reach the first file again; loading it
  // twice changes nothing, as its names are already set.
  if (const std::optional<fs::path> found = find_env_file_upwards(layout.second_env_search_start)) {
    load_env_file(*found);
  }
}

std::string choose_database_url(const std::string& configured) {
  return configured.empty() ? local_database_url() : configured;
}

}  // namespace mirevo::config
