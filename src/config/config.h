// Settings from the process environment and the two `.env` files, the data
// folder, the default database URL and where a run finds its files.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirevo::config {

namespace fs = std::filesystem;

// A configuration failure that stops start-up. The message names the file or
// folder and the reason, never a setting's value.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A variable of the process environment, as UTF-8; nullopt when absent. A
// variable set to empty text is present. Every setting is read through this.
[[nodiscard]] std::optional<std::string> get_env(const std::string& name);

// Puts the variable into the process environment unless one of that name is
// present (even empty). Throws ConfigError when the system refuses it.
void set_env_if_absent(const std::string& name, const std::string& value);

// Loads a `.env` file into the environment without replacing anything that is
// present. A missing file (or anything that is not a file) does nothing.
// Throws ConfigError when the file cannot be read or is not valid UTF-8; then
// nothing of it is loaded.
void load_env_file(const fs::path& path);

// The first `.env` file in `start` or one of its parents, nearest first.
[[nodiscard]] std::optional<fs::path> find_env_file_upwards(const fs::path& start);

// LOCALAPPDATA/Mirevo when LOCALAPPDATA is set and not empty, else
// <home>/.mirevo. Created with its parents; throws ConfigError when it cannot be.
[[nodiscard]] fs::path data_dir();

// "sqlite:///" + the path with every backslash turned into '/'.
[[nodiscard]] std::string sqlite_url_for_file(std::string_view full_path);

// The URL of kds.db in the data folder, which exists afterwards.
[[nodiscard]] std::string local_database_url();

// Where this run takes its files from.
struct RunLayout {
  bool packaged = true;
  fs::path resource_dir;
  fs::path first_env_path;
  fs::path frontend_dir;
  fs::path second_env_search_start;
};

// A program started from the build folder it was built in is a development
// run and uses its source checkout; any other start is the packaged program.
[[nodiscard]] RunLayout detect_layout(const fs::path& executable_path, const fs::path& working_dir);
[[nodiscard]] RunLayout detect_layout(const fs::path& executable_path, const fs::path& working_dir,
                                      const fs::path& build_dir, const fs::path& source_dir);

// Throws ConfigError when the system cannot tell.
[[nodiscard]] fs::path current_executable_path();

// Start-up, in this order. Loads the first `.env` file, then reads
// DATABASE_URL once, trimmed; "" when absent.
[[nodiscard]] std::string load_first_env_and_database_url(const RunLayout& layout);
// Finds and loads the second `.env` file; it never replaces anything.
void load_second_env(const RunLayout& layout);
// The configured URL, or the local SQLite file when it is empty.
[[nodiscard]] std::string choose_database_url(const std::string& configured);

}  // namespace mirevo::config
