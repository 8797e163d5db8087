// The built program when its descriptors run out: idle connections fill the
// table (its limit lowered while it runs; a new connection waits, and the log
// says once that connections were not accepted, and once that they are
// again) or reach its connection cap (its limit set at start; an idle
// connection makes room). Once the idle ones are released, /health on a new
// connection answers within 2 s.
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
using load::figure;
using load::open_sockets;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t PORT = 8003;
constexpr const char* NOT_ACCEPTING = "not accepting new connections";
constexpr const char* ACCEPTING_AGAIN = "accepting new connections again";
constexpr int IDLE_CONNECTIONS = 400;
// Enough to fill a table of 96 descriptors, and beyond the cap of 192.
constexpr std::size_t ENOUGH_FOR_A_FULL_TABLE = 150;
constexpr std::size_t ENOUGH_BEYOND_THE_CAP = 250;


std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}


// Connections that send nothing, up to `count`: the first connect that
// takes longer than a second ends the run (the listen queue drops a SYN now
// and then while the program cannot take connections).
class IdleConnections {
 public:
  // From `sources` in turn (addresses of this namespace; empty: loopback).
  explicit IdleConnections(int count, const std::vector<std::string>& sources = {""}) {
    for (int i = 0; i < count; ++i) {
      const std::string& source = sources[static_cast<std::size_t>(i) % sources.size()];
      const int fd = connect_from(source, source.empty() ? "127.0.0.1" : source, PORT, 1000ms);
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
// at 192. Idle guests from eight addresses of the network (32 each at most)
// fill it; beyond it their connections are closed at once, never queued, and
// a new one of this machine or another device still gets in: the oldest idle
// connection makes room. A connection already served goes on answering.
TEST_F(Descriptors, AtTheCapAnIdleConnectionMakesRoomAndNothingWaits) {
  std::vector<std::string> guests;
  for (int i = 1; i <= 9; ++i) {
    const std::string address = "10.77.1." + std::to_string(i);
    if (std::system(("ip addr add " + address + "/32 dev lo").c_str()) != 0) {
      GTEST_SKIP() << "cannot add " << address << " to lo";
    }
    guests.push_back(address);
  }
  const std::string newcomer = guests.back();
  guests.pop_back();
  auto service = start(512);
  const int kept = connect_loopback(PORT, 2000ms);
  ASSERT_GE(kept, 0);
  const std::string ask = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(send_all(kept, ask));
  char buffer[4096];
  ASSERT_GT(::read(kept, buffer, sizeof buffer), 0);

  IdleConnections idle{IDLE_CONNECTIONS, guests};
  ASSERT_GE(idle.size(), ENOUGH_BEYOND_THE_CAP);
  std::this_thread::sleep_for(1500ms);  // past the second an idle one waits before it makes room
  const std::size_t held = open_sockets(service->pid());
  EXPECT_LE(held, 192u + 8u) << "more connections held than the cap";
  EXPECT_GE(held, 192u) << "the cap is 192 under a limit of 512";
  figure("cap_held", static_cast<double>(held));
  EXPECT_TRUE(health_answers_within(500ms)) << "this machine gets in at the cap";
  const RawReply other = raw_send_from(newcomer, newcomer, PORT,
                                       "GET /health HTTP/1.1\r\nHost: " + newcomer +
                                           "\r\nConnection: close\r\n\r\n",
                                       {.deadline = 500ms});
  EXPECT_EQ(other.status(), 200) << "a device gets in at the cap: an idle guest makes room";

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
  EXPECT_EQ(count_of(service->log_tail(), NOT_ACCEPTING), 0u) << "accepting never stopped";
}

}  // namespace
}  // namespace mirevo::test
