// The built program when its descriptors run out: idle connections fill the
// table (its limit lowered while it runs) or reach its connection cap (its
// limit set at start). While full, a new connection waits; once the idle
// ones are released, /health on a new connection answers within 2 s, and the
// log says once that connections were not accepted, and once that they are
// again.
//
// The program serves the fixed port 8003, so driver_test.sh runs this in
// a network namespace of its own; MIREVO_PROGRAM names the program. With
// MIREVO_FIGURES_FILE set, the measured figures are appended to that file
// as "name value" lines, for bench/descriptors.sh.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "reliability/load_process.h"
#include "support/http_client.h"
#include "support/raw_socket.h"
#include "support/service_fixture.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t PORT = 8003;
constexpr const char* NOT_ACCEPTING = "not accepting new connections";
constexpr const char* ACCEPTING_AGAIN = "accepting new connections again";
constexpr int IDLE_CONNECTIONS = 400;
// Enough to fill a table of 96 descriptors, and beyond the cap of 192.
constexpr std::size_t ENOUGH_FOR_A_FULL_TABLE = 150;
constexpr std::size_t ENOUGH_BEYOND_THE_CAP = 250;

void figure(const std::string& name, double value) {
  const char* file = std::getenv("MIREVO_FIGURES_FILE");
  if (file == nullptr) return;
  std::ofstream{file, std::ios::app} << name << ' ' << value << '\n';
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Descriptors of the program that are sockets: its connections, its
// listening socket and a few of its own.
std::size_t open_sockets(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Connections that send nothing, up to `count`: the first connect that
// takes longer than a second ends the run (the listen queue drops a SYN now
// and then while the program cannot take connections).
class IdleConnections {
 public:
  explicit IdleConnections(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connect_loopback(PORT, 1000ms);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~IdleConnections() { release(); }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  [[nodiscard]] std::size_t size() const { return fds_.size(); }
  void release() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

bool health_answers_within(std::chrono::milliseconds limit) {
  const RawReply r = raw_send(PORT, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                              {.deadline = limit});
  return r.status() == 200;
}

// Milliseconds from now until /health on a new connection answers, or -1
// after `limit`.
double recovery_ms(std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (health_answers_within(200ms)) {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
  return -1;
}

// Waits up to 10 s for the service to log that it stopped accepting.
bool stopped_accepting(const load::ServiceProcess& service) {
  const auto deadline = Clock::now() + 10s;
  while (count_of(service.log_tail(), NOT_ACCEPTING) == 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Descriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* program = std::getenv("MIREVO_PROGRAM");
    if (program == nullptr) GTEST_SKIP() << "MIREVO_PROGRAM is not set";
    program_ = program;
    // The driver holds every idle connection itself.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }

  std::unique_ptr<load::ServiceProcess> start(std::optional<unsigned long> open_files) {
    auto service = std::make_unique<load::ServiceProcess>(load::ServiceLaunch{
        program_, root_.path(), "http://127.0.0.1:9", open_files});
    EXPECT_TRUE(load::wait_until_serving(service->pid(), PORT, 20s)) << service->log_tail();
    return service;
  }

  fs::path program_;
  TempDir root_{"mirevo-descriptors"};
};

// The descriptor table fills under the program's feet: every accept fails
// (EMFILE) until the idle connections go, and accepting then resumes.
TEST_F(Descriptors, AcceptingResumesOnceTheFullTableEmpties) {
  auto service = start(std::nullopt);
  const rlimit low{96, 96};
  ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  IdleConnections idle{IDLE_CONNECTIONS};
  ASSERT_GE(idle.size(), ENOUGH_FOR_A_FULL_TABLE);
  ASSERT_TRUE(stopped_accepting(*service)) << service->log_tail();
  EXPECT_FALSE(health_answers_within(500ms)) << "the table should be full";
  figure("exhausted_held", static_cast<double>(open_sockets(service->pid())));

  idle.release();
  const double ms = recovery_ms(2s);
  EXPECT_GE(ms, 0) << "no /health answer within 2 s of the release\n" << service->log_tail();
  figure("exhausted_recovery_ms", ms);
  EXPECT_EQ(count_of(service->log_tail(), NOT_ACCEPTING), 1u) << service->log_tail();
  EXPECT_EQ(count_of(service->log_tail(), ACCEPTING_AGAIN), 1u) << service->log_tail();
  EXPECT_TRUE(service->running()) << "ended with status " << service->ended_with().value_or(-1);
}

// Started with a limit of 512 descriptors, the program caps its connections
// at 192; more wait in the listen queue while /health answers on a
// connection it already serves.
TEST_F(Descriptors, ConnectionsBeyondTheCapWaitAndTheCapLeavesRoom) {
  auto service = start(512);
  const int kept = connect_loopback(PORT, 2000ms);
  ASSERT_GE(kept, 0);
  const std::string ask = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(send_all(kept, ask));
  char buffer[4096];
  ASSERT_GT(::read(kept, buffer, sizeof buffer), 0);

  IdleConnections idle{IDLE_CONNECTIONS};
  ASSERT_GE(idle.size(), ENOUGH_BEYOND_THE_CAP);
  ASSERT_TRUE(stopped_accepting(*service)) << service->log_tail();
  const std::size_t held = open_sockets(service->pid());
  EXPECT_LE(held, 192u + 8u) << "more connections held than the cap";
  EXPECT_GE(held, 192u) << "the cap is 192 under a limit of 512";
  figure("cap_held", static_cast<double>(held));
  EXPECT_FALSE(health_answers_within(500ms)) << "a new connection waits at the cap";

  // A connection already served goes on answering at the cap.
  std::vector<double> times;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    ASSERT_TRUE(send_all(kept, ask));
    ASSERT_GT(::read(kept, buffer, sizeof buffer), 0);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  figure("cap_health_p50_ms", times[times.size() / 2]);
  ::close(kept);

  idle.release();
  const double ms = recovery_ms(2s);
  EXPECT_GE(ms, 0) << "no /health answer within 2 s of the release\n" << service->log_tail();
  figure("cap_recovery_ms", ms);
  const std::string log = service->log_tail();
  EXPECT_EQ(count_of(log, NOT_ACCEPTING), 1u) << log;
  EXPECT_NE(log.find("the limit of 192 open connections"), std::string::npos) << log;
}

}  // namespace
}  // namespace mirevo::test
