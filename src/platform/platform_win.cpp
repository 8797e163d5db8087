// Windows half of the platform layer: the only file that includes <windows.h>.
// UTF-8 everywhere else; wide strings exist only inside this file.
#include "platform/platform.h"
#include "platform/env_name.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <io.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wincrypt.h>
#include <windowsx.h>

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>
#include <mutex>
#include <thread>

#include "platform/background_ui.h"

#ifdef _MSC_VER
#pragma comment(lib, "bcrypt")
#pragma comment(lib, "crypt32")
#pragma comment(lib, "iphlpapi")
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

using detail::is_env_name;

std::optional<std::string> get_env(std::string_view name) {
  if (!is_env_name(name)) return std::nullopt;
  const auto value = env_value(widen(name).c_str());
  if (!value) return std::nullopt;
  return narrow(*value);
}

bool set_env_if_absent(std::string_view name, std::string_view value) {
  if (!is_env_name(name) || value.find('\0') != std::string_view::npos) return false;
  if (get_env(name)) return true;
  const std::wstring wide_name = widen(name);
  // The C runtime cannot hold a variable set to empty text (_wputenv_s with
  // "" deletes it), so that one goes to the process block alone.
  return value.empty() ? SetEnvironmentVariableW(wide_name.c_str(), L"") != 0
                       : _wputenv_s(wide_name.c_str(), widen(value).c_str()) == 0;
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::optional<fs::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return std::nullopt;
    if (size < buffer.size()) {
      buffer.resize(size);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

void disable_core_dumps() {}

std::optional<std::string> protection_key_problem(const fs::path&) { return std::nullopt; }

std::string_view line_end() noexcept { return "\r\n"; }

bool tls_needs_native_ca() noexcept { return true; }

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

// DPAPI ties the value to the Windows user; no key file is needed here.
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

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) SecureZeroMemory(data, size);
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

// The background icon: a thread of its own with a hidden window that owns the
// icon and hears of the session's end.

namespace {

constexpr UINT TRAY_EVENT = WM_APP + 1;  // the icon's mouse and keyboard events
constexpr UINT TRAY_CLOSE = WM_APP + 2;  // from the handle: remove the icon, end the thread
constexpr UINT TRAY_ICON_ID = 1;
constexpr WORD PROGRAM_ICON_ID = 1;  // the icon's id in packaging/windows/mirevo.rc
// Not "Mirevo": that is the error box's title, which people and checks look for.
constexpr const wchar_t* TRAY_WINDOW_TITLE = L"Mirevo (background)";

}  // namespace

struct BackgroundUiState {
  BackgroundUi ui;
  std::thread thread;
  // Shared with the owner's thread.
  std::mutex mutex;
  std::condition_variable changed;
  bool window_made = false;  // CreateWindowExW has returned; `window` is set
  bool closed = false;       // the handle is gone: the service has closed
  HWND window = nullptr;
  // The icon's thread alone.
  HICON icon = nullptr;
  UINT taskbar_created = 0;
  bool version_4 = false;
  bool stop_requested = false;
  bool addresses_open = false;
};

namespace {

// Every IPv4 address of the PC's adapters, with whether its adapter is
// one a tablet can reach it through (up, not loopback or a tunnel) and has
// a default gateway (the restaurant's network, not a virtual switch).
struct AdapterAddress {
  std::string text;
  bool usable = false;
  bool routed = false;
};

std::vector<AdapterAddress> adapter_addresses() {
  constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                          GAA_FLAG_INCLUDE_GATEWAYS;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);  // operator new's alignment suits the structures
    result = GetAdaptersAddresses(AF_INET, FLAGS, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return {};
  std::vector<AdapterAddress> found;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    const bool usable = adapter->OperStatus == IfOperStatusUp && adapter->IfType != IF_TYPE_SOFTWARE_LOOPBACK &&
                        adapter->IfType != IF_TYPE_TUNNEL;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      char text[INET_ADDRSTRLEN] = {};
      if (address == nullptr || address->sa_family != AF_INET ||
          inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text) ==
              nullptr) {
        continue;
      }
      found.push_back({text, usable, adapter->FirstGatewayAddress != nullptr});
    }
  }
  return found;
}

