// Telling Square an order is ready, against build/mirevo as a process of
// its own and a Square fake in this one:
//   - a bump to PREPARED applied at the fake, beyond the grace, with the
//     fake answering every write in 200 ms: p50 / p95 over 20 bumps;
//   - 1,000 bumps with every tenth write reply dropped and the program
//     killed (SIGKILL) 5 times along the way: the writes applied per step
//     (fewest / most) and the Square calls per bump.
// Prints its rows, then REPORT|figure|value|target|verdict lines.
//   square_ready_bench PROGRAM
// Port 8003 must be free (bench/square_ready.sh runs it in a namespace).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "support/fake_square.h"
#include "support/http_client.h"
#include "text/utc_time.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using mirevo::test::FakeSquare;
using Clock = std::chrono::steady_clock;

// Drives the program over HTTP on one fixed port while a fake Square in this process records what
// it is sent. Both measurements create the fake, then a scratch folder, then the program, so that
// on the way out the program stops before its folder and its Square disappear. Results come from
// the fake's list of applied writes, not from the program's own answers. Since the port is shared,
// one instance must be gone before the next starts.
constexpr std::uint16_t PORT = 8003;

// A folder of this run's own, removed at the end.
struct Scratch {
  fs::path path;
  Scratch() {
    // Together with the process id this gives each Scratch of a run its own folder, so the second
    // measurement does not meet the first one's database.
    static int counter = 0;
    path = fs::temp_directory_path() /
           ("mirevo-ready-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Scratch() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would terminate the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class Program {
 public:
  Program(const std::string& program, const fs::path& root, const std::string& square,
          const char* second_ms) {
    // This list is the program's whole environment; apart from PATH nothing is taken over from the
    // calling shell, so its settings cannot change the result.
    std::vector<std::string> env{"LOCALAPPDATA=" + (root / "local").string(),
                                 "DATABASE_URL=sqlite:///" + (root / "kds.db").string(),
                                 "BROWSER=true", "HOME=" + root.string(),
                                 std::string{"PATH="} + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                 "SQUARE_SANDBOX_BASE_URL=" + square,
                                 "SQUARE_ACCESS_TOKEN=bench-token", "SQUARE_LOCATION_ID=L1",
                                 std::string{"MIREVO_TEST_READY_SECOND_MS="} + second_ms};
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so env must not change from here until the exec.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Made absolute because the child changes its folder before the exec, where a relative path
    // would no longer fit.
    std::string path = fs::absolute(program).string();
    char* argv[] = {path.data(), nullptr};
    // Strings are built before the fork: the child of a process with several threads may only make
    // simple system calls, since another thread could have held the allocator's lock.
    const std::string log = (root / "mirevo.out").string();
    const std::string cwd = root.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Appending keeps the output of earlier instances when the program is restarted in the same
      // folder.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      // _exit skips the parent's exit handlers and stdio buffers, which the child has copies of
      // and would otherwise run or print a second time.
      if (out < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    const auto until = Clock::now() + 30s;
    // The constructor returns only once the program answers, so callers can send requests straight
    // away.
    while (mirevo::test::http_get(PORT, "/health").status != 200) {
      if (Clock::now() > until) {
        std::ifstream out{root / "mirevo.out"};
        std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        throw std::runtime_error("the program did not answer: " + text);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Program() { stop(SIGTERM); }
  void stop(int signal) {
    // Makes a second stop harmless: after an explicit kill the destructor finds -1 and does not
    // signal a process id that may by then belong to another process.
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Newer places first in the listing, all well inside its window.
Json order(const std::string& id, int place) {
  // Place 0 was created two hours ago and place 999 is 999 seconds younger, about 1 h 43 min old.
  return mirevo::test::fake_pickup_order(
      id, mirevo::utc_timestamp_text(mirevo::system_now() - 2h + std::chrono::seconds(place)));
}

void bump(const std::string& id) {
  const auto reply = mirevo::test::http_call(
      PORT, mirevo::test::post_json("/kds/complete", Json{{"order_id", "square:" + id}}.dump()));
  if (reply.status != 200) throw std::runtime_error("a bump answered " + std::to_string(reply.status));
}

// Sent once per data folder. The kill run does not repeat it after a restart, so it relies on the
// program having kept the setting.
void turn_on() {
  const auto reply = mirevo::test::http_call(
      PORT, mirevo::test::json_call("PUT", "/kds/square-sync", R"({"mark_ready":true,"grace_seconds":0})"));
  if (reply.status != 200) throw std::runtime_error("the setting answered " + std::to_string(reply.status));
}

bool prepared(const FakeSquare& fake, const std::string& id) {
  for (const auto& write : fake.applied_writes()) {
    if (write.order_id == id && write.state == "PREPARED") return true;
  }
  return false;
}

// Nearest rank, on a list that must not be empty: of 20 values, p = 0.95 gives 18.55 and so index
// 18, the second largest.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

std::size_t calls_to_orders(const FakeSquare& fake) {
  std::size_t calls = 0;
  for (const auto& request : fake.requests()) {
    // Listing calls stay out of the count: the search is a POST and payments have another path.
    // What remains is reads and updates of single orders.
    if ((request.method == "PUT" || request.method == "GET") && request.path.starts_with("/v2/orders/")) ++calls;
  }
  return calls;
}

void latency(const std::string& program) {
  FakeSquare fake;
  fake.delay_writes(200ms);
  Scratch root;
  Program mirevo{program, root.path, fake.base_url(), "1000"};
  turn_on();
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "lat-" + std::to_string(i);
    // The order has to be at the fake before the listing is fetched, and the listing fetched
    // before the bump, so that the program has met the order by then.
    fake.put_order(order(id, i));
    (void)mirevo::test::http_get(PORT, "/kds/orders");
    // The clock starts before the request, so the figure includes the bump's own round trip, plus
    // up to about a millisecond of polling.
    const auto start = Clock::now();
    bump(id);
    while (!prepared(fake, id)) std::this_thread::sleep_for(1ms);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double p95 = percentile(ms, 0.95);
  std::printf("   bump to PREPARED applied, grace 0, Square at 200 ms a write (2 steps): p50 %.0f ms, p95 %.0f ms\n",
              percentile(ms, 0.5), p95);
  std::printf("REPORT|bump to PREPARED applied at Square, beyond the grace, Square at 200 ms, p95|%.0f ms|<= 1000 ms|%s\n",
              p95, p95 <= 1000 ? "met" : "MISSED");
}

void kills(const std::string& program) {
  constexpr int BUMPS = 1000;
  constexpr int BATCH = 50;
  constexpr int KILLS = 5;
  FakeSquare fake;
  fake.drop_write_replies(10);
  Scratch root;
  // Retries after 3 ms, not 3 s: the whole run would otherwise take hours.
  auto mirevo = std::make_unique<Program>(program, root.path, fake.base_url(), "1");
  turn_on();
  int killed = 0;
  for (int first = 0; first < BUMPS; first += BATCH) {
    for (int i = first; i < first + BATCH; ++i) fake.put_order(order("k-" + std::to_string(i), i));
    (void)mirevo::test::http_get(PORT, "/kds/orders");
    for (int i = first; i < first + BATCH; ++i) bump("k-" + std::to_string(i));
    // There are 20 batches, and numbers 1, 5, 9, 13 and 17 leave a remainder of 1: five kills
    // spread over the run, the first after order 99 is bumped.
    if (killed < KILLS && (first / BATCH) % 4 == 1) {
      std::this_thread::sleep_for(20ms);  // in the middle of the batch's writes
      // The program gets no chance to finish or tidy up, so its successor has only what is already
      // in the folder and the database.
      mirevo->stop(SIGKILL);
      ++killed;
      // The old instance has been reaped by now, so the port is free; the same folder is passed on
      // so that the new one picks up the unfinished work.
      mirevo = std::make_unique<Program>(program, root.path, fake.base_url(), "1");
    }
  }
  std::map<std::string, int> applied;
  const auto until = Clock::now() + 120s;
  for (;;) {
    applied.clear();
    // Counts per order and state: a write applied twice shows up as a 2 under a key such as "k-7
    // PREPARED".
    for (const auto& write : fake.applied_writes()) ++applied[write.order_id + " " + write.state];
    // Two steps for each of 1,000 orders make 2,000 keys. After 120 seconds the run goes on with
    // whatever is there.
    if (applied.size() >= 2 * BUMPS || Clock::now() > until) break;
    std::this_thread::sleep_for(50ms);
  }
  // All steps being there does not mean the program is done: a late repeat would still arrive, so
  // the writes are counted again after a pause.
  std::this_thread::sleep_for(500ms);
  applied.clear();
  for (const auto& write : fake.applied_writes()) ++applied[write.order_id + " " + write.state];
  // If a step is missing, the minimum starts at 0 and stays there, which reports MISSED; otherwise
  // the large start value gives way to the first count.
  int fewest = applied.size() == 2 * BUMPS ? 1000000 : 0;
  int most = 0;
  for (const auto& [step, count] : applied) {
    fewest = std::min(fewest, count);
    most = std::max(most, count);
  }
  // Repeated writes and reads count too: 2,200 calls for 1,000 bumps would be 2.20, just within
  // the target.
  const double per_bump = static_cast<double>(calls_to_orders(fake)) / BUMPS;
  std::size_t reads = 0;
  for (const auto& request : fake.requests()) reads += request.method == "GET" && request.path.starts_with("/v2/orders/");
  // A restart finds no poll's versions: each order it caught unfinished is read again.
  std::printf("   of them %zu reads of an order (GET), %zu token status checks\n", reads,
              fake.requests_to("POST", "/oauth2/token/status").size());
  std::printf("   %d bumps, every 10th write reply dropped, %d SIGKILLs: %zu steps applied of %d, each %d to %d times; %.2f Square order calls a bump\n",
              BUMPS, killed, applied.size(), 2 * BUMPS, fewest, most, per_bump);
  std::printf("REPORT|writes applied per step, 1,000 bumps, 10 %% of replies dropped, 5 SIGKILLs (fewest / most)|%d / %d|exactly 1|%s\n",
              fewest, most, fewest == 1 && most == 1 ? "met" : "MISSED");
  std::printf("REPORT|Square calls per bump, 1,000 bumps, 10 %% of replies dropped, 5 SIGKILLs|%.2f|<= 2.2|%s\n",
              per_bump, per_bump <= 2.2 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PROGRAM\n", argv[0]);
    return 2;
  }
  // Has to come before the fakes and the HTTP calls, while no other thread is running.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    latency(argv[1]);
    kills(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "square_ready_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
