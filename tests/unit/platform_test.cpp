// The POSIX platform layer: token protection and its key file, the secure
// random source, the connect probe, null stdio, opening a URL, the error text.
#include "platform/platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <thread>

#include "support/scoped_env.h"
#include "support/service_fixture.h"

namespace mirevo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// Tag that protect() puts in front of its base64 text. The tests cut these five characters off to
// reach the raw bytes, or swap them for another tag to check that it is refused.
constexpr std::string_view PREFIX = "gcm1:";

// Takes well-formed base64 whose length is a multiple of four. EVP_DecodeBlock counts padding as
// zero bytes, so the number of "=" signs is taken off afterwards: 60 characters ending in one "="
// decode to 45 bytes, of which 44 are kept.
std::vector<unsigned char> decode(std::string_view b64) {
  std::vector<unsigned char> out(b64.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  const std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// EVP_EncodeBlock also writes a closing NUL that its return value leaves out, so the buffer needs
// one byte more than the text. Three bytes give 4 * 1 + 1 = 5, and the resize then cuts it to the
// 4 real characters.
std::string encode(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      bytes.data(), static_cast<int>(bytes.size()))));
  return out;
}

// Puts a variable back as it was when the test ends.

class TokenProtection : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so no test finds a key file made by another.
  TempDir dir_{"mirevo-protect"};
  [[nodiscard]] fs::path key_file() const { return dir_.path() / "token.key"; }
};

TEST_F(TokenProtection, RoundTripsEverySecretAndNeverStoresItInTheClear) {
  // The UTF-8 literal is split before the "e" because a \x escape would otherwise take that letter
  // as one more hex digit. The NUL case passes its length, 3 + 1 + 6 = 10, since a plain literal
  // would end at the NUL.
  const std::vector<std::string> secrets = {"", "EAAAl-access-token",
                                            "Gr\xC3\xBC\xC3\x9F"
                                            "e \xE2\x9C\x93",
                                            std::string("nul\0inside", 10), std::string(100000, 'x')};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret.substr(0, 20));
    const std::string stored = platform::protect(secret, key_file());
    EXPECT_TRUE(stored.starts_with(PREFIX));
    EXPECT_EQ(stored.find_first_of("\r\n\t "), std::string::npos) << "not one printable line";
    // The empty secret has to be skipped: an empty string is found at position 0 of any text.
    if (secret.size() >= 4) EXPECT_EQ(stored.find(secret), std::string::npos);
    EXPECT_EQ(platform::unprotect(stored, key_file()), secret);
  }
}

