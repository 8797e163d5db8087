// A data folder that cannot be written, as on a read-only disk: every
// changing route answers 500, the state and settings files keep every byte,
// the reading routes go on, and once the folder is writable again the next
// change lands on top of what was there. A data folder whose lock cannot be
// taken refuses the start. A full disk: the change answers 500 and
// mirevo.log gets one line naming the save, the file and the OS error.
//
// Root writes through any mode bits, so as root the whole process gives up
// its effective user for the unwritable stretch (glibc changes it for every
// thread, the service's workers included) and takes it back afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files/local_file.h"
#include "platform/platform.h"
#include "log/log.h"
#include "support/private_tmpfs.h"
#include "support/service_fixture.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Mode bits off, and not root, for as long as it lives.
class Unwritable {
 public:
  explicit Unwritable(fs::path dir) : dir_(std::move(dir)) {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.is_regular_file()) {
        files_.push_back(entry.path());
        ::chmod(entry.path().c_str(), 0444);
      }
    }
    ::chmod(dir_.c_str(), 0555);
    if (::geteuid() == 0) dropped_ = ::seteuid(NOBODY) == 0;
  }
  ~Unwritable() {
    if (dropped_) (void)::seteuid(0);
    ::chmod(dir_.c_str(), 0755);
    for (const fs::path& file : files_) ::chmod(file.c_str(), 0644);
  }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;

  // Why the folder can still be written, or nothing when it cannot.
  [[nodiscard]] std::optional<std::string> still_writable() const {
    const fs::path probe = dir_ / "probe";
    if (std::ofstream{probe}) {
      fs::remove(probe);
      return "a file could be created in it";
    }
    for (const fs::path& file : files_) {
      if (std::ofstream{file, std::ios::app}) return file.filename().string() + " could be opened";
    }
    return std::nullopt;
  }

 private:
  fs::path dir_;
  std::vector<fs::path> files_;
  bool dropped_ = false;
};

TEST(DataFolderFaults, AnUnwritableFolderFailsEveryChangeAndKeepsEveryByte) {
  RunningService s;
  const fs::path dir = s.data_dir();
  const fs::path state = dir / "kds_square_state.json";
  const fs::path settings = dir / "kds_settings.json";
  ASSERT_EQ(s.call(json_call("PUT", "/kds-settings", R"({"brand":"Before","title":"T"})")).status,
            200);
  ASSERT_EQ(s.call(json_call("POST", "/kds/item-status",
                             R"({"order_id":"square:A","item_id":"i1","status":"completed"})"))
                .status,
            200);
  ASSERT_EQ(s.call(json_call("POST", "/kds/complete", R"({"order_id":"square:B"})")).status, 200);
  const std::string state_before = read_file(state);
  const std::string settings_before = read_file(settings);
  const std::string settings_reply = s.get("/kds-settings").body;
  const std::set<std::string> names_before = names_in(dir);

  {
    Unwritable unwritable{dir};
    if (const auto why = unwritable.still_writable()) {
      GTEST_SKIP() << "cannot make the data folder unwritable here: " << *why;
    }
    const HttpCall changes[] = {
        json_call("POST", "/kds/complete", R"({"order_id":"square:A"})"),
        json_call("POST", "/kds/complete", R"({"order_id":"square:new"})"),
        json_call("POST", "/kds/recall", R"({"order_id":"square:A"})"),
        json_call("POST", "/kds/status", R"({"order_id":"square:B","status":"active"})"),
        json_call("POST", "/kds/item-status",
                  R"({"order_id":"square:A","item_id":"i2","status":"completed"})"),
        json_call("POST", "/kds/item-status",
                  R"({"order_id":"square:A","item_id":"i1","status":"active"})"),
        json_call("PUT", "/kds-settings", R"({"brand":"After"})"),
        json_call("PUT", "/kds-settings", "{}"),
    };
    for (const HttpCall& c : changes) {
      SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
      const HttpResult r = s.call(c);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, "Internal Server Error");
      EXPECT_EQ(read_file(state), state_before);
      EXPECT_EQ(read_file(settings), settings_before);
    }
    // Reading needs no write.
    EXPECT_EQ(s.get("/kds-settings").body, settings_reply);
    EXPECT_EQ(s.get("/kds/health").status, 200);
    EXPECT_EQ(s.get("/health").status, 200);
  }
  EXPECT_EQ(names_in(dir), names_before) << "no temporary file left behind";

  // Writable again: the next change works and keeps the older ones.
  ASSERT_EQ(s.call(json_call("POST", "/kds/complete", R"({"order_id":"square:C"})")).status, 200);
  const auto orders = nlohmann::json::parse(read_file(state))["orders"];
  EXPECT_EQ(orders["square:A"]["item_statuses"].size(), 1u);
  EXPECT_EQ(orders["square:B"]["status"], "completed");
  EXPECT_EQ(orders["square:C"]["status"], "completed");
  EXPECT_FALSE(orders.contains("square:new"));
  EXPECT_EQ(s.call(json_call("PUT", "/kds-settings", R"({"brand":"After"})")).status, 200);
}

