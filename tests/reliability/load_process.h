// The service under load as a process of its own: started from the built
// program with a throwaway data folder and Square pointed at a fake, so its
// resident memory can be read from /proc and nothing of the driver is in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirevo::test::load {

struct ServiceLaunch {
  std::filesystem::path program;
  std::filesystem::path root;  // data folder, database and log go below it
  std::string square_base_url;
  // Soft and hard RLIMIT_NOFILE for the program; nullopt keeps the driver's.
  std::optional<unsigned long> open_files;
};

class ServiceProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ServiceProcess(const ServiceLaunch& launch);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] std::filesystem::path state_file() const;
  // The program's own output, for a failure message.
  [[nodiscard]] std::string log_tail() const;
  // Still running (not exited, not a zombie).
  [[nodiscard]] bool running();
  // How it ended, as waitpid gave it, once running() has seen it end.
  [[nodiscard]] std::optional<int> ended_with() const noexcept { return ended_with_; }
  // SIGTERM, then SIGKILL after 5 s; the exit status as waitpid gave it.
  std::optional<int> stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> ended_with_;
  std::filesystem::path data_root_;
  std::filesystem::path log_;
};

// True once the program `pid` answers GET /health on `port` with 200; false
// when it ended first or `limit` passed. Leaves an ended child unreaped, for
// its owner to collect.
[[nodiscard]] bool wait_until_serving(pid_t pid, std::uint16_t port, std::chrono::seconds limit);

// VmRSS of a process in kB, or nullopt when it cannot be read.
[[nodiscard]] std::optional<long> resident_kb(pid_t pid);

// Descriptors of a process that are sockets: its connections, its listening
// socket and a few of its own.
[[nodiscard]] std::size_t open_sockets(pid_t pid);

// With MIREVO_FIGURES_FILE set, appends "name value" to that file (for the
// benchmarks that run a driver); otherwise nothing.
void figure(const std::string& name, double value);

}  // namespace mirevo::test::load
