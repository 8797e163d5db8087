// Windows half of the platform layer: the only file that includes <windows.h>.
// UTF-8 everywhere else; wide strings exist only inside this file.
#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <io.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#ifdef _MSC_VER
#pragma comment(lib, "bcrypt")
#pragma comment(lib, "crypt32")
#pragma comment(lib, "ole32")
#pragma comment(lib, "shell32")
#pragma comment(lib, "user32")
#pragma comment(lib, "ws2_32")
#endif

namespace mirevo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PROTECTED_PREFIX = "dpapi1:";
// The error icon and OK as the only button.
constexpr UINT ERROR_BOX_STYLE = MB_ICONERROR | MB_OK;
static_assert(ERROR_BOX_STYLE == 0x10);

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

// Absent and empty differ: GetEnvironmentVariableW gives 0 for both.
std::optional<std::wstring> env_value(const wchar_t* name) {
  SetLastError(ERROR_SUCCESS);
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(needed, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), needed));
  return value;
}

bool is_missing(HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

// Without a console both the OS handle and the C runtime's descriptor are
// absent. The descriptor is made with _dup2 and the handle set from it;
// freopen alone is not enough (wine's runtime refuses "NUL" there).
void attach_null(DWORD which, FILE* stream, int fd) {
  const bool os_missing = is_missing(GetStdHandle(which));
  const bool crt_missing = _fileno(stream) < 0 || is_missing(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  if (!os_missing && !crt_missing) return;
  const HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) return;
  const int null_fd = _open_osfhandle(reinterpret_cast<intptr_t>(null), _O_WRONLY);
  if (null_fd < 0) {
    CloseHandle(null);
    return;
  }
  if (null_fd != fd && _dup2(null_fd, fd) == 0) _close(null_fd);
  const HANDLE attached = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (os_missing && !is_missing(attached)) SetStdHandle(which, attached);
  if (_fileno(stream) < 0) {
    FILE* reopened = nullptr;
    reopened = std::freopen("NUL", "w", stream);  // best effort; writes to a dead stream are harmless
    (void)reopened;
  }
}

struct WinsockSession {
  bool ok;
  WinsockSession() {
    WSADATA data{};
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockSession() {
    if (ok) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
};

struct Socket {
  SOCKET handle;
  explicit Socket(SOCKET s) : handle(s) {}
  ~Socket() {
    if (handle != INVALID_SOCKET) closesocket(handle);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

std::string base64_encode(const BYTE* data, DWORD size) {
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD length = 0;
  if (!CryptBinaryToStringA(data, size, flags, nullptr, &length)) return {};
  std::string out(length, '\0');
  if (!CryptBinaryToStringA(data, size, flags, out.data(), &length)) return {};
  out.resize(length);
  return out;
}

std::optional<std::vector<BYTE>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() > MAXDWORD) return std::nullopt;
  DWORD size = 0;
  const auto length = static_cast<DWORD>(text.size());
  if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  std::vector<BYTE> out(size);
  if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, out.data(), &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

struct LocalBlob {
  DATA_BLOB blob{0, nullptr};
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

}  // namespace

// The process heap's low-fragmentation front end already keeps freed blocks.
void tune_memory_allocator() {}
void release_free_memory() {}

void attach_null_stdio() {
  attach_null(STD_OUTPUT_HANDLE, stdout, 1);
  attach_null(STD_ERROR_HANDLE, stderr, 2);
}

void show_error(std::string_view utf8_message) {
  MessageBoxW(nullptr, widen(utf8_message).c_str(), L"Mirevo", ERROR_BOX_STYLE);
}

void open_url(std::string_view url) {
  // Some URL handlers are COM objects; the shell asks for an initialised thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring target = widen(url);
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof request;
  // NOASYNC: a copy that finds another one running exits right after this
  // call, which would otherwise cut a hand-over in progress short.
  request.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  request.lpVerb = L"open";
  request.lpFile = target.c_str();
  request.nShow = SW_SHOWNORMAL;
  ShellExecuteExW(&request);
  if (SUCCEEDED(com)) CoUninitialize();
}

std::string_view line_end() noexcept { return "\r\n"; }

bool rename_replaces_open_files() noexcept { return false; }

std::optional<std::string> local_app_data() {
  const auto value = env_value(L"LOCALAPPDATA");
  if (!value) return std::nullopt;
  return narrow(*value);
}

fs::path home_dir() {
  if (const auto profile = env_value(L"USERPROFILE"); profile && !profile->empty()) return fs::path(*profile);
  PWSTR folder = nullptr;
  fs::path result;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder)) && folder != nullptr) {
    result = fs::path(folder);
  }
  CoTaskMemFree(folder);
  return result;
}

// DPAPI ties the value to the Windows user; `data_dir` is not needed here.
std::string protect(std::string_view plaintext, const fs::path&) {
  if (plaintext.size() > MAXDWORD) throw PlatformError("A token cannot be protected: it is too long.");
  DATA_BLOB in{static_cast<DWORD>(plaintext.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plaintext.data()))};
  LocalBlob out;
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    throw PlatformError("A token cannot be protected: the data protection service failed (error " +
                        std::to_string(GetLastError()) + ").");
  }
  const std::string encoded = base64_encode(out.blob.pbData, out.blob.cbData);
  if (encoded.empty()) throw PlatformError("A token cannot be protected: encoding failed.");
  return std::string(PROTECTED_PREFIX) + encoded;
}