// The PC's IPv4 addresses on adapters that are up, those with a default
// gateway first.
std::vector<std::string> adapter_ipv4_addresses() {
  std::vector<std::string> routed;
  std::vector<std::string> local;
  for (AdapterAddress& address : adapter_addresses()) {
    if (address.usable) (address.routed ? routed : local).push_back(std::move(address.text));
  }
  routed.insert(routed.end(), local.begin(), local.end());
  return background_ui::reachable_ipv4(routed);
}

// The program's own icon, else the system's generic one. Shared: every load
// gives the same handle, and the system frees it.
HICON program_icon() {
  const auto icon =
      static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(PROGRAM_ICON_ID), IMAGE_ICON,
                                    GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  return icon != nullptr ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

NOTIFYICONDATAW icon_data(const BackgroundUiState& state) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = state.window;
  data.uID = TRAY_ICON_ID;
  return data;
}

// Also run when Explorer has restarted: it forgets every icon.
void add_icon(BackgroundUiState& state) {
  NOTIFYICONDATAW data = icon_data(state);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = TRAY_EVENT;
  data.hIcon = state.icon;
  const std::wstring tip = widen(background_ui::tooltip(state.ui.port));
  tip.copy(data.szTip, std::size(data.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return;  // no taskbar yet: TaskbarCreated will come
  data.uVersion = NOTIFYICON_VERSION_4;
  state.version_4 = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
}

void request_stop_once(BackgroundUiState& state) {
  if (state.stop_requested) return;
  state.stop_requested = true;
  if (state.ui.request_stop) state.ui.request_stop();
}

void show_addresses(BackgroundUiState& state) {
  if (state.addresses_open) return;  // one box at a time
  state.addresses_open = true;
  const std::wstring text = widen(background_ui::addresses_text(adapter_ipv4_addresses(), state.ui.port));
  // No owner: the box gets a taskbar button of its own, the hidden window has none.
  MessageBoxW(nullptr, text.c_str(), widen(background_ui::ADDRESSES_TITLE).c_str(),
              MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  state.addresses_open = false;
}

void show_menu(BackgroundUiState& state, POINT at) {
  const HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  AppendMenuW(menu, MF_STRING, background_ui::COMMAND_OPEN_BOARD,
              widen(background_ui::OPEN_BOARD_LABEL).c_str());
  AppendMenuW(menu, MF_STRING, background_ui::COMMAND_SHOW_ADDRESSES,
              widen(background_ui::SHOW_ADDRESSES_LABEL).c_str());
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | (state.stop_requested ? MF_GRAYED : 0U), background_ui::COMMAND_QUIT,
              widen(background_ui::QUIT_LABEL).c_str());
  SetMenuDefaultItem(menu, background_ui::COMMAND_OPEN_BOARD, FALSE);
  // In the background the menu would stay open after a click elsewhere.
  SetForegroundWindow(state.window);
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, state.window, nullptr);
  PostMessageW(state.window, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

// A click opens the board (the menu's default item); a right click or the
// keyboard opens the menu. Version 4 puts the event in the low word and the
// place in `wparam`; an older shell sends the mouse message alone.
void on_icon_event(BackgroundUiState& state, WPARAM wparam, LPARAM lparam) {
  POINT at{};
  const UINT event = state.version_4 ? LOWORD(lparam) : static_cast<UINT>(lparam);
  if (state.version_4) {
    at = {GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
  } else {
    GetCursorPos(&at);
  }
  const bool open = state.version_4 ? event == NIN_SELECT : event == WM_LBUTTONUP;
  const bool menu =
      state.version_4 ? event == WM_CONTEXTMENU || event == NIN_KEYSELECT : event == WM_RBUTTONUP;
  if (open) open_url(state.ui.board_url);
  if (menu) show_menu(state, at);
}

LRESULT CALLBACK background_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* state = static_cast<BackgroundUiState*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    state->window = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
  }
  auto* state = reinterpret_cast<BackgroundUiState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (state == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_CREATE:
      state->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
      state->icon = program_icon();
      // Also the window's own icon, where it can be read back.
      SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(state->icon));
      add_icon(*state);
      return 0;
    case TRAY_EVENT:
      on_icon_event(*state, wparam, lparam);
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case background_ui::COMMAND_OPEN_BOARD: open_url(state->ui.board_url); break;
        case background_ui::COMMAND_SHOW_ADDRESSES: show_addresses(*state); break;
        case background_ui::COMMAND_QUIT: request_stop_once(*state); break;
        default: break;
      }
      return 0;
    case WM_CLOSE:  // e.g. taskkill without /f: a stop like Quit
      request_stop_once(*state);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // After this returns Windows may end the process at any moment: the
      // service must have closed by then.
      if (wparam != FALSE) {
        request_stop_once(*state);
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [state] { return state->closed; });
      }
      return 0;
    case TRAY_CLOSE:
      EndMenu();
      DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      NOTIFYICONDATAW data = icon_data(*state);
      Shell_NotifyIconW(NIM_DELETE, &data);
      PostQuitMessage(0);
      return 0;
    }
    default:
      if (message == state->taskbar_created && message != 0) add_icon(*state);
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void run_background_ui(BackgroundUiState* state) {
  const HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = background_window_proc;
  window_class.hInstance = self;
  window_class.lpszClassName = background_ui::WINDOW_CLASS;
  RegisterClassExW(&window_class);  // fails harmlessly when an earlier icon registered it
  // Hidden and top-level, not message-only: only top-level windows hear of
  // the session's end and of Explorer's restart.
  const HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, background_ui::WINDOW_CLASS, TRAY_WINDOW_TITLE,
                                      WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, self, state);
  {
    const std::lock_guard lock(state->mutex);
    state->window = window;
    state->window_made = true;
  }
  state->changed.notify_all();
  if (window == nullptr) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

