// The built program while an unpaired guest holds 4,600 idle connections from
// one address, reopening each as soon as it is closed: a paired tablet (an
// address of its own) bumps once a second and this machine asks /health once
// a second, each on a new connection, and every request is answered within
// 1 s. The guest holds at most its share of the program's sockets. Meanwhile
// a connection of this machine that leaves its request head unfinished is
// closed within the head's 10 s, and one that idles after a request is not.
//
// The addresses are on lo of the private network namespace driver_test.sh
// makes (10.77.0.x is not loopback by the service's rule); MIREVO_PROGRAM
// names the program. MIREVO_ATTACK_SECONDS and MIREVO_ATTACK_INTERVAL_MS set
// the run's length and the two clients' pace (bench/connection_attack.sh);
// with MIREVO_FIGURES_FILE set, the figures are appended to that file.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "reliability/load_process.h"
#include "support/raw_socket.h"
#include "support/service_fixture.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;
using load::figure;
using load::open_sockets;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::uint16_t PORT = 8003;
constexpr const char* SERVICE = "10.77.0.1";
constexpr const char* GUEST = "10.77.0.2";
constexpr const char* TABLET = "10.77.0.3";
constexpr int IDLE_CONNECTIONS = 4600;
constexpr std::size_t GUEST_SHARE = 32;

int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value == nullptr ? fallback : std::atoi(value);
}



std::string body_of(const RawReply& r) {
  const std::size_t end = r.bytes.find("\r\n\r\n");
  return end == std::string::npos ? std::string{} : r.bytes.substr(end + 4);
}

// The guest: IDLE_CONNECTIONS connections that never send a byte, each
// reopened as soon as the program closes it (or refuses it at once).
class IdleGuest {
 public:
  IdleGuest() : fds_(IDLE_CONNECTIONS, -1) {
    thread_ = std::thread{[this] { run(); }};
  }
  ~IdleGuest() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  IdleGuest(const IdleGuest&) = delete;
  IdleGuest& operator=(const IdleGuest&) = delete;
  [[nodiscard]] long reopened() const { return reopened_.load(); }

 private:
  void run() {
    std::vector<pollfd> polled;
    while (!stop_) {
      for (int& fd : fds_) {
        if (fd < 0 && !stop_) {
          fd = connect_from(GUEST, SERVICE, PORT, 200ms);
          if (fd >= 0) ++reopened_;
        }
      }
      polled.clear();
      for (const int fd : fds_) polled.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].fd < 0 || polled[i].revents == 0) continue;
        char byte;
        if (::recv(polled[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
          ::close(polled[i].fd);
          fds_[i] = -1;
        }
      }
    }
  }

  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

struct Timings {
  std::vector<double> ms;
  int unanswered = 0;
  double p(double q) const {
    if (ms.empty()) return -1;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
  }
};

// One request on a new connection from `source`, answered `want` within 1 s.
void ask(Timings& into, const std::string& source, const std::string& bytes, int want) {
  const auto start = Clock::now();
  const RawReply r = raw_send_from(source, source.empty() ? "127.0.0.1" : SERVICE, PORT, bytes,
                                   {.deadline = 1000ms});
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (r.status() == want && ms <= 1000) {
    into.ms.push_back(ms);
  } else {
    ++into.unanswered;
    ADD_FAILURE() << "from " << (source.empty() ? "loopback" : source) << ": status " << r.status()
                  << " after " << ms << " ms";
  }
}

class ConnectionAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* program = std::getenv("MIREVO_PROGRAM");
    if (program == nullptr) GTEST_SKIP() << "MIREVO_PROGRAM is not set";
    for (const char* address : {SERVICE, GUEST, TABLET}) {
      const std::string add = std::string{"ip addr add "} + address + "/32 dev lo 2>/dev/null";
      if (std::system(add.c_str()) != 0 && std::system(("ip addr show dev lo | grep -q " +
                                                         std::string{address}).c_str()) != 0) {
        GTEST_SKIP() << "cannot add " << address << " to lo";
      }
    }
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < IDLE_CONNECTIONS + 200) GTEST_SKIP() << "too few descriptors for the guest";
    service_ = std::make_unique<load::ServiceProcess>(
        load::ServiceLaunch{program, root_.path(), "http://127.0.0.1:9", std::nullopt});
    ASSERT_TRUE(load::wait_until_serving(service_->pid(), PORT, 20s)) << service_->log_tail();
  }

  // The tablet's device cookie, paired with the code this machine shows.
  std::string pair_tablet() {
    const RawReply code = raw_send(PORT,
                                   "POST /pairing/code HTTP/1.1\r\nHost: 127.0.0.1:8003\r\n"
                                   "Connection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(code.status(), 200) << code.bytes;
    const std::string digits = Json::parse(body_of(code), nullptr, false).value("code", "");
    const std::string body = Json{{"code", digits}, {"name", "Grill tablet"}}.dump();
    const RawReply paired = raw_send_from(
        TABLET, SERVICE, PORT,
        std::string{"POST /pairing/pair HTTP/1.1\r\nHost: "} + SERVICE +
            ":8003\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(paired.status(), 200) << paired.bytes;
    for (const std::string& line : paired.header_lines()) {
      if (line.starts_with("Set-Cookie: ")) return line.substr(12, line.find(';') - 12);
    }
    return {};
  }

  TempDir root_{"mirevo-attack"};
  std::unique_ptr<load::ServiceProcess> service_;
};

TEST_F(ConnectionAttack, APairedTabletAndThisMachineAreAnsweredWithinASecond) {
  const std::string cookie = pair_tablet();
  ASSERT_FALSE(cookie.empty());
  const auto seconds = std::chrono::seconds{setting("MIREVO_ATTACK_SECONDS", 25)};
  const auto interval = std::chrono::milliseconds{setting("MIREVO_ATTACK_INTERVAL_MS", 1000)};

  IdleGuest guest;
  std::this_thread::sleep_for(2s);  // the guest's connections are up
  Timings health;
  Timings bumps;
  std::size_t most_held = 0;
  std::atomic<bool> done{false};
  std::thread watcher{[&] {
    while (!done) {
      most_held = std::max(most_held, open_sockets(service_->pid()));
      std::this_thread::sleep_for(100ms);
    }
  }};
  // Seconds until the program closes a connection that sent `bytes`, or -1
  // when it is still open after `wait`.
  const auto closed_after = [](const std::string& bytes, std::chrono::seconds wait) {
    const int fd = connect_loopback(PORT, 1000ms);
    if (fd < 0 || !send_all(fd, bytes)) return -2.0;
    const auto start = Clock::now();
    std::string got;
    char buffer[4096];
    double seconds = -1;
    while (Clock::now() - start < wait) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        break;
      }
    }
    ::close(fd);
    return seconds;
  };
  double half_head_closed = 0;
  double idle_closed = 0;
  std::thread slow{[&] {
    half_head_closed = closed_after("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 15s);
  }};
  std::thread idle{[&] {
    idle_closed = closed_after("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 15s);
  }};
  std::thread tablet{[&] {
    int n = 0;
    for (auto next = Clock::now(); !done; next += interval) {
      std::this_thread::sleep_until(next);
      const std::string body = R"({"order_id":"square:attack-)" + std::to_string(n++) + "\"}";
      ask(bumps, TABLET,
          std::string{"POST /kds/complete HTTP/1.1\r\nHost: "} + SERVICE +
              ":8003\r\nConnection: close\r\nCookie: " + cookie +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body,
          200);
    }
  }};
  for (auto next = Clock::now(), end = next + seconds; next < end; next += interval) {
    std::this_thread::sleep_until(next);
    ask(health, "", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8003\r\nConnection: close\r\n\r\n", 200);
  }
  done = true;
  tablet.join();
  watcher.join();
  slow.join();
  idle.join();
  EXPECT_GE(half_head_closed, 9.5) << "an unfinished head has 10 s";
  EXPECT_LE(half_head_closed, 12.0) << "an unfinished head is closed after 10 s";
  EXPECT_EQ(idle_closed, -1) << "a connection idle after its request is kept longer";

  EXPECT_EQ(health.unanswered, 0);
  EXPECT_EQ(bumps.unanswered, 0);
  EXPECT_GE(guest.reopened(), IDLE_CONNECTIONS) << "the guest kept its connections up";
  // The guest's share, the clients' few, and the program's own.
  EXPECT_LE(most_held, GUEST_SHARE + 24) << "sockets held by the program at most";
  EXPECT_TRUE(service_->running());
  std::printf("health p50 %.2f p99 %.2f ms, bump p50 %.2f p99 %.2f ms, %zu samples each, "
              "%zu sockets held at most, the guest reconnected %ld times\n",
              health.p(0.5), health.p(0.99), bumps.p(0.5), bumps.p(0.99), health.ms.size(),
              most_held, guest.reopened());
  figure("attack_health_p99_ms", health.p(0.99));
  figure("attack_bump_p99_ms", bumps.p(0.99));
  figure("attack_health_p50_ms", health.p(0.5));
  figure("attack_bump_p50_ms", bumps.p(0.5));
  figure("attack_samples", static_cast<double>(health.ms.size()));
  figure("attack_most_held", static_cast<double>(most_held));
}

}  // namespace
}  // namespace mirevo::test
