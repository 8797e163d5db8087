// A PostgreSQL cluster of one test's own: made with initdb in a temporary
// folder, listening on 127.0.0.1 at a free port, with trust authentication
// (it takes no password, so none can leak), stopped and removed at the end.
// Unlike the shared test server it may be stopped and started again mid-test.
// When the process runs as root, the server's programs run as `postgres`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mirevo::test {

class PrivatePostgres {
 public:
  // Makes and starts the cluster; throws std::runtime_error (with the
  // programs' output) when that fails. Does nothing when initdb is missing.
  PrivatePostgres();
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  // False when no initdb and pg_ctl were found: the caller skips.
  [[nodiscard]] bool available() const noexcept { return !bindir_.empty(); }
  // postgresql://mirevo@127.0.0.1:{port}/postgres
  [[nodiscard]] std::string url() const;

  enum class StopMode { fast, immediate };  // a clean shutdown, or a crash
  // Both wait until done and throw std::runtime_error on failure. start()
  // takes the port of the first start again.
  void stop(StopMode mode);
  void start();

 private:
  // Runs a server program (as `postgres` when root) and gives its status;
  // its output goes to the set-up log.
  int run(const std::string& program, const std::vector<std::string>& args) const;
  [[noreturn]] void fail(const std::string& what) const;
  void make_cluster();
  void write_config() const;

  std::filesystem::path bindir_;
  std::filesystem::path runuser_;  // set when root: the server's programs run through it
  std::filesystem::path work_;
  std::uint16_t port_ = 0;
  bool running_ = false;
};

}  // namespace mirevo::test
