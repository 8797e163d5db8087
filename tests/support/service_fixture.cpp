/*
 * Lays out a program folder under a temporary root, then builds a Service on it and an
 * http::Server on that service's app. start() does the building for both the constructor and
 * restart(), passing configuration partly through the process environment, which all fixtures in
 * the process share. The server is always torn down before the service it uses, and the folders go
 * last.
 */
#include "support/service_fixture.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace mirevo::test {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The process id keeps test programs running side by side apart, and the counter keeps folders
  // within one process apart, as in "prefix-4242-0" and "prefix-4242-1".
  path_ = fs::temp_directory_path() /
          (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids are reused, so a folder left by an earlier run could have this name.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream out{file, std::ios::binary | std::ios::trunc};
  out << content;
  if (!out) throw std::runtime_error("could not write " + file.string());
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& file) {
  std::ifstream in{file, std::ios::binary};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunningService::RunningService(ServiceOptions options)
    : root_("mirevo-service"), options_(std::move(options)) {
  const fs::path program = root_.path() / "program";
  const fs::path frontend = program / "frontend" / "dist-commercial";
  fs::create_directories(frontend);
  if (options_.with_index) {
    write_file(frontend / "index-commercial.html", "<!doctype html><title>Mirevo test page</title>");
  }
  write_file(frontend / "favicon.svg", "<svg/>");
  if (options_.with_assets) write_file(frontend / "assets" / "app.js", "export const ok = 1;\n");
  fs::create_directories(root_.path() / "cwd");

  layout_.packaged = true;
  layout_.resource_dir = program;
  layout_.first_env_path = program / ".env";
  layout_.frontend_dir = frontend;
  layout_.second_env_search_start = root_.path() / "cwd";
  start(options_.settings);
}

// The data folder and the database are read from the environment at
// start-up, before any .env file could name them: the program's interface.
void RunningService::start(std::optional<config::Settings> settings) {
  ::setenv("LOCALAPPDATA", (root_.path() / "local").c_str(), 1);
  if (options_.database_url) {
    ::setenv("DATABASE_URL", options_.database_url->c_str(), 1);
  } else {
    ::unsetenv("DATABASE_URL");
  }
  service_ = std::make_unique<Service>(layout_, std::move(settings), options_.poll, options_.recording);
  server_ = std::make_unique<http::Server>(
      service_->app(), http::ServerOptions{.address = "127.0.0.1",
                                           .port = 0,
                                           .worker_threads = options_.worker_threads,
                                           .max_connections = options_.max_connections,
                                           .refusals = options_.refusals});
  server_->start();
}

void RunningService::restart(std::optional<config::Settings> settings) {
  // The old pair must be gone before start() builds the new one on the same folders. root_ and
  // options_ stay, so files and database URL carry over.
  server_.reset();
  service_.reset();
  start(std::move(settings));
}

RunningService::~RunningService() {
  // Both end here, before root_ is destroyed and deletes the folders they were given.
  server_.reset();
  service_.reset();
}

fs::path RunningService::frontend_dir() const {
  return root_.path() / "program" / "frontend" / "dist-commercial";
}

// Lies under the LOCALAPPDATA value that start() sets.
fs::path RunningService::data_dir() const { return root_.path() / "local" / "Mirevo"; }

}  // namespace mirevo::test
