// Linux and macOS half of the platform layer.
#include "platform/platform.h"
#include "platform/env_name.h"

#include <fcntl.h>
#include <ifaddrs.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <arpa/inet.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

// Handed to spawned programs, so they inherit this process's environment, including what
// set_env_if_absent() added.
extern char** environ;

namespace mirevo::platform {
namespace {

namespace fs = std::filesystem;

// Both the version tag in front of a stored value and the data the cipher authenticates along with
// it. Changing it makes values already stored unreadable.
constexpr std::string_view PROTECTED_PREFIX = "gcm1:";
constexpr std::size_t KEY_SIZE = 32;
// Also the nonce length OpenSSL assumes for GCM; neither seal() nor open_sealed() sets another.
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;

// Owns one descriptor and closes it on every way out, exceptions included. A negative number means
// nothing was opened. It can be neither copied nor moved, so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Key bytes never outlive their use in readable memory.
struct Key {
  std::array<unsigned char, KEY_SIZE> bytes{};
  Key() = default;
  // A copy would be a second place holding the key, so a Key is passed by reference or by
  // unique_ptr.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Copies the value at once, since getenv's pointer may not survive a later change to the
// environment. An absent variable gives nullopt, an empty one "".
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

bool env_is_set(const char* name) {
  const auto value = env_value(name);
  return value && !value->empty();
}

// Runs argv[0] (searched on PATH) with /dev/null as its standard streams.
// Returns the child's id, or -1 when it could not be started.
pid_t spawn_quiet(const std::vector<std::string>& args, bool new_session) {
  std::vector<char*> argv;
  // The pointers borrow the strings in `args`, which must stay unchanged until the spawn call
  // returns. The cast only satisfies the C signature.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  short flags = 0;
  // A browser that outlives us must not keep our listening socket: port 8003
  // would still accept connections, and the next start would call it taken.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  // The macOS way to the same end: only descriptors named in the file actions reach the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
#ifdef POSIX_SPAWN_SETSID
  if (new_session) flags |= POSIX_SPAWN_SETSID;  // a terminal's hang-up must not reach the browser
#else
  (void)new_session;
#endif
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  // The result is itself the error number, not -1 with errno set.
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child to end and discards its status. A signal restarts the wait; any other error,
// such as no such child, ends it.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string base64_encode(const unsigned char* data, std::size_t size) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. 28 bytes need 4 * 10 + 1 = 41, and the resize below cuts that to 40.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Padded standard alphabet only; EVP_DecodeBlock alone would accept spaces.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // '=' is outside the alphabet, so it passes only as the one or two closing characters; "====" is
  // refused because two remain after the padding is taken off.
  if (text.substr(0, text.size() - pad).find_first_not_of(ALPHABET) != std::string_view::npos)
    return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so these are taken off again: 40 characters
  // ending in "==" decode to 30 bytes, of which 28 are data.
  if (written < 0 || static_cast<std::size_t>(written) < pad) return std::nullopt;
  out.resize(static_cast<std::size_t>(written) - pad);
  return out;
}

// Reads the key file; null with `why` set when it is missing or refused.
// A key that others could read or replace protects nothing, so group or
// other permission bits, another owner or a symbolic link are refused.
std::unique_ptr<Key> load_key(const fs::path& file, std::string& why) {
  // O_NOFOLLOW makes a symbolic link at the name fail here. The checks below use fstat on this
  // descriptor, so the file checked is the very file read, even if the name is changed meanwhile.
  const Fd fd{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.get() < 0) {
    // The exact word "missing" is a signal: protect() and protection_key_problem() compare against
    // it, so all three must change together.
    why = errno == ENOENT ? "missing" : std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  // The first failing test sets `why`, and an empty `why` means accepted, so callers must pass it
  // in empty. For the mode, 0640 & 077 leaves 040 and is refused, while 0600 and 0400 leave 0.
  if (!S_ISREG(info.st_mode))
    why = "not a regular file";
  else if (info.st_uid != ::geteuid())
    why = "owned by another user";
  else if ((info.st_mode & 077) != 0)
    why = "readable or writable by other users (it must have mode 0600)";
  else if (info.st_size != static_cast<off_t>(KEY_SIZE))
    why = "of the wrong size";
  if (!why.empty()) return nullptr;
  auto key = std::make_unique<Key>();
  std::size_t got = 0;
  // read() may deliver fewer bytes than asked, so the loop goes on until all 32 are there. A 0
  // means the file became shorter after fstat, and counts as unreadable.
  while (got < KEY_SIZE) {
    const ssize_t n = ::read(fd.get(), key->bytes.data() + got, KEY_SIZE - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "cannot be read";
      return nullptr;
    }
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// The key appears under its name complete or not at all: it is written to a
// private temporary file and linked into place, so a racing process either
// wins or finds the finished file.
void create_key(const fs::path& file) {
  std::string suffix = ".";
  // Six random bytes become twelve hex digits, high half first: 0xa7 adds "a7". Processes racing
  // to make the key thus write to different temporary files.
  for (const unsigned char byte : secure_random_bytes(6)) {
    suffix += "0123456789abcdef"[byte >> 4];
    suffix += "0123456789abcdef"[byte & 15];
  }
  // In the same folder as the key, because link() cannot cross file systems.
  fs::path temp = file;
  temp += suffix + ".tmp";

  // Never returns. The reason is read before unlink(), which may overwrite errno.
  auto fail = [&](const char* what) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    throw PlatformError("The token key file " + file.string() + " cannot be " + what + " (" + reason + ").");
  };
  {
    const Fd fd{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd.get() < 0) fail("created");
    if (::fchmod(fd.get(), 0600) != 0) fail("created");  // the umask may have removed owner bits
    Key key;
    std::vector<unsigned char> random = secure_random_bytes(KEY_SIZE);
    std::copy(random.begin(), random.end(), key.bytes.begin());
    // The Key destructor wipes only its own array; this vector is a second copy and has to be
    // wiped separately.
    OPENSSL_cleanse(random.data(), random.size());
    if (::write(fd.get(), key.bytes.data(), KEY_SIZE) != static_cast<ssize_t>(KEY_SIZE)) fail("written");
    // Synced before the link below, so that the final name is not given to a file whose bytes are
    // still on their way to storage.
    if (::fsync(fd.get()) != 0) fail("written");
  }
  // link() refuses an existing name, where rename() would replace a key that another process may
  // already have used. EEXIST therefore counts as success: the caller loads whichever key holds
  // the name.
  if (::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) fail("created");
  ::unlink(temp.c_str());
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Builds nonce, ciphertext and tag in one blob, then encodes it behind the prefix. GCM ciphertext
// is as long as its plaintext, so 10 bytes give a blob of 12 + 10 + 16 = 38, which is 52 base64
// characters and 57 with the prefix.
std::string seal(const Key& key, std::string_view plaintext) {
  // Drawn afresh on every call: GCM loses its protection when a nonce repeats under one key. It is
  // no secret and travels with the value.
  const std::vector<unsigned char> nonce = secure_random_bytes(NONCE_SIZE);
  std::vector<unsigned char> blob(NONCE_SIZE + plaintext.size() + TAG_SIZE);
  std::copy(nonce.begin(), nonce.end(), blob.begin());
  CipherCtx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
  int len = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(PROTECTED_PREFIX.data());
  // The order is fixed: key and nonce, then the authenticated prefix (a null output buffer marks
  // it as such), then the text, and the tag only after the final step. The first failure skips the
  // rest.
  const bool ok =
      ctx && plaintext.size() < INT_MAX &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(PROTECTED_PREFIX.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), blob.data() + NONCE_SIZE, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), blob.data() + NONCE_SIZE + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, blob.data() + blob.size() - TAG_SIZE) ==
          1;
  if (!ok) throw PlatformError("A token cannot be protected: the cipher failed.");
  return std::string(PROTECTED_PREFIX) + base64_encode(blob.data(), blob.size());
}

// Reverses seal(): nonce from the front, tag from the last 16 bytes, text from between. Anything
// under 28 bytes cannot hold both; exactly 28 means an empty text.
std::optional<std::string> open_sealed(const Key& key, const std::vector<unsigned char>& blob) {
  if (blob.size() < NONCE_SIZE + TAG_SIZE) return std::nullopt;
  const std::size_t text_size = blob.size() - NONCE_SIZE - TAG_SIZE;
  std::string plaintext(text_size, '\0');
  std::array<unsigned char, TAG_SIZE> tag{};
  std::copy(blob.end() - TAG_SIZE, blob.end(), tag.begin());
  CipherCtx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
  int len = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(PROTECTED_PREFIX.data());
  // The text is written out before it is verified. Only EVP_DecryptFinal_ex compares the tag,
  // which fails for another key, altered bytes or another prefix.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), blob.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(PROTECTED_PREFIX.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &len,
                        blob.data() + NONCE_SIZE, static_cast<int>(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + len, &len) == 1;
  if (!ok) {
    // Unverified output must not be used or left in memory, so it is wiped before the buffer is
    // freed.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  return plaintext;
}

// Compares device numbers, not paths, so the null device is recognised however the descriptor was
// opened.
bool is_null_device(int fd) {
  struct stat got {};
  struct stat null {};
  return ::fstat(fd, &got) == 0 && S_ISCHR(got.st_mode) && ::stat("/dev/null", &null) == 0 &&
         got.st_rdev == null.st_rdev;
}

// A closed stream needs the null device; so does a read-only null device,
// which some libraries' start-up code puts on a closed 0, 1 and 2 before
// main() runs, and on which every write would fail.
bool needs_null_device(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Only EBADF means closed; after any other error the stream is left as it is.
  if (flags == -1) return errno == EBADF;
  return (flags & O_ACCMODE) == O_RDONLY && is_null_device(fd);
}

}  // namespace

void tune_memory_allocator() {
#ifdef __GLIBC__
  // By default glibc maps blocks over 128 KiB one by one and trims a heap as
  // soon as its top is free, so a listing's buffers (Square's replies, the
  // reply) were faulted in afresh each time; and it raises that limit after
  // each large free, after which every worker's heap keeps the largest state
  // file it ever held. Fixed limits keep the usual buffers in the heaps and
  // hand anything larger straight back, so memory stays flat under load.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Up to 512 KiB may stay free at the top of a heap before it is trimmed.
  mallopt(M_TRIM_THRESHOLD, 512 * 1024);
#endif
}

void release_free_memory() {
#ifdef __GLIBC__
  // 0 asks for no spare room to be kept at the top of the heap.
  malloc_trim(0);
#endif
}

void attach_null_stdio() {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (!needs_null_device(fd)) continue;
    const int null_fd = ::open("/dev/null", O_WRONLY);  // lowest free number: often `fd` itself
    // When the new descriptor is already `fd`, it must stay open, so the copy and close below are
    // skipped. Otherwise dup2() puts it over `fd`, closing a read-only null device there first.
    if (null_fd < 0 || null_fd == fd) continue;
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
}

void show_error(std::string_view utf8_message) {
  // A string_view need not end in NUL, so its length is passed along.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(utf8_message.size()), utf8_message.data());
  std::fflush(stderr);
  const std::string text(utf8_message);
  std::vector<std::vector<std::string>> dialogs;
#ifdef __APPLE__
  // The message travels as an argument and not inside the script, so quotes in it are not read as
  // AppleScript.
  dialogs.push_back({"osascript", "-e", "on run argv", "-e",
                     "display alert \"Mirevo\" message (item 1 of argv) as critical", "-e", "end run", text});
#else
  if (env_is_set("DISPLAY") || env_is_set("WAYLAND_DISPLAY")) {
    // Without markup, characters such as '<' and '&' in the message appear as they are.
    dialogs.push_back({"zenity", "--error", "--no-markup", "--title=Mirevo", "--text=" + text});
    dialogs.push_back({"kdialog", "--title", "Mirevo", "--error", text});
  }
#endif
  // The first tool that starts is the only one used, whatever its exit status. reap() waits until
  // the user closes the dialog. With no display the list is empty, and standard error has been the
  // only output.
  for (const auto& dialog : dialogs) {
    const pid_t pid = spawn_quiet(dialog, false);
    if (pid < 0) continue;  // that tool is not installed: try the next
    reap(pid);
    return;
  }
}

void open_url(std::string_view url) {
#ifdef __APPLE__
  const char* fallback = "open";
#else
  const char* fallback = "xdg-open";
#endif
  const std::optional<std::string> browser = env_value("BROWSER");
  // An empty BROWSER counts as unset. A filled one is taken whole as the program's name, so
  // "firefox --private-window" would be looked up as a single name and not split.
  const std::string program = browser && !browser->empty() ? *browser : fallback;
  const pid_t pid = spawn_quiet({program, std::string(url)}, true);
  if (pid < 0) return;
  // Reaped in the background so that no zombie stays behind; the thread never
  // keeps the process alive.
  std::thread([pid] { reap(pid); }).detach();
}

using detail::is_env_name;

std::optional<std::string> get_env(std::string_view name) {
  if (!is_env_name(name)) return std::nullopt;
  // The copy supplies the NUL terminator that getenv needs and a string_view may lack.
  return env_value(std::string(name).c_str());
}

bool set_env_if_absent(std::string_view name, std::string_view value) {
  // The last argument, 0, tells setenv to keep an existing value. It still reports success then,
  // so true means the variable is present, not that it holds `value`.
  return is_env_name(name) && value.find('\0') == std::string_view::npos &&
         ::setenv(std::string(name).c_str(), std::string(value).c_str(), 0) == 0;
}

// POSIX paths are plain bytes, so the text passes through unconverted both here and in
// path_to_utf8().
fs::path path_from_utf8(std::string_view text) { return fs::path(text); }

std::string path_to_utf8(const fs::path& path) { return path.string(); }

std::optional<fs::path> executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // With no buffer this call only stores the needed length in `size`; the second call fills a
  // buffer of that length.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  // The buffer includes the terminating NUL, which must not become part of the path.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(buffer, ec);
  // If links cannot be resolved, the path as the system reported it is used.
  return ec ? fs::path(buffer) : resolved;
#else
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
#endif
}

void disable_core_dumps() {
  // The hard limit goes to 0 as well, so an unprivileged process cannot raise the soft one again.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

std::string_view line_end() noexcept { return "\n"; }

bool tls_needs_native_ca() noexcept { return false; }

bool rename_replaces_open_files() noexcept { return true; }

std::optional<std::string> local_app_data() { return env_value("LOCALAPPDATA"); }

fs::path home_dir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const auto home = env_value("HOME"); home && !home->empty()) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() gives -1 when it knows no size; 16384 is then the starting point.
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles: 16384, then 32768. `found` points
  // to `entry`, whose strings lie in `buffer`; both must live until the path below is built.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return fs::path(found->pw_dir);
  return {};
}

std::string protect(std::string_view plaintext, const fs::path& file) {
  std::string why;
  std::unique_ptr<Key> key = load_key(file, why);
  // Only a missing key is made. A refused one is reported and never replaced, because values
  // already sealed with it would become unreadable.
  if (!key && why == "missing") {
    create_key(file);
    // load_key() takes a non-empty `why` as a refusal, so the earlier "missing" has to go first.
    why.clear();
    // Read back from disk instead of using the key just made: if another process won the race,
    // both now seal with the winner's key.
    key = load_key(file, why);
  }
  if (!key) throw PlatformError("The token key file " + file.string() + " is not usable: " + why + ".");
  return seal(*key, plaintext);
}

std::optional<std::string> unprotect(std::string_view stored, const fs::path& key_file) {
  // The form is checked before the key file is touched, so text without the prefix or with broken
  // base64 costs no file access.
  if (!stored.starts_with(PROTECTED_PREFIX)) return std::nullopt;
  const auto blob = base64_decode(stored.substr(PROTECTED_PREFIX.size()));
  if (!blob) return std::nullopt;
  std::string why;
  const std::unique_ptr<Key> key = load_key(key_file, why);
  if (!key) return std::nullopt;
  return open_sealed(*key, *blob);
}

std::optional<std::string> protection_key_problem(const fs::path& file) {
  std::string why;
  // A key that loads is dropped, and so wiped, straight away.
  if (load_key(file, why) || why == "missing") return std::nullopt;
  return "The token key file " + file.string() + " is not usable: " + why + ".";
}

std::vector<unsigned char> secure_random_bytes(std::size_t count) {
  std::vector<unsigned char> out(count);
  for (std::size_t done = 0; done < count;) {
    // RAND_bytes takes its length as an int, so large requests go in pieces of at most 1 MiB: 2.5
    // MiB takes three calls. A count of 0 makes none and gives an empty vector.
    const int chunk = static_cast<int>(std::min<std::size_t>(count - done, 1 << 20));
    if (RAND_bytes(out.data() + done, chunk) != 1) {
      throw PlatformError("The system's secure random source failed.");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

bool ipv4_connect_succeeds(std::string_view dotted_quad, std::uint16_t port,
                           std::chrono::milliseconds limit) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Anything but a well-formed dotted quad gives 0 here; host names are not looked up.
  if (::inet_pton(AF_INET, std::string(dotted_quad).c_str(), &address.sin_addr) != 1) return false;
  const Fd sock{::socket(AF_INET, SOCK_STREAM, 0)};
  if (sock.get() < 0) return false;
  ::fcntl(sock.get(), F_SETFD, FD_CLOEXEC);
  const int flags = ::fcntl(sock.get(), F_GETFL);
  // On a blocking socket connect() would wait for the system's own timeout, however short `limit`
  // is.
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // EINPROGRESS means the attempt is under way; any other error has already settled it.
  if (errno != EINPROGRESS) return false;

  // Fixed once before the loop, so signals that interrupt poll() do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond counts as expired. The test also
    // keeps a negative number from poll(), which would take it as no limit at all.
    if (left.count() <= 0) return false;
    pollfd entry{sock.get(), POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // A socket becomes writable when the attempt ends, whether it worked or not. SO_ERROR tells
    // the two apart: 0 when connected, ECONNREFUSED after a refusal, for instance.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
}

// No icon here: the service is stopped by a signal.
struct BackgroundUiState {};
// `delete` needs the complete type, which is why the empty struct is defined above.
void EndBackgroundUi::operator()(BackgroundUiState* state) const noexcept { delete state; }
// The callback is dropped uncalled. unique_ptr does not run its deleter on the empty handle.
BackgroundUiHandle start_background_ui(BackgroundUi) { return {}; }
std::size_t raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
#ifdef __APPLE__
    // macOS refuses a soft limit above OPEN_MAX even when the hard one is unlimited.
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, OPEN_MAX);
#else
    raised.rlim_cur = limit.rlim_max;
#endif
    // If raising fails, `limit` keeps the old values, so the result is still the limit in force:
    // soft 1024 and hard 4096 give 4096 on success and 1024 otherwise.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // "Unlimited" is turned into the largest size_t, since 0 already stands for an unknown limit.
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

int utc_offset_minutes(std::int64_t utc_seconds) noexcept {
  const auto at = static_cast<time_t>(utc_seconds);
  struct tm local{};
  if (::localtime_r(&at, &local) == nullptr) return 0;
  // tm_gmtoff holds seconds east of UTC with daylight saving included: 19800 gives 330, and -18000
  // gives -300.
  return static_cast<int>(local.tm_gmtoff / 60);
}

std::string host_name() {
  std::array<char, 256> name{};
  // The last byte is held back and stays zero, because a name cut to fit need not be terminated.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string{name.data()};
}

std::vector<std::string> own_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null pointer here. Entries of other families, such as
    // IPv6, are skipped too.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  return addresses;
}


// ---- The service's own files ----

namespace {

// Must run directly after the failed call, before anything else can change errno. The generic
// category lets callers compare the result with std::errc values.
std::error_code last_error() { return {errno, std::generic_category()}; }

int fd_of(const FileHandle& file) { return static_cast<int>(file.native()); }

}  // namespace

void FileHandle::close() noexcept {
  if (is_open()) ::close(static_cast<int>(native_));
  // Makes a second close() do nothing, so the destructor cannot close a number that has since been
  // given to another file.
  native_ = CLOSED;
}

FileForReading open_for_reading(const fs::path& file) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes
  // nothing for a regular file's reads.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means a parent in the path is not a folder, so the file cannot exist either.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return FileForReading::refused(missing ? FileKind::missing : FileKind::unreadable, last_error());
  }
  // Takes ownership before the checks, so each return below closes the descriptor.
  FileHandle handle{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return FileForReading::refused(FileKind::unreadable, last_error());
  if (!S_ISREG(info.st_mode)) {
    return FileForReading::refused(FileKind::not_regular,
                                   std::make_error_code(std::errc::invalid_argument));
  }
  // The size as of this moment; a file still being written can yield more or fewer bytes.
  return FileForReading::opened(std::move(handle), static_cast<std::uint64_t>(info.st_size));
}

// 0 stands for the end of the file as well as for an error, so the caller has to look at `error`,
// which is left untouched on success and should be clear beforehand.
std::size_t read_some(const FileHandle& file, char* buffer, std::size_t size, std::error_code& error) {
  while (true) {
    const ssize_t got = ::read(fd_of(file), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    error = last_error();
    return 0;
  }
}

FileHandle create_new_file(const fs::path& file, std::error_code& error) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = last_error();
    return {};
  }
  FileHandle handle{fd};
  // The umask could have taken bits away from 0600; it never adds any.
  if (::fchmod(fd, 0600) != 0) error = last_error();
  // Still open when fchmod failed, so callers check `error` and not only is_open().
  return handle;
}

void write_all(const FileHandle& file, std::string_view bytes, std::error_code& error) {
  // write() may take only part: of 10 bytes with 4 accepted, the next pass offers the other 6. An
  // empty text writes nothing.
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd_of(file), bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

void sync_file(const FileHandle& file, std::error_code& error) {
  while (::fsync(fd_of(file)) != 0) {
    if (errno == EINTR) continue;
    error = last_error();
    return;
  }
}

void rename_replacing(const fs::path& from, const fs::path& to, std::error_code& error) {
  // One step only within a file system; across two, rename() fails with EXDEV and `to` is left as
  // it was.
  if (::rename(from.c_str(), to.c_str()) != 0) error = last_error();
}

void sync_folder(const fs::path& folder, std::error_code& error) {
  // The parent of a bare file name is an empty path, which stands for the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = last_error();
    return;
  }
  const FileHandle handle{fd};
  sync_file(handle, error);
}

FileHandle lock_file(const fs::path& file, std::error_code& error) {
  // Never through a link, and never waiting on a FIFO planted at the name.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = last_error();
    return {};
  }
  // Every refusal below returns an empty handle and lets this one close the file.
  FileHandle handle{fd};
  // Root opens another user's file all the same: the owner is checked, so
  // that a lock another user can take away never counts as held.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    error = last_error();
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  if (st.st_uid != ::geteuid()) {
    error = std::make_error_code(std::errc::operation_not_permitted);
    return {};
  }
  // Root can open a file whatever its mode, so the owner's bits are tested directly: 0400 is
  // refused, 0600 and 0640 pass.
  if ((st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR)) {
    error = std::make_error_code(std::errc::permission_denied);
    return {};
  }
  // LOCK_NB makes a held lock fail at once. That case gets its own code, so callers can tell
  // another running copy from a real failure.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    error = errno == EWOULDBLOCK ? std::make_error_code(std::errc::resource_unavailable_try_again)
                                 : last_error();
    return {};
  }
  // The lock lives in this handle: the caller must keep it for as long as the lock is needed. The
  // file itself stays on disk afterwards.
  return handle;
}

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace mirevo::platform
