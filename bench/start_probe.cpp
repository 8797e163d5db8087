// Start-up benchmark: execs a program RUNS times and measures, for each start,
// the time from exec to the first 200 of GET /health, then its idle resident
// memory. The poller is this process on a raw socket, so its own cost stays
// in the tens of microseconds.
//
//   start_probe PORT RUNS SETTLE_MS LOG -- PROGRAM [ARGS...]
//
// Each instance gets SIGTERM (SIGKILL after 5 s) and the port must be free
// again before the next start. The environment is passed through as it is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "bench_sockets.h"

namespace {

using Clock = std::chrono::steady_clock;

// The instance under test, so a stop of this probe does not leave it behind.
volatile pid_t CURRENT_CHILD = 0;

void on_stop_signal(int signal_number) {
  if (CURRENT_CHILD > 0) kill(CURRENT_CHILD, SIGKILL);
  _exit(128 + signal_number);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool wait_port_free(int port, double limit_ms) {
  const auto start = Clock::now();
  while (!bench::port_is_free(port)) {
    if (ms_since(start) > limit_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool health_is_200(int port) {
  const int fd = bench::connect_loopback(port);
  if (fd < 0) return false;
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  static constexpr char REQUEST[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  char buf[32];
  std::size_t have = 0;
  if (send(fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL) == sizeof REQUEST - 1) {
    while (have < 12) {
      const ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  return have >= 12 && std::strncmp(buf + 9, "200", 3) == 0;
}

// Resident memory in MB from /proc/PID/status: all of it (VmRSS), and the
// part that is the program's own (RssAnon) rather than shared library pages.
struct Memory {
  double rss = -1;
  double anon = -1;
  double file = -1;
  int threads = 0;
};

Memory memory_of(pid_t pid) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  Memory m;
  std::string key;
  while (status >> key) {
    double value = 0;
    status >> value;
    if (key == "VmRSS:") m.rss = value / 1024;
    if (key == "RssAnon:") m.anon = value / 1024;
    if (key == "RssFile:") m.file = value / 1024;
    if (key == "Threads:") m.threads = static_cast<int>(value);
    status.clear();
    status.ignore(4096, '\n');
  }
  return m;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  const auto start = Clock::now();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (ms_since(start) > 5000) {
      std::fprintf(stderr, "start_probe: pid %d ignored SIGTERM for 5 s; killed\n", pid);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct Start {
  double ready_ms = 0;
  Memory memory;
};

// Polls every 100 us: fine-grained against a 100 ms target, yet it leaves
// the cores to the program under test on a small machine.
std::optional<Start> one_start(int port, int settle_ms, const char* log, char** argv) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = 0;
  const auto start = Clock::now();
  const int rc = posix_spawn(&pid, argv[0], &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  CURRENT_CHILD = pid;
  if (rc != 0) {
    std::fprintf(stderr, "start_probe: cannot exec %s: %s\n", argv[0], std::strerror(rc));
    return std::nullopt;
  }
  Start s;
  for (;;) {
    if (health_is_200(port)) break;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "start_probe: the program ended (status %d) before answering; see %s\n",
                   status, log);
      return std::nullopt;
    }
    if (ms_since(start) > 10000) {
      std::fprintf(stderr, "start_probe: no 200 from /health within 10 s\n");
      stop(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  s.ready_ms = ms_since(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  s.memory = memory_of(pid);
  stop(pid);
  CURRENT_CHILD = 0;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || std::strcmp(argv[5], "--") != 0) {
    std::fprintf(stderr, "usage: start_probe PORT RUNS SETTLE_MS LOG -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int runs = std::max(1, std::atoi(argv[2]));
  const int settle_ms = std::atoi(argv[3]);
  const char* log = argv[4];
  signal(SIGTERM, on_stop_signal);
  signal(SIGINT, on_stop_signal);
  signal(SIGHUP, on_stop_signal);
  if (!bench::port_is_free(port)) {
    std::fprintf(stderr, "start_probe: port %d is in use by another program; not measured\n", port);
    return 3;
  }
  std::vector<double> ready, rss, anon, file;
  int threads = 0;
  for (int i = 0; i < runs; ++i) {
    if (!wait_port_free(port, 10000)) {
      std::fprintf(stderr, "start_probe: port %d still busy 10 s after the last stop\n", port);
      return 1;
    }
    const auto s = one_start(port, settle_ms, log, argv + 6);
    if (!s) return 1;
    ready.push_back(s->ready_ms);
    rss.push_back(s->memory.rss);
    anon.push_back(s->memory.anon);
    file.push_back(s->memory.file);
    threads = s->memory.threads;
  }
  // One "name value" line each, for the script to lay out.
  std::printf("runs_ms");
  for (double r : ready) std::printf(" %.1f", r);
  std::printf("\nready_median_ms %.1f\nready_min_ms %.1f\nready_max_ms %.1f\n", median(ready),
              *std::min_element(ready.begin(), ready.end()), *std::max_element(ready.begin(), ready.end()));
  std::printf("rss_median_mb %.1f\nrss_max_mb %.1f\n", median(rss), *std::max_element(rss.begin(), rss.end()));
  std::printf("rss_anon_median_mb %.1f\nrss_file_median_mb %.1f\nthreads %d\n", median(anon), median(file),
              threads);
  return 0;
}