std::optional<std::string> unprotect(std::string_view stored, const fs::path&) {
  if (!stored.starts_with(PROTECTED_PREFIX)) return std::nullopt;
  auto blob = base64_decode(stored.substr(PROTECTED_PREFIX.size()));
  if (!blob) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
  LocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

std::vector<unsigned char> secure_random_bytes(std::size_t count) {
  std::vector<unsigned char> out(count);
  for (std::size_t done = 0; done < count;) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(count - done, 1 << 20));
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw PlatformError("The system's secure random source failed.");
    }
    done += chunk;
  }
  return out;
}

bool ipv4_connect_succeeds(std::string_view dotted_quad, std::uint16_t port,
                           std::chrono::milliseconds limit) {
  const WinsockSession winsock;
  if (!winsock.ok) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, std::string(dotted_quad).c_str(), &address.sin_addr) != 1) return false;
  const Socket sock{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  if (sock.handle == INVALID_SOCKET) return false;
  u_long non_blocking = 1;
  if (ioctlsocket(sock.handle, FIONBIO, &non_blocking) != 0) return false;
  if (connect(sock.handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;

  // A refusal shows in the exception set; only a writable socket connected.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(sock.handle, &writable);
  FD_SET(sock.handle, &failed);
  const long long ms = std::max<long long>(limit.count(), 0);
  timeval wait{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
  if (select(0, nullptr, &writable, &failed, &wait) <= 0) return false;
  if (!FD_ISSET(sock.handle, &writable)) return false;
  int error = 0;
  int length = sizeof error;
  return getsockopt(sock.handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
         error == 0;
}


// ---- The service's own files ----

namespace {

std::error_code last_win_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

HANDLE handle_of(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

FileHandle wrap(HANDLE handle) {
  return FileHandle{is_missing(handle) ? FileHandle::CLOSED : reinterpret_cast<std::intptr_t>(handle)};
}

}  // namespace

void FileHandle::close() noexcept {
  if (is_open()) CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = CLOSED;
}

// Handles are opened with no SECURITY_ATTRIBUTES, so never inheritable.
// FILE_SHARE_DELETE lets a save rename over a file a reader still has open.
FileForReading open_for_reading(const fs::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (is_missing(h)) {
    const DWORD code = GetLastError();
    FileKind kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FileKind::missing
                                                                                : FileKind::unreadable;
    // A folder cannot be opened this way; it is no file either.
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      kind = FileKind::not_regular;
    }
    return FileForReading::refused(kind, {static_cast<int>(code), std::system_category()});
  }
  FileHandle handle = wrap(h);
  if (GetFileType(h) != FILE_TYPE_DISK) {
    return FileForReading::refused(FileKind::not_regular,
                                   std::make_error_code(std::errc::invalid_argument));
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return FileForReading::refused(FileKind::unreadable, last_win_error());
  return FileForReading::opened(std::move(handle), static_cast<std::uint64_t>(size.QuadPart));
}

std::size_t read_some(const FileHandle& file, char* buffer, std::size_t size, std::error_code& error) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30));
  if (!ReadFile(handle_of(file), buffer, want, &got, nullptr)) {
    error = last_win_error();
    return 0;
  }
  return got;
}

FileHandle create_new_file(const fs::path& file, std::error_code& error) {
  // CREATE_NEW fails on any existing name, a link included.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (is_missing(h)) error = last_win_error();
  return wrap(h);
}

void write_all(const FileHandle& file, std::string_view bytes, std::error_code& error) {
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    if (!WriteFile(handle_of(file), bytes.data(), chunk, &put, nullptr)) {
      error = last_win_error();
      return;
    }
    bytes.remove_prefix(put);
  }
}

void sync_file(const FileHandle& file, std::error_code& error) {
  if (!FlushFileBuffers(handle_of(file))) error = last_win_error();
}

void rename_replacing(const fs::path& from, const fs::path& to, std::error_code& error) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = last_win_error();
  }
}

void sync_folder(const fs::path&, std::error_code&) {}

FileHandle lock_file(const fs::path& file, std::error_code& error) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (is_missing(h)) {
    error = last_win_error();
    return {};
  }
  FileHandle handle = wrap(h);
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD code = GetLastError();
    error = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING
                ? std::make_error_code(std::errc::resource_unavailable_try_again)
                : last_win_error();
    return {};
  }
  return handle;
}

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace mirevo::platform
