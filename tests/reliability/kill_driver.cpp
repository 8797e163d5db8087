// The built program killed with SIGKILL at random moments while two clients
// stream ticket changes at it, 50 times over one data folder: after every
// kill the state file parses, and it holds every change that was answered
// 200 before the kill, from this round and every earlier one; after every
// start the kitchen's record holds every completion answered before.
//
// The program serves the fixed port 8003, so driver_test.sh runs this in a
// network namespace of its own; MIREVO_PROGRAM names the program. The kill
// moments come from a seed that is printed; MIREVO_KILL_SEED replays one.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "kds/kitchen_record.h"
#include "reliability/load_process.h"
#include "reliability/state_file_marks.h"
#include "support/http_client.h"
#include "support/service_fixture.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int ROUNDS = 50;
constexpr int WRITERS = 2;
constexpr std::uint16_t PORT = 8003;
constexpr int LONGEST_DELAY_MS = 200;  // from the first change to the kill

// One change answered 200, and what the file must show for it.
using Fact = StateMark;

class Program {
 public:
  Program(const std::string& program, const fs::path& root) {
    const std::string err = (root / "stderr.log").string();
    const std::string cwd = (root / "cwd").string();
    const pid_t child = ::fork();
    if (child == 0) {
      // Only async-signal-safe calls until exec.
      const int null_fd = ::open("/dev/null", O_RDWR);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(err_fd, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = child;
  }
  ~Program() { kill(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] bool wait_until_serving() const { return load::wait_until_serving(pid_, PORT, 30s); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class Writers {
 public:
  explicit Writers(int round) {
    for (int w = 0; w < WRITERS; ++w) {
      threads_.emplace_back([this, round, w] { write(round, w); });
    }
  }
  // After the kill: every call in flight fails at once.
  std::vector<Fact> stop() {
    stopping_ = true;
    for (std::thread& t : threads_) t.join();
    return std::move(answered_);
  }
  [[nodiscard]] bool started() const { return sent_ > 0; }

 private:
  static HttpCall post(const std::string& path, const Json& body) {
    return json_call("POST", path, body.dump());
  }

  // Each change leaves a mark no later change of this stream takes away:
  // items of one order marked one by one, and orders changed once each.
  void write(int round, int writer) {
    const std::string tag = "r" + std::to_string(round) + "w" + std::to_string(writer);
    for (int k = 0; !stopping_; ++k) {
      Fact fact;
      HttpCall c;
      const std::string n = tag + "k" + std::to_string(k);
      switch (k % 4) {
        case 0:
          fact = {"square:items-" + tag, "item-" + std::to_string(k), "completed", ""};
          c = post(
              "/kds/item-status",
              {{"order_id", fact.order_id}, {"item_id", fact.item_id}, {"status", "completed"}});
          break;
        case 1:
          fact = {"square:done-" + n, "", "completed", ""};
          c = post("/kds/complete", {{"order_id", fact.order_id}});
          break;
        case 2:
          fact = {"kept-" + n, "", "active", ""};
          c = post("/kds/status", {{"order_id", fact.order_id}, {"status", "active"}});
          break;
        default:
          fact = {"recalled-" + n, "", "active", ""};
          c = post("/kds/recall", {{"order_id", fact.order_id}});
          break;
      }
      ++sent_;
      const HttpResult r = http_call(PORT, c);
      if (r.status != 200) continue;  // the kill came first
      fact.updated_at = Json::parse(r.body).value("updated_at", "");
      std::lock_guard lock{mutex_};
      answered_.push_back(std::move(fact));
    }
  }

  std::atomic<bool> stopping_{false};
  std::atomic<int> sent_{0};
  std::mutex mutex_;  // guards answered_
  std::vector<Fact> answered_;
  std::vector<std::thread> threads_;
};

// The answered completions the record lacks, once the start's reconciliation
// has had up to 10 s to write them.
std::vector<std::string> unrecorded(const fs::path& database, const std::vector<Fact>& answered) {
  std::vector<std::string> lacking;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    std::set<std::pair<std::string, std::int64_t>> kept;
    try {
      db::Database engine("sqlite:///" + database.generic_string());
      db::Session session = engine.session();
      for (const db::Row& row : session.query(
               "SELECT order_id, at_ms FROM kds_events WHERE kind = 'completed'")) {
        kept.emplace(row[0].value_or(""), std::stoll(row[1].value_or("0")));
      }
    } catch (const db::DbError&) {
      // Not made yet, or busy: asked again.
    }
    lacking.clear();
    for (const Fact& fact : answered) {
      if (fact.status != "completed" || !fact.item_id.empty()) continue;
      if (!kept.contains({fact.order_id, utc_ms_of(fact.updated_at).value_or(-1)})) {
        lacking.push_back(fact.order_id);
      }
    }
    if (lacking.empty()) return lacking;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return lacking;
}

unsigned seed() {
  if (const char* given = std::getenv("MIREVO_KILL_SEED"); given != nullptr && *given != '\0') {
    return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  }
  return std::random_device{}();
}

TEST(KillDuringTicketChanges, TheStateFileIsValidAndKeepsEveryAnsweredChange) {
  const char* program = std::getenv("MIREVO_PROGRAM");
  ASSERT_NE(program, nullptr) << "run through driver_test.sh, which names the program";
  ASSERT_EQ(http_get(PORT, "/health").status, 0)
      << "port 8003 answers already: run in a network namespace of its own";
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const unsigned s = seed();
  std::cout << "kill moments from MIREVO_KILL_SEED=" << s << std::endl;
  RecordProperty("seed", std::to_string(s));
  std::mt19937 random{s};
  std::uniform_int_distribution<int> delay_ms{0, LONGEST_DELAY_MS};

  TempDir root{"mirevo-kill"};
  fs::create_directories(root.path() / "cwd");
  ::setenv("LOCALAPPDATA", (root.path() / "local").c_str(), 1);
  ::setenv("DATABASE_URL", "", 1);  // set, even empty, it beats any .env file
  ::setenv("BROWSER", "true", 1);
  const fs::path state_file = root.path() / "local" / "Mirevo" / "kds_square_state.json";
  const fs::path database = root.path() / "local" / "Mirevo" / "kds.db";

  std::vector<Fact> answered;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(s));
    Program mirevo{program, root.path()};
    ASSERT_TRUE(mirevo.wait_until_serving()) << read_file(root.path() / "stderr.log");
    const std::vector<std::string> lacking = unrecorded(database, answered);
    ASSERT_TRUE(lacking.empty()) << lacking.size() << " answered completions are not in the record, "
                                 << lacking.front();
    Writers writers{round};
    while (!writers.started()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    mirevo.kill();
    for (Fact& fact : writers.stop()) answered.push_back(std::move(fact));

    if (answered.empty()) continue;  // nothing was answered yet: no file is owed
    const Json document = Json::parse(read_file(state_file), nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << "the state file is not JSON";
    const Json& orders = member(document, "orders");
    ASSERT_TRUE(orders.is_object());
    for (const Fact& fact : answered) {
      const std::string lack = missing(orders, fact);
      ASSERT_EQ(lack, "") << fact.order_id << " " << fact.item_id;
    }
  }
  std::cout << answered.size() << " changes answered 200 over " << ROUNDS << " kills, all kept"
            << std::endl;
}

}  // namespace
}  // namespace mirevo::test
