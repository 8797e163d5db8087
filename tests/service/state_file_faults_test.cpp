// The ticket state file in a state the service did not leave it in, through
// the running service: a file that cannot be read or is no regular file
// refuses the change (500, logged, left as it is, never a wait), a malformed
// one is moved aside with every byte before the change is saved, and a link
// planted at a temporary name is never followed. Then the group commit: many
// clients at once, every answered change in the file, far fewer saves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kds/state_store.h"
#include "kds/kitchen.h"
#include "support/output_capture.h"
#include "support/service_fixture.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const HttpCall COMPLETE_A = json_call("POST", "/kds/complete", R"({"order_id":"square:A"})");

// A state file of the service's own with `count` completed orders.
std::string make_entries(RunningService& s, int count) {
  for (int i = 0; i < count; ++i) {
    const HttpResult r = s.call(json_call("POST", "/kds/complete",
                                          R"({"order_id":"square:old-)" + std::to_string(i) + "\"}"));
    EXPECT_EQ(r.status, 200);
  }
  return read_file(s.data_dir() / "kds_square_state.json");
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct RefusedCase {
  const char* name;
  // Puts the fault in place; false when this user cannot have it.
  std::function<bool(const fs::path& file)> make;
  std::function<void(const fs::path& file)> undo;
};

TEST(StateFileFaults, AFileThatCannotBeReadOrIsNoFileRefusesTheChangeAndIsLeftAsItIs) {
  const RefusedCase cases[] = {
      {"mode 000",
       [](const fs::path& file) {
         ::chmod(file.c_str(), 0);
         // Mode bits do not stop root: then the whole process, the
         // service's threads included, gives up its effective user.
         if (::geteuid() == 0 && ::seteuid(65534) != 0) return false;
         return ::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0;
       },
       [](const fs::path& file) {
         if (::getuid() == 0) (void)::seteuid(0);
         ::chmod(file.c_str(), 0600);
       }},
      {"a FIFO",
       [](const fs::path& file) {
         fs::rename(file, file.string() + ".kept");
         return ::mkfifo(file.c_str(), 0600) == 0;
       },
       [](const fs::path& file) {
         fs::remove(file);
         fs::rename(file.string() + ".kept", file);
       }},
      {"a folder",
       [](const fs::path& file) {
         fs::rename(file, file.string() + ".kept");
         return fs::create_directory(file);
       },
       [](const fs::path& file) {
         fs::remove(file);
         fs::rename(file.string() + ".kept", file);
       }},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunningService s;
    const fs::path file = s.data_dir() / "kds_square_state.json";
    const std::string before = make_entries(s, 20);
    const std::vector<std::string> names = names_in(s.data_dir());
    std::string log;
    {
      const OutputCapture capture{s.root()};
      const bool made = c.make(file);
      const auto started = Clock::now();
      const HttpResult r = made ? s.call(COMPLETE_A) : HttpResult{};
      const auto took = Clock::now() - started;
      c.undo(file);
      log = capture.text();
      if (!made) {
        std::printf("note: \"%s\" cannot be set up for this user; skipped\n", c.name);
        continue;
      }
      EXPECT_EQ(r.status, 500);
      EXPECT_LT(took, std::chrono::seconds{5}) << "the change waited on the file";
    }
    EXPECT_EQ(read_file(file), before) << "all 20 entries kept";
    EXPECT_EQ(names_in(s.data_dir()), names) << "nothing made beside it";
    EXPECT_NE(log.find("mirevo error: POST /kds/complete: the ticket state file"), std::string::npos) << log;
    // Once the file is back, changes go through on top of it.
    EXPECT_EQ(s.call(COMPLETE_A).status, 200);
    const Json orders = Json::parse(read_file(file))["orders"];
    EXPECT_EQ(orders.size(), 21U);
  }
}