// Whatever keeps the lock from being taken refuses the start, with the
// reason: a second copy could otherwise write the same files. Nothing a link
// points at is made or changed, and no FIFO is waited on.
TEST(DataFolderFaults, AnyLockThatCannotBeTakenRefusesTheStart) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const fs::path& lock, const fs::path& outside)> make;
    const char* reason;  // nullptr: the lock is taken
  };
  const Case cases[] = {
      {"a lock file an ended copy left", [](const fs::path& lock, const fs::path&) {
         write_file(lock, "");
         return std::optional<std::string>{};
       }, nullptr},
      {"a link to a file elsewhere", [](const fs::path& lock, const fs::path& outside) {
         write_file(outside / "target", "keep");
         fs::create_symlink(outside / "target", lock);
         return std::optional<std::string>{};
       }, "it is a link"},
      {"a link to nothing", [](const fs::path& lock, const fs::path& outside) {
         fs::create_symlink(outside / "made", lock);
         return std::optional<std::string>{};
       }, "it is a link"},
      {"a folder", [](const fs::path& lock, const fs::path&) {
         fs::create_directory(lock);
         return std::optional<std::string>{};
       }, "it is not a plain file"},
      {"a FIFO", [](const fs::path& lock, const fs::path&) {
         ::mkfifo(lock.c_str(), 0600);
         return std::optional<std::string>{};
       }, "it is not a plain file"},
      {"another user's file", [](const fs::path& lock, const fs::path&) -> std::optional<std::string> {
         write_file(lock, "");
         ::chmod(lock.c_str(), 0600);
         if (::chown(lock.c_str(), NOBODY, NOBODY) != 0) return "only root can give a file away";
         return std::nullopt;
       }, "it belongs to another user"},
      {"an unreadable file", [](const fs::path& lock, const fs::path&) {
         write_file(lock, "");
         ::chmod(lock.c_str(), 0);
         return std::optional<std::string>{};
       }, ::geteuid() == 0 ? "it may not be read and written" : "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningService s;
    const fs::path outside = s.root() / "outside";
    fs::create_directories(outside);
    const fs::path lock = s.data_dir() / "mirevo.lock";
    if (const auto skip = c.make(lock, outside)) {
      std::cout << "skipped: " << c.name << ": " << *skip << "\n";
      continue;
    }
    const std::optional<std::string> refused = s.service().lock_data_folder();
    if (c.reason == nullptr) {
      EXPECT_FALSE(refused) << *refused;
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(c.reason), std::string::npos) << *refused;
    EXPECT_NE(refused->find(s.data_dir().string()), std::string::npos) << *refused;
    EXPECT_EQ(names_in(outside).count("made"), 0u) << "a link was followed";
    if (fs::exists(outside / "target")) EXPECT_EQ(read_file(outside / "target"), "keep");
  }

  // Held by another copy (a lock on another open file, as another process's).
  RunningService s;
  std::error_code error;
  const platform::FileHandle held = files::lock_folder(s.data_dir(), error);
  ASSERT_TRUE(held.is_open()) << error.message();
  const std::optional<std::string> refused = s.service().lock_data_folder();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("already running"), std::string::npos) << *refused;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Takes every free page of the disk `dir` is on, then gives one back: the
// log's first line fits, a save of more than a page does not.
void fill_all_but_one_page(const fs::path& dir) {
  const fs::path filler = dir / "filler";
  std::FILE* out = std::fopen(filler.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  const std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), out) == block.size() && std::fflush(out) == 0) {
  }
  std::fclose(out);
  const auto size = fs::file_size(filler);
  ASSERT_GT(size, 4096U);
  fs::resize_file(filler, (size / 4096 - 1) * 4096);
}

// The service's whole folder on a small tmpfs in a private mount namespace,
// or skipped where that is not allowed.
TEST(DataFolderFaults, AFullDiskFailsTheChangeAndLogsTheSaveTheFileAndTheError) {
  if (const char* root = std::getenv("MIREVO_FULL_DISK_SERVICE")) {
    ::setenv("TMPDIR", root, 1);  // the service's whole folder on the small disk
    RunningService s;
    const fs::path dir = s.data_dir();
    const fs::path log_file = dir / "mirevo.log";
    // Big enough that its save takes more than the page left.
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(s.call(json_call("POST", "/kds/complete",
                                 R"({"order_id":"square:order-)" + std::to_string(i) + R"("})"))
                    .status,
                200);
    }
    const std::string state_before = read_file(dir / "kds_square_state.json");
    ASSERT_GT(state_before.size(), 8192U);
    log::to_file(log_file);
    fill_all_but_one_page(dir.parent_path());
    const HttpResult r = s.call(json_call(
        "POST", "/kds/item-status", R"({"order_id":"square:order-1","item_id":"i1","status":"completed"})"));
    log::stop_file();
    fs::remove(dir.parent_path() / "filler");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error");
    EXPECT_EQ(read_file(dir / "kds_square_state.json"), state_before);
    const std::vector<std::string> lines = lines_of(read_file(log_file));
    ASSERT_EQ(lines.size(), 1U) << read_file(log_file);
    const std::string& line = lines.front();
    for (const std::string part : {std::string{"POST /kds/item-status"},
                                   std::string{"saving the ticket state file"},
                                   (dir / "kds_square_state.json").string(),
                                   std::string{"No space left on device"}}) {
      EXPECT_NE(line.find(part), std::string::npos) << part << " not in: " << line;
    }
    return;
  }
  const int status =
      run_on_private_tmpfs("/tmp/mirevo-full-disk-service", "2m", "MIREVO_FULL_DISK_SERVICE",
                           "DataFolderFaults.AFullDisk*");
  if (status == NO_PRIVATE_TMPFS) {
    GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs CAP_SYS_ADMIN); "
                    "the full-disk case is not run";
  }
  EXPECT_EQ(status, 0) << "the run inside the mount namespace failed (output above)";
}

}  // namespace
}  // namespace mirevo::test
