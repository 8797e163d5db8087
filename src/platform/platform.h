// What the service needs from the operating system, one header for every
// platform; platform_win.cpp and platform_posix.cpp hold the two halves.
// Text crosses this boundary as UTF-8; only the Windows half sees wide strings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace mirevo::platform {

// The one failure of this layer that callers are expected to meet: the
// protection key or the random source is unusable. The message names the file
// and the reason, never key material or the protected text.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A program started without a console (or with its output streams closed)
// gets the null device as standard output and standard error, so that later
// writes are discarded instead of failing or landing in a file that happens to
// reuse the descriptor. Must run before anything opens a file or a socket.
void attach_null_stdio();

// Keeps secrets out of crash dumps: no core file, and (POSIX) the process is
// not dumpable, so neither a core nor another user's debugger sees the tokens
// in its memory. Windows: nothing beyond not writing dumps of its own.
void disable_core_dumps();

// Keeps the memory of one request's buffers (Square's replies, the state
// file's text, the reply) for the next one, instead of handing it back to the
// system and page-faulting it in again on every listing. Before any thread.
void tune_memory_allocator();
// Hands the allocator's free memory back to the system. Takes a while on a
// large heap; for an occasional call after a large piece of work.
void release_free_memory();

// The one message this program shows by itself. Windows: a message box with
// the title "Mirevo", the error icon and an OK button, returning once it is
// closed. Elsewhere: standard error, plus a desktop dialog when a display and
// a dialog tool are present (waiting for it as well).
void show_error(std::string_view utf8_message);

// Asks the desktop to open the URL in the default browser; never waits for the
// browser itself.
// Elsewhere than Windows, $BROWSER (a program, given the URL as its one
// argument) wins over xdg-open / open. The child is detached, its output
// discarded; whether it worked is not reported.
void open_url(std::string_view url);

// The line ending of text files the service writes: "\r\n" on Windows,
// "\n" elsewhere.
[[nodiscard]] std::string_view line_end() noexcept;

// Whether a file may be renamed over while another handle has it open for
// reading (POSIX: yes; Windows: no, the rename fails).
[[nodiscard]] bool rename_replaces_open_files() noexcept;

// An environment variable as UTF-8; nullopt when it is absent or the name
// cannot be one (empty, or holding '=' or NUL). Present but empty is "".
[[nodiscard]] std::optional<std::string> get_env(std::string_view name);

// Sets the variable unless it is already present. False when the name or the
// value cannot be put into the environment (a NUL would cut the value short).
// Windows: the process block is the source of truth, and the C runtime's
// copy is kept in step for libraries that call getenv.
[[nodiscard]] bool set_env_if_absent(std::string_view name, std::string_view value);

// Paths travel as UTF-8 text; on Windows a plain std::string would be taken
// in the ANSI code page.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

// The running program's own file; nullopt when it cannot be found.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// Whether TLS peers must be verified against the operating system's own
// certificate store, because the TLS library has none of its own there
// (OpenSSL on Windows); elsewhere the system's CA bundle is found as usual.
[[nodiscard]] bool tls_needs_native_ca() noexcept;

// The LOCALAPPDATA variable as UTF-8, untrimmed; nullopt when it is absent.
// Present but empty is returned as "", which callers treat as not set.
[[nodiscard]] std::optional<std::string> local_app_data();

// The user's home folder (Windows: USERPROFILE, then the profile folder;
// elsewhere: HOME, then the password database). Empty when none is known.
[[nodiscard]] std::filesystem::path home_dir();

// Protects a secret for the current user; the result is printable text that
// starts with a version tag. Windows: DPAPI. Elsewhere: AES-256-GCM under a
// random key kept in its own file `key_file` (mode 0600), made on first use.
// Throws PlatformError when the key cannot be made or is refused.
[[nodiscard]] std::string protect(std::string_view plaintext, const std::filesystem::path& key_file);

// The secret back, or nullopt for anything that is not a value protected here
// for this user: tampered, foreign, of an unknown version, or a key that is
// missing or refused. Never throws for bad input.
[[nodiscard]] std::optional<std::string> unprotect(std::string_view stored,
                                                   const std::filesystem::path& key_file);

// Why the key that protect() and unprotect() use cannot be used, or nullopt
// when it can (also when it is missing: protect() makes it). The reason
// names the file and what is wrong with it, never key material. Windows: the
// protection is the user's own (DPAPI), so there is nothing to report.
[[nodiscard]] std::optional<std::string> protection_key_problem(
    const std::filesystem::path& key_file);

// `count` bytes from the operating system's secure random source. Throws
// PlatformError when the source fails: a weak fallback is never used.
[[nodiscard]] std::vector<unsigned char> secure_random_bytes(std::size_t count);

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not
// leave out, even when the memory is freed right after (a token's buffer).
void wipe(void* data, std::size_t size) noexcept;

// An IPv4 TCP connect to a dotted-quad address with a time limit. True only
// when the connection was established; refusals, timeouts and every other
// error give false. The socket is closed in every case.
[[nodiscard]] bool ipv4_connect_succeeds(std::string_view dotted_quad, std::uint16_t port,
                                         std::chrono::milliseconds limit);

