/*
 * Creates a throwaway PostgreSQL cluster and controls it by running initdb and pg_ctl as child
 * processes. The constructor finds the programs, makes a work folder and leaves the server
 * running; if the programs are not found, the object stays empty and its destructor has nothing to
 * do. Commands go through run(), which collects their output in a log that fail() puts into its
 * exception. running_ changes only after pg_ctl reports success, and tells the destructor whether
 * to stop a server before deleting the folder.
 */
#include "reliability/private_postgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/service_fixture.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;

bool executable(const fs::path& file) { return ::access(file.c_str(), X_OK) == 0; }

// initdb and pg_ctl from PATH, else from the newest /usr/lib/postgresql/N/bin.
fs::path find_bindir() {
  std::vector<fs::path> candidates;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream entries{path};
    for (std::string entry; std::getline(entries, entry, ':');) {
      if (!entry.empty()) candidates.emplace_back(entry);
    }
  }
  std::vector<fs::path> versions;
  std::error_code ec;
  // With ec, a missing folder gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    versions.push_back(entry.path() / "bin");
  }
  // Compares as numbers, newest first: 16 comes before 9, which text order would reverse. A name
  // that is no number counts as 0 and goes last.
  std::sort(versions.begin(), versions.end(), [](const fs::path& a, const fs::path& b) {
    const auto number = [](const fs::path& p) {
      return std::atoi(p.parent_path().filename().c_str());
    };
    return number(a) > number(b);
  });
  candidates.insert(candidates.end(), versions.begin(), versions.end());
  for (const fs::path& dir : candidates) {
    if (executable(dir / "initdb") && executable(dir / "pg_ctl")) {
      // A PATH entry may hold links into the real folder, where postgres lives.
      return fs::canonical(dir / "initdb", ec).parent_path();
    }
  }
  return {};
}

// Full paths are needed because run() uses execv, which does not search PATH.
fs::path find_runuser() {
  for (const char* file : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"}) {
    if (executable(file)) return file;
  }
  throw std::runtime_error("running as root, but runuser was not found");
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still 0, so bind lets the kernel choose a port and getsockname reads it back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

PrivatePostgres::PrivatePostgres() {
  const fs::path bindir = find_bindir();
  if (bindir.empty()) return;
  std::string pattern = (fs::temp_directory_path() / "mirevo-private-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X's in pattern with the real name. work_ is set only now, so cleanup
  // can only remove a folder made here.
  work_ = pattern;
  bindir_ = bindir;
  // The destructor does not run for a constructor that throws, so the folder must be removed here.
  try {
    if (::geteuid() == 0) runuser_ = find_runuser();
    make_cluster();
  } catch (...) {
    std::error_code ec;
    fs::remove_all(work_, ec);
    throw;
  }
}

void PrivatePostgres::make_cluster() {
  fs::create_directories(work_ / "socket");
  if (::geteuid() == 0) {
    // The server refuses to run as root.
    const passwd* server_user = ::getpwnam("postgres");
    if (server_user == nullptr) fail("running as root, but there is no postgres user");
    // mkdtemp makes the folder with mode 0700, owned by root. Without the chown, the postgres user
    // could not enter it or create data in it.
    for (const fs::path& p : {work_, work_ / "socket"}) {
      if (::chown(p.c_str(), server_user->pw_uid, server_user->pw_gid) != 0) fail("chown failed");
    }
  }
  // The user made here is the one url() names. Fixed encoding and locale keep sorting and text
  // handling independent of the machine's settings.
  if (run("initdb", {"-D", (work_ / "data").string(), "-U", "mirevo", "-E", "UTF8", "--locale=C",
                     "--auth=trust", "--no-sync"}) != 0) {
    fail("initdb failed");
  }
  // A port can be taken between the pick and the server's bind: try a few.
  for (int attempt = 0; attempt < 10 && !running_; ++attempt) {
    port_ = free_port();
    write_config();
    try {
      start();
    } catch (const std::runtime_error&) {
      // Without this text in the log the cause is not the port, and another round would not help,
      // so the error goes on to the constructor's cleanup.
      if (read_file(work_ / "server.log").find("could not bind") == std::string::npos) throw;
    }
  }
  if (!running_) fail("no free port for the server");
}

PrivatePostgres::~PrivatePostgres() {
  // Uses run() rather than stop(), which would throw from a destructor on a failed shutdown. An
  // immediate stop is enough for data about to be deleted, and -w keeps the folder in place until
  // the server is gone.
  if (running_)
    (void)run("pg_ctl", {"-D", (work_ / "data").string(), "-m", "immediate", "-w", "stop"});
  if (!work_.empty()) {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
}

std::string PrivatePostgres::url() const {
  return "postgresql://mirevo@127.0.0.1:" + std::to_string(port_) + "/postgres";
}

void PrivatePostgres::stop(StopMode mode) {
  // An immediate stop skips the shutdown checkpoint, so the next start() goes through crash
  // recovery.
  const char* how = mode == StopMode::fast ? "fast" : "immediate";
  if (run("pg_ctl", {"-D", (work_ / "data").string(), "-m", how, "-w", "-t", "30", "stop"}) != 0) {
    fail("pg_ctl stop failed");
  }
  running_ = false;
}

void PrivatePostgres::start() {
  if (run("pg_ctl", {"-D", (work_ / "data").string(), "-l", (work_ / "server.log").string(), "-w",
                     "-t", "30", "start"}) != 0) {
    fail("pg_ctl start failed");
  }
  running_ = true;
}

void PrivatePostgres::write_config() const {
  // Later lines win, so a retry with another port just appends.
  std::ofstream conf{work_ / "data" / "postgresql.conf", std::ios::app};
  // The sync settings trade durability for speed. With synchronous_commit off, commits reported
  // just before an immediate stop may be missing after the restart, so a test must not count on
  // them.
  conf << "listen_addresses = '127.0.0.1'\nport = " << port_ << "\nunix_socket_directories = '"
       << (work_ / "socket").string() << "'\nfsync = off\nsynchronous_commit = off\n"
       << "full_page_writes = off\n";
}

int PrivatePostgres::run(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> words;
  // As root, run("pg_ctl", {"-D", ...}) becomes runuser -u postgres -- bindir/pg_ctl -D ...; the
  // "--" keeps runuser from taking the program's options as its own.
  if (!runuser_.empty()) words = {runuser_.string(), "-u", "postgres", "--"};
  words.push_back((bindir_ / program).string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Taken only once words is complete, since growing the vector could move the strings and leave
  // these pointers dangling.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string log = (work_ / "setup.log").string();

  // Only async-signal-safe calls between fork and exec: the test process has threads.
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Opened before runuser switches the user, so the log needs no write permission for postgres.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (null_in >= 0) ::dup2(null_in, 0);
    // The server user may not enter the test's working directory.
    if (::chdir("/") != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait. Without the retry, status would still be 0 and read as
  // success.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code; 128 makes it count as a failure for callers that
  // test for 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void PrivatePostgres::fail(const std::string& what) const {
  // The logs are copied into the message because the constructor's cleanup deletes the files
  // before a caller sees the exception.
  throw std::runtime_error("private PostgreSQL: " + what + "\n" + read_file(work_ / "setup.log") +
                           read_file(work_ / "server.log"));
}

}  // namespace mirevo::test
