/*
 * Forks and execs the built program as a child with a rebuilt environment, then watches, measures
 * and ends it from the driver's side. The child's pid ties the parts together: the constructor
 * sets it, and whichever of running() and stop() collects the exit status resets it to -1. Waiting
 * for service peeks at the child without collecting it, so ownership of the exit status stays with
 * ServiceProcess. The memory and socket readings come from /proc and need a pid that has not been
 * collected yet.
 */
#include "reliability/load_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/http_client.h"
#include "support/service_fixture.h"

extern char** environ;

namespace mirevo::test::load {
namespace {

namespace fs = std::filesystem;

// The caller's environment without anything that could point the service at
// another database or Square account, plus the settings of this run.
std::vector<std::string> service_environment(const ServiceLaunch& launch) {
  // Entries ending in "=" match one exact name, so DATABASE_URL_X=1 would stay; "SQUARE_" has none
  // and drops each variable whose name begins with it.
  static constexpr std::string_view DROPPED[] = {"DATABASE_URL=", "LOCALAPPDATA=", "BROWSER=",
                                                 "SQUARE_"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry{*e};
    bool keep = true;
    for (const std::string_view prefix : DROPPED) keep = keep && !entry.starts_with(prefix);
    if (keep) env.emplace_back(entry);
  }
  env.push_back("LOCALAPPDATA=" + (launch.root / "local").string());
  env.push_back("DATABASE_URL=sqlite:///" + (launch.root / "kds.db").string());
  env.push_back("BROWSER=true");
  env.push_back("SQUARE_SANDBOX_BASE_URL=" + launch.square_base_url);
  env.push_back("SQUARE_ACCESS_TOKEN=load-test-token");
  env.push_back("SQUARE_LOCATION_ID=L1");
  return env;
}

}  // namespace

ServiceProcess::ServiceProcess(const ServiceLaunch& launch)
    : data_root_(launch.root / "local" / "Mirevo"), log_(launch.root / "service.log") {
  std::vector<std::string> env = service_environment(launch);
  // Holds bare pointers into the strings of env, so env must not change or go away before the
  // fork.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = launch.program.string();
  char* argv[] = {program.data(), nullptr};
  const std::string log = log_.string();
  const std::string cwd = launch.root.string();
  const std::optional<unsigned long> open_files = launch.open_files;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Only async-signal-safe calls here: the driver already runs threads.
    // The service must not outlive a driver that is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Opened before chdir, so a relative root still resolves from the driver's folder. O_TRUNC
    // makes a restart on the same root begin with an empty log.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    // The parent sees a failure in the child only as an exit status: 126 for set-up, 127 for
    // execve. In ended_with() 126 reads as 126 << 8 = 32256.
    if (out < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (open_files) {
      const rlimit limit{*open_files, *open_files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
}

ServiceProcess::~ServiceProcess() { (void)stop(); }

fs::path ServiceProcess::state_file() const { return data_root_ / "kds_square_state.json"; }

std::string ServiceProcess::log_tail() const {
  const std::string all = read_file(log_);
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

bool ServiceProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // Once collected, the pid may be reused by the system; forgetting it keeps stop() from
    // signalling a stranger.
    pid_ = -1;
    ended_with_ = status;
    return false;
  }
  return true;
}

// Gives nullopt when running() already collected the child; the status is then in ended_with().
std::optional<int> ServiceProcess::stop() {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 100 tries of 50 ms make the 5 s of patience.
  for (int tries = 0; tries < 100; ++tries) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

bool wait_until_serving(pid_t pid, std::uint16_t port, std::chrono::seconds limit) {
  if (pid <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG, waitid also returns 0 for a live child; si_pid staying 0 is what tells it from
    // an ended one.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return false;
    }
    if (http_get(port, "/health").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<long> resident_kb(pid_t pid) {
  std::ifstream in{"/proc/" + std::to_string(pid) + "/status"};
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

std::size_t open_sockets(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  // With ec, an unreadable folder yields no entries instead of throwing, so 0 can also mean that
  // the process is gone.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

void figure(const std::string& name, double value) {
  const char* file = std::getenv("MIREVO_FIGURES_FILE");
  if (file == nullptr) return;
  std::ofstream{file, std::ios::app} << name << ' ' << value << '\n';
}

}  // namespace mirevo::test::load