TEST_F(TokenProtection, MakesOneKeyFileWithMode0600WhateverTheUmask) {
  // With no mask the file gets just the mode it was created with, so a careless 0666 would show up
  // below. The mask belongs to the whole process and has to be put back right after the call.
  const mode_t old_mask = ::umask(0);  // the file must not inherit a permissive mask...
  const std::string first = platform::protect("a", key_file());
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  // 07777 drops the file type bits but keeps setuid, setgid and sticky, so those must be clear
  // too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 32);

  ::umask(0777);  // ...nor lose its owner bits to a strict one
  const TempDir other{"mirevo-protect-umask"};
  // A mask of 0777 strips every permission bit from a newly created file, even when 0600 is asked
  // for. The key file can only end up as 0600 if its mode is set separately after creation.
  const std::string stored = platform::protect("b", other.path() / "token.key");
  ::umask(old_mask);
  ASSERT_EQ(::stat((other.path() / "token.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(platform::unprotect(stored, other.path() / "token.key"), "b");

  // The key is reused, and a fresh nonce makes equal secrets look different.
  const std::string again = platform::protect("a", key_file());
  EXPECT_NE(first, again);
  EXPECT_EQ(platform::unprotect(first, key_file()), "a");
  EXPECT_EQ(platform::unprotect(again, key_file()), "a");
  // Any helper file used while the key was being made would show up here beside it.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename(), "token.key") << "left behind: " << entry.path();
  }
}

TEST_F(TokenProtection, TamperedOrForeignValuesDoNotUnprotect) {
  const std::string stored = platform::protect("the-refresh-token", key_file());
  const std::vector<unsigned char> blob = decode(stored.substr(PREFIX.size()));
  // The layout is a 12-byte nonce, the ciphertext and a 16-byte tag. GCM ciphertext is as long as
  // its text, 17 bytes here, which makes 45. The offsets below rely on this.
  ASSERT_EQ(blob.size(), 12 + 17 + 16u);

  struct Row {
    const char* label;
    std::string value;
  };
  std::vector<Row> rows;
  // One offset for each part of the blob: the nonce is bytes 0 to 11, the ciphertext 12 to 28 and
  // the tag 29 to 44.
  for (const auto& [label, offset] :
       {std::pair{"nonce byte", 0}, {"ciphertext byte", 14}, {"tag byte", 44}}) {
    std::vector<unsigned char> flipped = blob;
    flipped[static_cast<std::size_t>(offset)] ^= 0x01;
    rows.push_back({label, std::string(PREFIX) + encode(flipped)});
  }
  // The 44 bytes left are still valid base64 and long enough for a nonce and a tag, so only the
  // authentication check can refuse them.
  std::vector<unsigned char> shortened(blob.begin(), blob.end() - 1);
  rows.push_back({"truncated", std::string(PREFIX) + encode(shortened)});
  rows.push_back({"too short for a tag", std::string(PREFIX) + encode({1, 2, 3})});
  rows.push_back({"empty", ""});
  rows.push_back({"plain token", "the-refresh-token"});
  // The payload is untouched here and in the next row, so the refusal must come from the prefix
  // alone.
  rows.push_back({"unknown version", "gcm2:" + stored.substr(PREFIX.size())});
  rows.push_back({"Windows form", "dpapi1:" + stored.substr(PREFIX.size())});
  rows.push_back({"not base64", std::string(PREFIX) + "!!!!"});
  // The space replaces the first base64 character instead of being added, so the length stays a
  // multiple of four.
  rows.push_back({"base64 with a space", std::string(PREFIX) + " " + stored.substr(PREFIX.size() + 1)});
  rows.push_back({"prefix only", std::string(PREFIX)});
  const TempDir other{"mirevo-protect-other"};
  // Well formed and holding the same text; only the key differs.
  rows.push_back({"another key's value", platform::protect("the-refresh-token", other.path() / "token.key")});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(platform::unprotect(row.value, key_file()), std::nullopt);
  }
  EXPECT_EQ(platform::unprotect(stored, key_file()), "the-refresh-token") << "the original still works";
}

TEST_F(TokenProtection, UnprotectWithoutAKeyFailsAndMakesNone) {
  const TempDir other{"mirevo-protect-src"};
  // Protected with a key in another folder, so that nothing has created this test's own key file
  // before unprotect() looks for it.
  const std::string stored = platform::protect("x", other.path() / "token.key");
  EXPECT_EQ(platform::unprotect(stored, key_file()), std::nullopt);
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(TokenProtection, RefusesAKeyFileThatOthersCanReachOrThatIsNotAPlainFile) {
  const std::string stored = platform::protect("secret", key_file());
  const fs::path real = dir_.path() / "real.key";
  // The good key is kept aside: each row starts from a copy of it, and the symbolic link row
  // points at it. That link leads to the right bytes, so it can only be refused for being a link.
  fs::copy_file(key_file(), real);
  struct Row {
    const char* label;
    std::function<void()> make;
  };
  const std::vector<Row> rows = {
      {"group can read", [&] { ::chmod(key_file().c_str(), 0640); }},
      {"others can read", [&] { ::chmod(key_file().c_str(), 0604); }},
      {"group can write", [&] { ::chmod(key_file().c_str(), 0620); }},
      {"others can write", [&] { ::chmod(key_file().c_str(), 0602); }},
      {"symbolic link",
       [&] {
         fs::remove(key_file());
         fs::create_symlink(real, key_file());
       }},
      {"wrong size",
       [&] {
         fs::remove(key_file());
         // Five bytes instead of 32. The mode is set to 0600 afterwards so that the size is the
         // only thing wrong.
         test::write_file(key_file(), "short");
         ::chmod(key_file().c_str(), 0600);
       }},
      {"a folder",
       [&] {
         fs::remove(key_file());
         fs::create_directory(key_file());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // remove_all copes with a file, a link or a folder, and it removes a link without following
    // it, so real.key survives for the next row.
    fs::remove_all(key_file());
    fs::copy_file(real, key_file());
    ::chmod(key_file().c_str(), 0600);
    // Shows that the reset worked, so the refusal below is due to the row's change and not to a
    // leftover.
    ASSERT_EQ(platform::unprotect(stored, key_file()), "secret") << "baseline";
    row.make();
    EXPECT_EQ(platform::unprotect(stored, key_file()), std::nullopt);
    // protect() must throw and not quietly make a new key, because values stored under the old one
    // could then no longer be opened.
    EXPECT_THROW((void)platform::protect("new", key_file()), platform::PlatformError);
  }
}

TEST_F(TokenProtection, ConcurrentFirstUsesAgreeOnOneKey) {
  // Sized before the threads start, so each writes only its own element and no lock is needed. If
  // two threads each made and used a key of their own, only one key would stay in the file and the
  // other thread's value would not open below.
  std::vector<std::string> stored(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    threads.emplace_back([&, i] { stored[i] = platform::protect("t" + std::to_string(i), key_file()); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(platform::unprotect(stored[i], key_file()), "t" + std::to_string(i));
  }
}

TEST(SecureRandom, GivesFreshBytesOfTheAskedSize) {
  EXPECT_TRUE(platform::secure_random_bytes(0).empty());
  const auto a = platform::secure_random_bytes(32);
  const auto b = platform::secure_random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two honest draws of 32 bytes match with a chance of 1 in 2^256, so this does not fail by bad
  // luck.
  EXPECT_NE(a, b);
  EXPECT_EQ(platform::secure_random_bytes(3u << 20).size(), 3u << 20) << "more than one chunk";
}

// Binds to port 0, which lets the kernel pick a free port, and reads the choice back with
// getsockname. The port is given in host byte order, and the caller must close the returned
// descriptor.
int loopback_listener(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

TEST(Ipv4Connect, EstablishedMeansTrueEveryErrorFalse) {
  std::uint16_t open_port = 0;
  const int open = loopback_listener(16, open_port);
  // Opening a listener and closing it at once yields a port number on which nothing listens any
  // more, so a connection there is refused.
  std::uint16_t closed_port = 0;
  ::close(loopback_listener(1, closed_port));
  // Nobody calls accept: the kernel completes the handshake for a listening socket by itself, and
  // that is enough to count as connected.
  EXPECT_TRUE(platform::ipv4_connect_succeeds("127.0.0.1", open_port, 1s));
  EXPECT_FALSE(platform::ipv4_connect_succeeds("127.0.0.1", closed_port, 1s));
  // The name would lead to the open listener if it were looked up, so false shows that names are
  // not resolved.
  EXPECT_FALSE(platform::ipv4_connect_succeeds("localhost", open_port, 1s)) << "addresses only";
  EXPECT_FALSE(platform::ipv4_connect_succeeds("::1", open_port, 1s));
  ::close(open);
}

// A listener whose queue is full drops connection requests: only the limit ends the wait.
TEST(Ipv4Connect, GivesUpAtItsLimitWhenNothingAnswers) {
  std::uint16_t port = 0;
  const int full = loopback_listener(0, port);
  std::vector<int> fillers;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // With a backlog of 0 a few connections fill the queue. The sockets do not block, so the
  // connects that get no answer return at once instead of hanging the test.
  for (int i = 0; i < 8; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::ipv4_connect_succeeds("127.0.0.1", port, 300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  // The 10 ms below the 300 ms limit allow for timer rounding; the 5 s bound below is wide so that
  // a busy machine does not fail the test.
  EXPECT_GE(took, 290ms) << "ended by something other than the limit";
  EXPECT_LT(took, 5s);
  for (int fd : fillers) ::close(fd);
  ::close(full);
}

// Runs `body` in a child process and gives its exit status.
int in_child(const std::function<int()>& body) {
  // The descriptor changes stay in the child, so the test runner keeps its own output streams.
  const pid_t pid = ::fork();
  // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
  // could otherwise print the same output twice.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit normally, such as one killed by a signal; it differs
  // from the codes the body below returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

bool is_dev_null(int fd) {
  struct stat got {};
  struct stat null {};
  // Compares device numbers, not paths, so it does not matter how the descriptor was opened. A
  // closed descriptor makes fstat fail and gives false.
  return ::fstat(fd, &got) == 0 && ::stat("/dev/null", &null) == 0 && got.st_rdev == null.st_rdev &&
         S_ISCHR(got.st_mode);
}

bool is_writable(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // The access mode is a value inside the flags, not a single bit, so it has to be masked out
  // before comparing. A closed descriptor gives -1.
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

// How fd 1 and 2 look when the program starts, and whether each should end
// up as a writable null device or be left alone.
TEST(AttachNullStdio, FillsOnlyTheMissingStreams) {
  enum class Start { closed, null_read_only, other_file };
  struct Row {
    const char* label;
    std::vector<int> also_closed;  // beyond fd 1 and 2: a closed 0 is handed out first
    Start out;
    Start err;
  };
  const std::vector<Row> rows = {
      {"stdout closed", {}, Start::closed, Start::other_file},
      {"stderr closed", {}, Start::other_file, Start::closed},
      {"both closed", {}, Start::closed, Start::closed},
      {"0, 1 and 2 closed", {0}, Start::closed, Start::closed},
      {"read-only null devices", {}, Start::null_read_only, Start::null_read_only},
      {"real streams", {}, Start::other_file, Start::other_file},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const int status = in_child([&] {
      const int other = ::open("/dev/zero", O_RDONLY);  // stands in for a stream left as it was
      const int null_read_only = ::open("/dev/null", O_RDONLY);
      for (const auto& [fd, start] : {std::pair{1, row.out}, {2, row.err}}) {
        if (start == Start::closed)
          ::close(fd);
        else
          ::dup2(start == Start::other_file ? other : null_read_only, fd);
      }
      // Done only after the two opens above: open hands out the lowest free number, so an earlier
      // close of 0 would have given it to one of them.
      for (int fd : row.also_closed) ::close(fd);
      platform::attach_null_stdio();
      for (const auto& [fd, start] : {std::pair{1, row.out}, {2, row.err}}) {
        const bool replaced = is_dev_null(fd) && is_writable(fd) && ::write(fd, "x", 1) == 1;
        // The exit status names the stream at fault: 11 or 12 when fd 1 or 2 was not made a
        // writable null device, 21 or 22 when one that should have stayed was replaced.
        if (start != Start::other_file && !replaced) return 10 + fd;
        if (start == Start::other_file && is_dev_null(fd)) return 20 + fd;
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

// The browser may outlive the service: it must get no descriptor of ours
// (such as the listening socket), only the null device as its output.
TEST(OpenUrl, RunsBrowserWithTheUrlAsItsOneArgumentAndNothingOfOurs) {
  const TempDir dir{"mirevo-open-url"};
  const fs::path script = dir.path() / "browser";
  const fs::path log = dir.path() / "opened";
  constexpr int INHERITABLE_FD = 57;
  // dup2 leaves close-on-exec off on the new descriptor, so it would reach the browser unless
  // open_url() prevents that. The script below has the number 57 written into it and must change
  // along with the constant.
  ASSERT_EQ(::dup2(::open("/dev/null", O_RDONLY), INHERITABLE_FD), INHERITABLE_FD);
  // The fake browser logs its argument count, its first argument, where its standard output leads
  // and whether descriptor 57 is open.
  test::write_file(script,
                   "#!/bin/sh\necho noise\n"
                   "[ -e /proc/$$/fd/57 ] && held=ours || held=none\n"
                   "printf '%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$(readlink /proc/$$/fd/1)\" \"$held\" >> '" +
                       log.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  const ScopedEnv browser("BROWSER", script.string());
  // The space, semicolon, $() and quotes would be split or run if the URL passed through a shell
  // unquoted.
  const std::string url = "http://127.0.0.1:8003/?a=b c;$(touch x)'\"";
  platform::open_url(url);
  std::string seen;
  // The browser runs on its own after open_url() returns, so its log is polled for up to 200 * 25
  // ms = 5 s.
  for (int i = 0; i < 200 && seen.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    seen = fs::exists(log) ? test::read_file(log) : "";
  }
  ::close(INHERITABLE_FD);
  EXPECT_EQ(seen, "1|" + url + "|/dev/null|none\n");
  // A shell that evaluated the URL would have run touch and left this file in the working
  // directory.
  EXPECT_FALSE(fs::exists("x"));
}

TEST(OpenUrl, AMissingBrowserProgramIsNoFailure) {
  // Nothing exists at this path, so the program cannot be started, and that must not reach the
  // caller as an exception.
  const ScopedEnv browser("BROWSER", "/nonexistent/mirevo-browser");
  EXPECT_NO_THROW(platform::open_url("http://127.0.0.1:8003"));
}

TEST(ShowError, WritesTheMessageToStandardErrorWithoutADesktop) {
  // With both display variables absent there is no desktop to show a window on, which leaves
  // standard error.
  const ScopedEnv display("DISPLAY", std::nullopt);
  const ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ::testing::internal::CaptureStderr();
  platform::show_error("Mirevo could not start \xE2\x9C\x93");
  // The message arrives byte for byte, UTF-8 included, with one newline added.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Mirevo could not start \xE2\x9C\x93\n");
}

TEST(UserFolders, ComeFromTheEnvironmentThenThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once because getpwuid returns static storage that a later password lookup may
  // overwrite.
  const std::string from_passwd = entry->pw_dir;
  struct Row {
    std::optional<std::string> home;
    fs::path expected;
  };
  // An empty HOME counts as absent and falls back to the password database, while a path with a
  // space is kept whole.
  for (const Row& row :
       std::vector<Row>{{"/srv/h me", "/srv/h me"}, {"", from_passwd}, {std::nullopt, from_passwd}}) {
    SCOPED_TRACE(row.home.value_or("(absent)"));
    const ScopedEnv home("HOME", row.home);
    EXPECT_EQ(platform::home_dir(), row.expected);
  }
  // Unlike HOME, an empty value here stays an empty string; only an absent variable gives nullopt.
  for (const std::optional<std::string>& local :
       {std::optional<std::string>{" /x/y "}, {""}, {std::nullopt}}) {
    SCOPED_TRACE(local.value_or("(absent)"));
    const ScopedEnv env("LOCALAPPDATA", local);
    EXPECT_EQ(platform::local_app_data(), local) << "given as it is, untrimmed";
  }
}

}  // namespace
}  // namespace mirevo
