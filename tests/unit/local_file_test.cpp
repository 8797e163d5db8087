// Replacing a local file: owner-only whatever the umask, a temporary file of
// its own name that is never a link and never left behind, the old text kept
// on a failure before the rename; reading never waits; the data folder's lock
// and what an ended copy left in it.
#include "files/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/service_fixture.h"

namespace mirevo {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LocalFile, AReplacedFileIsTheOwnersAloneWhateverTheUmask) {
  TempDir dir{"mirevo-files"};
  const fs::path file = dir.path() / "sub" / "f.json";
  for (const mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    files::replace_file(file, "text " + std::to_string(mask));
    ::umask(old);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(read_file(file), "text " + std::to_string(mask));
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"f.json"});
  }
}

TEST(LocalFile, TheTemporaryFileIsNeverALink) {
  TempDir dir{"mirevo-files"};
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "keep");
  const fs::path link = dir.path() / "f.json.tmp-1-000000000000";
  fs::create_symlink(victim, link);
  std::error_code error;
  const platform::FileHandle handle = platform::create_new_file(link, error);
  EXPECT_FALSE(handle.is_open());
  EXPECT_EQ(error, std::errc::file_exists);
  EXPECT_EQ(read_file(victim), "keep");
  // And replace_file picks names of its own, so the link stays as it was.
  files::replace_file(dir.path() / "f.json", "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(victim), "keep");
}

TEST(LocalFile, AFailureBeforeTheRenameKeepsTheOldTextAndLeavesNothing) {
  TempDir dir{"mirevo-files"};
  const fs::path file = dir.path() / "f.json";
  write_file(file, "old");
  fs::create_directory(dir.path() / "folder.json");
  // Renaming a file onto a folder fails after the temporary file is written.
  EXPECT_THROW(files::replace_file(dir.path() / "folder.json", "new"), fs::filesystem_error);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f.json", "folder.json"}));
  EXPECT_EQ(read_file(file), "old");
}

TEST(LocalFile, OpeningForReadingNeverWaits) {
  TempDir dir{"mirevo-files"};
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(files::open_local_file(fifo).kind, platform::FileKind::not_regular);
  EXPECT_FALSE(files::read_local_json(fifo).has_value());
  EXPECT_EQ(files::open_local_file(dir.path()).kind, platform::FileKind::not_regular);
  EXPECT_EQ(files::open_local_file(dir.path() / "none").kind, platform::FileKind::missing);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{2});
}

TEST(LocalFile, TheFolderLockIsHeldOnceAndClearsWhatAnEndedCopyLeft) {
  TempDir dir{"mirevo-files"};
  write_file(dir.path() / "kds_square_state.json.tmp-99-0123456789ab", "half");
  write_file(dir.path() / "kds_square_state.json", "{}");
  std::error_code error;
  const platform::FileHandle first = files::lock_folder(dir.path(), error);
  ASSERT_TRUE(first.is_open()) << error.message();
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"kds_square_state.json", "mirevo.lock"}));
  // flock locks belong to the open file, so a second open in this process
  // meets the first lock just as another process would.
  const platform::FileHandle second = files::lock_folder(dir.path(), error);
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(error, std::errc::resource_unavailable_try_again);
  // Not handed to a child process.
  EXPECT_NE(::fcntl(static_cast<int>(first.native()), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace mirevo