void EndBackgroundUi::operator()(BackgroundUiState* state) const noexcept {
  {
    const std::lock_guard lock(state->mutex);
    state->closed = true;
  }
  state->changed.notify_all();
  PostMessageW(state->window, TRAY_CLOSE, 0, 0);
  state->thread.join();
  delete state;
}

BackgroundUiHandle start_background_ui(BackgroundUi ui) {
  auto state = std::make_unique<BackgroundUiState>();
  state->ui = std::move(ui);
  BackgroundUiState* raw = state.get();
  try {
    state->thread = std::thread(run_background_ui, raw);
  } catch (const std::system_error&) {
    return {};  // no thread to spare: the service runs without its icon
  }
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [raw] { return raw->window_made; });
  const bool made = state->window != nullptr;
  lock.unlock();
  if (!made) {
    state->thread.join();
    return {};
  }
  return BackgroundUiHandle(state.release());
}

// Descriptor limit and host name.

std::size_t raise_open_file_limit() noexcept { return 0; }

int utc_offset_minutes(std::int64_t utc_seconds) noexcept {
  const auto at = static_cast<__time64_t>(utc_seconds);
  struct tm local{};
  if (_localtime64_s(&local, &at) != 0) return 0;
  // The local fields read as if UTC, less the instant itself.
  const __time64_t as_utc = _mkgmtime64(&local);
  if (as_utc == -1) return 0;
  return static_cast<int>((as_utc - at) / 60);
}

std::string host_name() {
  wchar_t name[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return narrow(std::wstring_view{name, size});
}

std::vector<std::string> own_ipv4_addresses() {
  std::vector<std::string> addresses{"127.0.0.1"};
  for (AdapterAddress& address : adapter_addresses()) addresses.push_back(std::move(address.text));
  return addresses;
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
  // The link itself is opened, never what it points at, and then refused.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (is_missing(h)) {
    const DWORD code = GetLastError();
    std::error_code ignored;
    error = code == ERROR_ACCESS_DENIED && fs::is_directory(file, ignored)
                ? std::make_error_code(std::errc::is_a_directory)
                : std::error_code{static_cast<int>(code), std::system_category()};
    return {};
  }
  FileHandle handle = wrap(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    error = last_win_error();
    return {};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return {};
  }
  if (GetFileType(h) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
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
