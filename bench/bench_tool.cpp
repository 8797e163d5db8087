// Small helpers for the benchmark scripts, so they need nothing beyond sh,
// coreutils, wrk, nginx, curl and procps: free ports, readiness waits, a
// holder of slow requests, and the arithmetic on wrk's output.
//
//   bench_tool free-port                      prints a port nobody listens on
//   bench_tool wait-free PORT [SECONDS]       waits until PORT can be bound
//   bench_tool wait-up PORT PATH [SECONDS]    waits until GET PATH answers 200
//   bench_tool hold PORT PATH COUNT SECONDS   sends COUNT requests at once,
//                                             reports when their replies came
//   bench_tool wrk-rps < wrk-output           req/s as an integer; failures to stderr
//   bench_tool wrk-latency < wrk-output       "p50 p99 max" in ms
//   bench_tool median N...                    median of the numbers
//   bench_tool ratio A B                      A / B with two decimals
//   bench_tool verdict VALUE lt|le|ge TARGET  "met" or "MISSED"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_sockets.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int usage() {
  std::fprintf(stderr, "bench_tool: bad arguments (see the comment at the top of bench_tool.cpp)\n");
  return 2;
}

std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One GET on a fresh connection; true when the status line says 200.
bool get_is_200(int port, const std::string& path) {
  const int fd = bench::connect_loopback(port);
  if (fd < 0) return false;
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[64];
  std::size_t have = 0;
  if (send_all(fd, get_request(path))) {
    while (have < 12) {
      const ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  return have >= 12 && std::strncmp(buf, "HTTP/1.", 7) == 0 && std::strncmp(buf + 9, "200", 3) == 0;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = bench::ipv4_address(0);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("bench_tool free-port");
    return 1;
  }
  close(fd);
  std::printf("%d\n", ntohs(a.sin_port));
  return 0;
}

int wait_until(double limit_s, bool (*ready)(int, const std::string&), int port, const std::string& path) {
  const auto start = Clock::now();
  while (!ready(port, path)) {
    if (seconds_since(start) > limit_s) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

// Opens COUNT connections, sends one request on each at once, then watches
// for their status lines for SECONDS. Prints how many were answered, and the
// first and last answer times, so a script can tell a pool really worked.
int hold(int port, const std::string& path, int count, double limit_s) {
  std::vector<pollfd> fds;
  const std::string request = get_request(path);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const int fd = bench::connect_loopback(port);
    if (fd < 0 || !send_all(fd, request)) {
      std::fprintf(stderr, "bench_tool hold: request %d could not be sent\n", i + 1);
      return 1;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  std::printf("sent %d\n", count);
  std::fflush(stdout);
  std::vector<double> answered;
  int open = count;
  while (open > 0) {
    const double left = limit_s - seconds_since(start);
    if (left <= 0) break;
    if (poll(fds.data(), fds.size(), static_cast<int>(left * 1000) + 1) < 0) break;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buf[512];
      const ssize_t n = recv(p.fd, buf, sizeof buf, 0);
      if (n > 12 && std::strncmp(buf + 9, "200", 3) == 0) answered.push_back(seconds_since(start));
      close(p.fd);
      p.fd = -1;
      --open;
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  std::printf("answered %zu of %d within %.1f s", answered.size(), count, limit_s);
  if (!answered.empty()) {
    std::printf(", first at %.3f s, last at %.3f s", answered.front(), answered.back());
  }
  std::printf("\n");
  return 0;
}

// wrk prints durations as 12.34us, 1.20ms, 1.50s or 2.00m.
std::optional<double> to_ms(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return std::nullopt;
  const std::string unit{end};
  if (unit == "us") return v / 1000;
  if (unit == "ms") return v;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return std::nullopt;
}

// Also repeats wrk's lines about failed requests on standard error: a
// figure with failures in it is not the figure it seems.
int wrk_rps() {
  std::string line;
  std::optional<double> rps;
  while (std::getline(std::cin, line)) {
    if (line.find("Non-2xx") != std::string::npos || line.find("Socket errors") != std::string::npos) {
      std::fprintf(stderr, "   wrk: %s\n", line.c_str() + line.find_first_not_of(' '));
    }
    if (line.rfind("Requests/sec:", 0) == 0) rps = std::strtod(line.c_str() + 13, nullptr);
  }
  if (!rps) {
    std::fprintf(stderr, "bench_tool wrk-rps: no Requests/sec line\n");
    return 1;
  }
  std::printf("%.0f\n", *rps);
  return 0;
}

// "Latency  avg  stdev  max  +/-stdev" gives the max; "--latency" adds the
// percentile lines.
int wrk_latency() {
  std::optional<double> p50, p99, max;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in{line};
    std::string first, second, third, fourth;
    in >> first >> second >> third >> fourth;
    if (first == "Latency" && !fourth.empty()) max = to_ms(fourth);
    if (first == "50%") p50 = to_ms(second);
    if (first == "99%") p99 = to_ms(second);
  }
  if (!p50 || !p99 || !max) {
    std::fprintf(stderr, "bench_tool wrk-latency: run wrk with --latency\n");
    return 1;
  }
  std::printf("%.3f %.3f %.3f\n", *p50, *p99, *max);
  return 0;
}

int median(const std::vector<std::string>& args) {
  std::vector<double> v;
  for (const auto& a : args) v.push_back(std::strtod(a.c_str(), nullptr));
  if (v.empty()) return usage();
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double m = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  std::printf("%.10g\n", m);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  const auto num = [&](std::size_t i, double fallback) {
    return i < args.size() ? std::strtod(args[i].c_str(), nullptr) : fallback;
  };
  if (cmd == "free-port") return free_port();
  if (cmd == "wait-free" && !args.empty()) {
    return wait_until(num(1, 10), [](int port, const std::string&) { return bench::port_is_free(port); },
                      std::atoi(args[0].c_str()), "");
  }
  if (cmd == "wait-up" && args.size() >= 2) {
    return wait_until(num(2, 10), get_is_200, std::atoi(args[0].c_str()), args[1]);
  }
  if (cmd == "hold" && args.size() == 4) {
    return hold(std::atoi(args[0].c_str()), args[1], std::atoi(args[2].c_str()), num(3, 0));
  }
  if (cmd == "wrk-rps") return wrk_rps();
  if (cmd == "wrk-latency") return wrk_latency();
  if (cmd == "median") return median(args);
  if (cmd == "ratio" && args.size() == 2) {
    const double b = num(1, 0);
    std::printf("%.2f\n", b > 0 ? num(0, 0) / b : 0.0);
    return 0;
  }
  if (cmd == "verdict" && args.size() == 3 && (args[1] == "lt" || args[1] == "le" || args[1] == "ge")) {
    const double value = num(0, 0);
    const double target = num(2, 0);
    const bool met = args[1] == "lt" ? value < target : args[1] == "le" ? value <= target : value >= target;
    std::printf("%s\n", met ? "met" : "MISSED");
    return 0;
  }
  return usage();
}