TEST(StateFileFaults, AMalformedFileIsMovedAsideWithEveryByteBeforeTheChangeIsSaved) {
  RunningService s;
  const fs::path file = s.data_dir() / "kds_square_state.json";
  (void)make_entries(s, 3);
  const std::string broken = read_file(file).substr(0, 40);  // cut short: no JSON
  write_file(file, broken);
  std::string log;
  {
    const OutputCapture capture{s.root()};
    EXPECT_EQ(s.call(COMPLETE_A).status, 200);
    log = capture.text();
  }
  EXPECT_EQ(Json::parse(read_file(file))["orders"].size(), 1U);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(s.data_dir())) {
    if (entry.path().filename().string().starts_with("kds_square_state.json.broken-")) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_EQ(read_file(aside[0]), broken);
  EXPECT_NE(log.find("moved aside to " + aside[0].string()), std::string::npos) << log;
}

// The temporary file has a name of its own each time, created exclusively:
// neither the old fixed name nor any other link is followed.
TEST(StateFileFaults, ALinkPlantedAtTheOldTemporaryNameIsNotFollowed) {
  RunningService s;
  const fs::path outside = s.root() / "victim.txt";
  write_file(outside, "keep me");
  const fs::path planted = s.data_dir() / "kds_square_state.tmp";
  fs::create_symlink(outside, planted);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(s.call(COMPLETE_A).status, 200);
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_EQ(Json::parse(read_file(s.data_dir() / "kds_square_state.json"))["orders"].size(), 1U);
}

// With the usual umask, nothing the service writes is readable by others.
TEST(StateFileFaults, TheDataFolderAndItsFilesAreTheOwnersAlone) {
  const mode_t old = ::umask(0022);
  RunningService s;
  EXPECT_EQ(s.call(COMPLETE_A).status, 200);
  EXPECT_EQ(s.call(json_call("PUT", "/kds-settings", R"({"brand":"B"})")).status, 200);
  ::umask(old);
  const auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  };
  EXPECT_EQ(mode(s.data_dir()), 0700U);
  for (const char* name : {"kds_square_state.json", "kds_settings.json", "kds.db"}) {
    EXPECT_EQ(mode(s.data_dir() / name), 0600U) << name;
  }
}

// 16 clients each mark 50 distinct items, first all of one order, then each
// of an order of its own: every answered change is in the file, and the
// saves are far fewer than the changes.
TEST(StateStoreGroupCommit, ChangesThatQueueAreSavedTogetherAndEachAnsweredOneIsInTheFile) {
  constexpr int CLIENTS = 16;
  constexpr int ITEMS = 50;
  RunningService s{{.worker_threads = 32}};
  const fs::path file = s.data_dir() / "kds_square_state.json";
  for (const bool one_order : {true, false}) {
    SCOPED_TRACE(one_order ? "one order" : "an order each");
    const std::uint64_t saves_before = s.service().context().kitchen->store().saves();
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&, c] {
        const std::string order = one_order ? "square:shared" : "square:own-" + std::to_string(c);
        for (int i = 0; i < ITEMS; ++i) {
          const std::string body = R"({"order_id":")" + order + R"(","item_id":"c)" + std::to_string(c) +
                                   "-" + std::to_string(i) + R"(","status":"completed"})";
          if (s.call(json_call("POST", "/kds/item-status", body)).status == 200) ++answered;
        }
      });
    }
    for (auto& t : clients) t.join();
    const std::uint64_t saves = s.service().context().kitchen->store().saves() - saves_before;
    EXPECT_EQ(answered.load(), CLIENTS * ITEMS);
    const Json orders = Json::parse(read_file(file))["orders"];
    for (int c = 0; c < CLIENTS; ++c) {
      const std::string order = one_order ? "square:shared" : "square:own-" + std::to_string(c);
      for (int i = 0; i < ITEMS; ++i) {
        const std::string item = "c" + std::to_string(c) + "-" + std::to_string(i);
        EXPECT_TRUE(orders[order]["item_statuses"].contains(item)) << order << " " << item;
      }
    }
    std::printf("%d changes in %llu saves\n", CLIENTS * ITEMS, static_cast<unsigned long long>(saves));
    EXPECT_LT(saves, static_cast<std::uint64_t>(CLIENTS * ITEMS / 2));
  }
}

}  // namespace
}  // namespace mirevo::test
