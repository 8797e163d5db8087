// A whole service in the test process: its own program folder, front end,
// data folder and working directory under a temporary root, served on a port
// the system picks. Later suites reuse it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/service.h"
#include "config/settings.h"
#include "http/server.h"
#include "support/http_client.h"

namespace mirevo::test {

struct ServiceOptions {
  bool with_index = true;
  bool with_assets = true;
  // nullopt: DATABASE_URL unset, so the local SQLite file is used.
  std::optional<std::string> database_url;
  std::size_t worker_threads = 8;
  // The service's settings (support/test_settings.h); none of them by
  // default. nullopt: read from the environment, as the program does.
  std::optional<config::Settings> settings = config::Settings{};
  std::size_t max_connections = http::MAX_CONNECTIONS;
  // Where the server counts refused requests; empty: its own.
  std::shared_ptr<log::RefusalTally> refusals;
  // How the kitchen's shared poll of Square is timed.
  SharedPollOptions poll{};
  // How the kitchen's event record retries.
  RecorderOptions recording{};
};

class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& file, const std::string& content);
[[nodiscard]] std::string read_file(const std::filesystem::path& file);

class RunningService {
 public:
  explicit RunningService(ServiceOptions options = {});
  ~RunningService();

  // Stops the service and starts it again on the same folders and database
  // with these settings, as a restart with another configuration would.
  void restart(std::optional<config::Settings> settings);

  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  [[nodiscard]] Service& service() { return *service_; }
  [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }
  [[nodiscard]] std::filesystem::path frontend_dir() const;
  [[nodiscard]] std::filesystem::path data_dir() const;

  [[nodiscard]] HttpResult get(const std::string& target) const { return http_get(port(), target); }
  [[nodiscard]] HttpResult call(const HttpCall& c) const { return http_call(port(), c); }

 private:
  void start(std::optional<config::Settings> settings);

  TempDir root_;
  ServiceOptions options_;
  config::RunLayout layout_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace mirevo::test
