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
  path_ = fs::temp_directory_path() /
          (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream out{file, std::ios::binary | std::ios::trunc};
  out << content;
  if (!out) throw std::runtime_error("could not write " + file.string());
}

std::string read_file(const fs::path& file) {
  std::ifstream in{file, std::ios::binary};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunningService::RunningService(ServiceOptions options) : root_("mirevo-service") {
  const fs::path program = root_.path() / "program";
  const fs::path frontend = program / "frontend" / "dist-commercial";
  fs::create_directories(frontend);
  if (options.with_index) {
    write_file(frontend / "index-commercial.html", "<!doctype html><title>Mirevo test page</title>");
  }
  write_file(frontend / "favicon.svg", "<svg/>");
  if (options.with_assets) write_file(frontend / "assets" / "app.js", "export const ok = 1;\n");
  fs::create_directories(root_.path() / "cwd");

  ::setenv("LOCALAPPDATA", (root_.path() / "local").c_str(), 1);
  if (options.database_url) {
    ::setenv("DATABASE_URL", options.database_url->c_str(), 1);
  } else {
    ::unsetenv("DATABASE_URL");
  }

  config::RunLayout layout;
  layout.packaged = true;
  layout.resource_dir = program;
  layout.first_env_path = program / ".env";
  layout.frontend_dir = frontend;
  layout.second_env_search_start = root_.path() / "cwd";
  service_ = std::make_unique<Service>(layout);

  server_ = std::make_unique<http::Server>(
      service_->app(),
      http::ServerOptions{.address = "127.0.0.1",
                          .port = 0,
                          .worker_threads = options.worker_threads,
                          .max_connections = options.max_connections});
  server_->start();
}

RunningService::~RunningService() {
  server_.reset();
  service_.reset();
}

fs::path RunningService::frontend_dir() const {
  return root_.path() / "program" / "frontend" / "dist-commercial";
}

fs::path RunningService::data_dir() const { return root_.path() / "local" / "Mirevo"; }

}  // namespace mirevo::test