// What the program shows while it runs in the background. On Windows an icon
// in the notification area with "Open kitchen display", "Addresses for
// tablets" and "Quit"; the end of the Windows session stops the service as
// Quit does. Elsewhere nothing: a terminal or a service manager stops it with
// a signal.
struct BackgroundUi {
  std::string board_url;   // what "Open kitchen display" opens
  std::uint16_t port = 0;  // shown after each of the PC's addresses
  // Asks the service to stop and returns at once. Called at most once, on the
  // icon's own thread.
  std::function<void()> request_stop;
};

struct BackgroundUiState;
struct EndBackgroundUi {
  void operator()(BackgroundUiState* state) const noexcept;
};
// Destroying it removes the icon and ends its thread. It also marks the stop
// as complete: a session end waits for that before it lets Windows go on
// (which may end the process right after), so the owner destroys it once the
// service has closed. Not to be destroyed from within request_stop.
using BackgroundUiHandle = std::unique_ptr<BackgroundUiState, EndBackgroundUi>;

// Returns once the icon's window exists. Empty when there is nothing to show
// (not Windows) or the window could not be made; the service runs either way.
[[nodiscard]] BackgroundUiHandle start_background_ui(BackgroundUi ui);
// Raises the soft limit on open descriptors to the hard limit and gives the
// soft limit in force afterwards; 0 where the system keeps no such
// per-process table (Windows, whose sockets are not counted against one).
[[nodiscard]] std::size_t raise_open_file_limit() noexcept;

// This machine's own host name, as the network knows it ("kitchen-pc"); empty
// when the system does not say.
[[nodiscard]] std::string host_name();

// Local time minus UTC at the instant (seconds since the epoch), in minutes,
// by the machine's time zone; 0 when the system does not say.
[[nodiscard]] int utc_offset_minutes(std::int64_t utc_seconds) noexcept;

// Every IPv4 address of this machine's interfaces as dotted quads, loopback
// included, in no particular order; empty when the system does not say.
[[nodiscard]] std::vector<std::string> own_ipv4_addresses();

// ---- The service's own files: read without blocking, replaced durably, locked ----

// An open file of this process, closed when it goes. Never inherited by a
// child process: a helper that outlives the service (on Wine a daemonised
// wineserver) would otherwise keep the data folder's lock alive.
class FileHandle {
 public:
  FileHandle() noexcept = default;
  explicit FileHandle(std::intptr_t native) noexcept : native_(native) {}
  ~FileHandle() { close(); }
  FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      native_ = other.release();
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  [[nodiscard]] bool is_open() const noexcept { return native_ != CLOSED; }
  [[nodiscard]] std::intptr_t native() const noexcept { return native_; }
  std::intptr_t release() noexcept {
    const std::intptr_t native = native_;
    native_ = CLOSED;
    return native;
  }
  void close() noexcept;

  static constexpr std::intptr_t CLOSED = -1;

 private:
  std::intptr_t native_ = CLOSED;
};

// What opening a file for reading found.
enum class FileKind { regular, missing, not_regular, unreadable };

struct FileForReading {
  FileHandle handle;  // open only for a regular file
  FileKind kind = FileKind::missing;
  std::uint64_t size = 0;
  std::error_code error;  // why, for unreadable

  static FileForReading opened(FileHandle handle, std::uint64_t size) {
    return {std::move(handle), FileKind::regular, size, {}};
  }
  static FileForReading refused(FileKind kind, std::error_code error) { return {{}, kind, 0, error}; }
};

// Opens for reading without ever waiting: a FIFO, a device or a folder in
// place of the file is `not_regular` (POSIX: opened with O_NONBLOCK, then
// checked), a file that exists but cannot be opened `unreadable`.
[[nodiscard]] FileForReading open_for_reading(const std::filesystem::path& file);

// Up to `size` bytes; 0 at the end. Sets `error` on a read error.
std::size_t read_some(const FileHandle& file, char* buffer, std::size_t size,
                      std::error_code& error);

// Creates a file that did not exist, for writing, readable by its owner only
// whatever the umask (POSIX: O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600;
// Windows: CREATE_NEW), so a link planted at its name is never followed.
[[nodiscard]] FileHandle create_new_file(const std::filesystem::path& file, std::error_code& error);

// Writes all of `bytes`, then nothing else.
void write_all(const FileHandle& file, std::string_view bytes, std::error_code& error);

// The file's data on stable storage (fsync; FlushFileBuffers).
void sync_file(const FileHandle& file, std::error_code& error);

// Renames `from` onto `to`, replacing it in one step (rename; MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::error_code& error);

// The folder's entries (a rename into it) on stable storage: an fsync of the
// folder on POSIX; nothing on Windows, where the write-through rename did it.
void sync_folder(const std::filesystem::path& folder, std::error_code& error);

// An exclusive lock on `file` (made if missing, mode 0600), held until the
// handle is closed: flock / LockFileEx, never waiting. A closed handle with
// `error` std::errc::resource_unavailable_try_again when another process
// holds it. The file is never opened through a link: one at its name gives
// std::errc::too_many_symbolic_link_levels; anything but a regular file
// std::errc::invalid_argument (or is_a_directory); one the user does not own
// (POSIX) std::errc::operation_not_permitted; one the user may not read and
// write std::errc::permission_denied.
[[nodiscard]] FileHandle lock_file(const std::filesystem::path& file, std::error_code& error);

// This process's id.
[[nodiscard]] std::uint32_t process_id() noexcept;

}  // namespace mirevo::platform
