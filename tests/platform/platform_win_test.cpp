// Checks of the Windows platform layer, run under wine. The log file
// platform_win_test.log in the working directory carries the results; the
// exit status is the number of failed checks.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "launcher/probes.h"
#include "platform/background_ui.h"
#include "platform/platform.h"
#include "win_check.h"

namespace {

namespace fs = std::filesystem;
namespace platform = mirevo::platform;
namespace background_ui = mirevo::platform::background_ui;
using mirevo::wincheck::Check;
using Clock = std::chrono::steady_clock;

// The program starts itself again with this argument to play the child in check_null_stdio. wmain
// looks for it before anything else.
constexpr const wchar_t* NULL_STDIO_CHILD = L"--null-stdio-child";

// Sets (or with nullopt removes) a variable and puts the old value back.
class ScopedEnv {
 public:
  // The name is kept as a pointer, so it must outlive the object; the callers pass string
  // literals. The change affects the whole process until the end of the enclosing scope.
  ScopedEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    wchar_t buffer[32768];
    // GetEnvironmentVariableW returns 0 both for an empty variable and for an absent one, and only
    // the last error tells them apart. Clearing it first keeps an older error from being taken for
    // this call's, so an empty variable is put back as empty and not removed.
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(name, buffer, 32768);
    if (size > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = std::wstring(buffer, size);
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  // A null value makes SetEnvironmentVariableW remove the variable, which is the right restore
  // when it did not exist before.
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Copies the char8_t text byte by byte into a plain string. Some checks also wrap wide text in an
// fs::path just to get it as UTF-8 through here.
std::string u8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void check_gui_subsystem() {
  Check c("the program is a GUI-subsystem executable");
  // A module handle is the address where the image is loaded, so the executable's own headers can
  // be read straight from memory: the DOS header first, then the NT headers at the offset it holds
  // in e_lfanew.
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  c.expect(nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI, "subsystem is not Windows GUI");
}

void check_protect_round_trip() {
  Check c("DPAPI protect -> unprotect gives the secret back");
  // The cases are an empty secret, plain ASCII, multi-byte UTF-8, an embedded NUL and a long text.
  // The length 10 (3 + 1 + 6) is given because a string built from the literal alone would end at
  // the NUL.
  const std::vector<std::string> secrets = {"", "EAAAl-access-token",
                                            "Gr\xC3\xBC\xC3\x9F"
                                            "e \xE2\x9C\x93",
                                            std::string("nul\0inside", 10), std::string(10000, 'x')};
  for (const std::string& secret : secrets) {
    const std::string label = "secret of " + std::to_string(secret.size()) + " bytes";
    const std::string stored = platform::protect(secret, fs::path());
    c.expect(stored.starts_with("dpapi1:"), label + ": no version tag");
    // Secrets under 4 bytes are left out because they prove nothing here: find("") succeeds at
    // position 0 in any text, and a very short one could turn up in the encoded form by chance.
    c.expect(secret.size() < 4 || stored.find(secret) == std::string::npos, label + ": stored in the clear");
    c.expect(platform::unprotect(stored, fs::path()) == secret, label + ": did not round-trip");
  }
}

// Tampering is detected by Windows' DPAPI, but only in part by wine's, so
// only values that were never DPAPI output are tried here.
void check_foreign_values() {
  Check c("values not protected here do not unprotect");
  const std::string good = platform::protect("token", fs::path());
  // 120 is a multiple of 3, so the loop below uses every byte and the base64 text comes out as 160
  // characters with no padding.
  const std::vector<unsigned char> noise = platform::secure_random_bytes(120);
  std::string noise_b64;
  for (std::size_t i = 0; i + 2 < noise.size(); i += 3) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Three bytes become one 24-bit number, which is cut into four 6-bit indexes from the top. For
    // example 4D 61 6E gives 19, 22, 5, 46, which is "TWFu".
    const unsigned v = noise[i] << 16 | noise[i + 1] << 8 | noise[i + 2];
    for (int shift : {18, 12, 6, 0}) noise_b64 += ALPHABET[(v >> shift) & 63];
  }
  // substr(7) drops the tag "dpapi1:" and keeps a payload that was really protected here. The last
  // two rows therefore differ from a good value only in the tag, and show that another tag, or the
  // same one in capitals, is refused.
  const std::vector<std::string> foreign = {"",
                                            "token",
                                            "dpapi1:",
                                            "dpapi1:!!!!",
                                            "dpapi1:" + noise_b64,
                                            "gcm1:" + good.substr(7),
                                            "DPAPI1:" + good.substr(7)};
  for (const std::string& value : foreign) {
    // The value is cut to 24 characters to keep the log line short, since the noise row alone is
    // 167 long.
    c.expect(!platform::unprotect(value, fs::path()).has_value(), "accepted \"" + value.substr(0, 24) + "\"");
  }
}

void check_local_app_data_and_home() {
  Check c("LOCALAPPDATA and the home folder arrive as UTF-8");
  {
    // The trailing space is deliberate: the value must come back untrimmed. Each case has its own
    // block so that the old value is restored before the next one starts.
    const ScopedEnv local(L"LOCALAPPDATA", L"C:\\Users\\Zo\u00EB\\AppData\\Local ");
    c.expect(platform::local_app_data() == "C:\\Users\\Zo\xC3\xAB\\AppData\\Local ", "set: wrong text");
  }
  {
    const ScopedEnv local(L"LOCALAPPDATA", L"");
    // Empty and absent must stay distinct. An optional without a value does not equal "", so this
    // fails if an empty variable is reported as missing.
    c.expect(platform::local_app_data() == "", "set to empty: not empty text");
  }
  {
    const ScopedEnv local(L"LOCALAPPDATA", std::nullopt);
    c.expect(!platform::local_app_data().has_value(), "absent: has a value");
  }
  {
    const ScopedEnv profile(L"USERPROFILE", L"C:\\Users\\Zo\u00EB");
    c.expect(platform::home_dir() == fs::path(L"C:\\Users\\Zo\u00EB"), "home from USERPROFILE");
  }
  {
    const ScopedEnv profile(L"USERPROFILE", std::nullopt);
    // Without USERPROFILE the home folder has to come from somewhere else. The actual path depends
    // on the machine, so only its presence is checked.
    c.expect(!platform::home_dir().empty(), "no USERPROFILE: the profile folder was not found");
  }
}

void check_data_folder_rule() {
  Check c("the data folder comes from LOCALAPPDATA, else the home folder");
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  // The process id keeps runs apart, and the non-ASCII letter puts the whole path through the wide
  // and UTF-8 conversions.
  const fs::path root = fs::path(temp) / (L"mirevo-check-Zo\u00EB-" + std::to_wstring(GetCurrentProcessId()));
  struct Row {
    const char* label;
    std::optional<std::wstring> local;
    fs::path expected;
  };
  // An empty LOCALAPPDATA counts as absent for this rule, although local_app_data tells the two
  // apart. The folder is also named differently: Mirevo under LOCALAPPDATA, .mirevo under the home
  // folder.
  const std::vector<Row> rows = {
      {"LOCALAPPDATA set", (root / L"local").wstring(), root / L"local" / L"Mirevo"},
      {"LOCALAPPDATA empty", L"", root / L"home" / L".mirevo"},
      {"LOCALAPPDATA absent", std::nullopt, root / L"home" / L".mirevo"},
  };
  for (const Row& row : rows) {
    const ScopedEnv local(L"LOCALAPPDATA", row.local);
    // The home folder is redirected in every row, also where LOCALAPPDATA is set, so a wrong
    // choice shows up as a path under root and leaves the user's real profile alone.
    const ScopedEnv profile(L"USERPROFILE", (root / L"home").wstring());
    // An exception becomes a failed expectation of its row, so the remaining rows and the removal
    // of root still run.
    try {
      const fs::path got = mirevo::config::data_dir();
      c.expect(got == row.expected, std::string(row.label) + ": got " + u8(got));
      // Nothing in this check creates the folder, so its existence shows that data_dir made it.
      c.expect(fs::is_directory(row.expected), std::string(row.label) + ": folder not created");
    } catch (const std::exception& e) {
      c.expect(false, std::string(row.label) + ": " + e.what());
    }
  }
  std::error_code ec;
  // The error_code overload does not throw, so a failed cleanup does not affect the result.
  fs::remove_all(root, ec);
}

// Waits for the URL handed to the desktop as the `index`-th (from 0); a
// fake xdg-open of the runner writes them, one a line, to a Unix path.
void expect_opened(Check& c, std::size_t index) {
  const char* capture = std::getenv("MIREVO_OPENED_CAPTURE");
  if (!c.expect(capture != nullptr, "MIREVO_OPENED_CAPTURE not set by the runner")) return;
  // The shell hands over asynchronously; wine adds a trailing slash.
  std::vector<std::string> lines;
  // Polls for up to 200 x 50 ms, about 10 seconds. The file is reopened and read from its start
  // each time, so the lines of the previous pass have to be cleared first.
  for (int i = 0; i < 200 && lines.size() <= index; ++i) {
    // Wine maps drive Z: to the root of the Unix file system, which turns the runner's Unix path
    // into one that this program can open.
    std::ifstream in(std::string("Z:") + capture);
    lines.clear();
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() <= index) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // If the URL never came, seen stays empty and the expectation below fails with an empty text
  // instead of reading past the end of lines.
  const std::string seen = lines.size() > index ? lines[index] : "";
  c.expect(seen == "http://127.0.0.1:8003" || seen == "http://127.0.0.1:8003/",
           "handler got \"" + seen + "\"");
}

void check_open_url() {
  Check c("open_url hands the URL to the shell once");
  platform::open_url(mirevo::launcher::KDS_URL);
  expect_opened(c, 0);
}

// Opens a listening socket on loopback and hands back its port in host byte order. The caller
// closes the socket, and Winsock must have been started before.
SOCKET listener(int backlog, std::uint16_t& port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(s, backlog);
  // The address was bound with port 0, which lets the system pick a free port. Only getsockname
  // can tell which one it was, and only after bind.
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return s;
}

void check_ipv4_connect() {
  Check c("the IPv4 connect probe keeps its time limit");
  using namespace std::chrono_literals;
  WSADATA data{};
  WSAStartup(MAKEWORD(2, 2), &data);
  std::uint16_t open_port = 0;
  const SOCKET open = listener(SOMAXCONN, open_port);
  c.expect(platform::ipv4_connect_succeeds("127.0.0.1", open_port, 1000ms), "listening port: not in use");

  std::uint16_t closed_port = 0;
  // Listening for a moment and closing again yields a port number that was free just now, so a
  // connection to it should be refused.
  closesocket(listener(1, closed_port));
  c.expect(!platform::ipv4_connect_succeeds("127.0.0.1", closed_port, 1000ms), "closed port: in use");
  // The port is the open one, so a refusal here can only be due to the name: the probe takes a
  // numeric IPv4 address.
  c.expect(!platform::ipv4_connect_succeeds("localhost", open_port, 1000ms), "a host name was accepted");

  // A listener whose queue is full drops new connection requests, so the
  // probe can only end by its limit.
  std::uint16_t full_port = 0;
  const SOCKET full = listener(0, full_port);
  std::vector<SOCKET> fillers;
  // Eight attempts are more than a queue asked for with backlog 0 should take. They are
  // non-blocking because a blocking connect would hang here once the queue is full, and their
  // return values are ignored since such a connect normally reports that it is still under way.
  for (int i = 0; i < 8; ++i) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(full_port);
    connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fillers.push_back(s);
  }
  // Gives the attempts time to reach the queue before the probe is timed.
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  const bool in_use = platform::ipv4_connect_succeeds("127.0.0.1", full_port, 400ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  c.expect(!in_use, "full queue: counted as in use");
  // The limit is 400 ms. The lower bound leaves 50 ms for timer inaccuracy and shows that the
  // probe really waited; the wide upper bound allows for a slow machine.
  c.expect(took >= 350ms && took < 3000ms, "full queue: ended after " + std::to_string(took.count()) + " ms");
  for (SOCKET s : fillers) closesocket(s);
  closesocket(full);
  closesocket(open);
  WSACleanup();
}

// Text beyond 1023 characters is cut. A window without text gives an empty string.
std::wstring window_text(HWND window) {
  wchar_t buffer[1024] = {};
  GetWindowTextW(window, buffer, 1024);
  return buffer;
}

// Looks at the box from a second thread while show_error waits, then closes
// it as a user would.
void check_error_box() {
  Check c("the error box: title, text, icon, one OK button, no owner; waits until closed");
  // Shared by both threads, hence atomic. The vector seen needs no lock because the inspector
  // alone fills it and it is read only after join; c is touched by the main thread alone.
  std::atomic<bool> closed_by_test{false};
  std::vector<std::string> seen;
  std::thread inspector([&] {
    HWND box = nullptr;
    // Waits up to 400 x 25 ms, about 10 seconds, for the box. If none appears the inspector notes
    // it and ends, so that join cannot hang on it.
    for (int i = 0; i < 400 && box == nullptr; ++i) {
      box = FindWindowW(nullptr, L"Mirevo");
      if (box == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (box == nullptr) {
      seen.push_back("no window titled Mirevo appeared");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it finish building
    // Widening char by char is right only while the message is plain ASCII; a multi-byte character
    // would become several wrong ones.
    const std::wstring expected(mirevo::launcher::PORT_IN_USE_MESSAGE.begin(),
                                mirevo::launcher::PORT_IN_USE_MESSAGE.end());
    bool text_found = false;
    bool icon_found = false;
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
      wchar_t cls[64] = {};
      GetClassNameW(child, cls, 64);
      // In a message box the icon and the text are both Static controls, told apart by their style
      // below. The button is of another class and is skipped here.
      if (std::wstring(cls) != L"Static") continue;
      const LONG style = GetWindowLongW(child, GWL_STYLE);
      if ((style & SS_TYPEMASK) == SS_ICON) {
        const auto icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
        // LoadIconW returns the same shared handle each time for a system icon, so comparing
        // handles is enough to recognise the error icon.
        icon_found = icon != nullptr && icon == LoadIconW(nullptr, IDI_ERROR);
      } else if (window_text(child) == expected) {
        text_found = true;
      }
    }
    if (!text_found) seen.push_back("the port text is not shown");
    if (!icon_found) seen.push_back("no error icon");
    if (GetDlgItem(box, IDOK) == nullptr) seen.push_back("no OK button");
    for (int id : {IDCANCEL, IDYES, IDNO, IDABORT, IDRETRY, IDIGNORE}) {
      if (GetDlgItem(box, id) != nullptr) seen.push_back("a second button, id " + std::to_string(id));
    }
    if (GetWindow(box, GW_OWNER) != nullptr) seen.push_back("the box has an owner window");
    // Set before the message is posted. The other way round, show_error could return before the
    // flag is true and the check would fail although the box had waited.
    closed_by_test = true;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  platform::show_error(mirevo::launcher::PORT_IN_USE_MESSAGE);
  // Read before join: by then the inspector has set the flag in any run where it found the box, so
  // a show_error that returned too early would go unnoticed.
  const bool waited = closed_by_test.load();
  inspector.join();
  for (const std::string& problem : seen) c.expect(false, problem);
  c.expect(waited, "show_error returned before the box was closed (is a display there?)");
}

// Started by check_null_stdio the way Explorer starts a GUI program: no
// console and no inherited handles.
int null_stdio_child() {
  if (GetStdHandle(STD_OUTPUT_HANDLE) != nullptr || GetStdHandle(STD_ERROR_HANDLE) != nullptr) return 20;
  platform::attach_null_stdio();
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = GetStdHandle(which);
    DWORD written = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 21;
    if (!WriteFile(handle, "discarded\n", 10, &written, nullptr) || written != 10) return 22;
  }
  // The Win32 standard handles and the C runtime's descriptors are kept separately, so 1 and 2 are
  // checked on their own.
  for (int fd : {1, 2}) {
    if (_get_osfhandle(fd) == -1) return 23;
  }
  std::fprintf(stdout, "discarded\n");  // must not crash, whatever the runtime did with the stream
  std::fprintf(stderr, "discarded\n");
  return 0;
}

void check_null_stdio() {
  Check c("a start without console gets null standard output and error");
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // CreateProcessW may write into the command line, so it needs a modifiable string. The quotes
  // keep a path with spaces together as one argument.
  std::wstring command = L"\"" + std::wstring(self) + L"\" " + NULL_STDIO_CHILD;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // FALSE passes on no handles and DETACHED_PROCESS gives the child no console. Together they
  // produce the bare start that the child verifies first.
  if (!c.expect(CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                               nullptr, &startup, &process) != 0,
                "the child could not be started")) {
    return;
  }
  // A child still running after 30 seconds reports STILL_ACTIVE (259), which fails the test for 0.
  // The preset 99 does the same if the exit code cannot be read.
  WaitForSingleObject(process.hProcess, 30000);
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  c.expect(code != 20, "the child had standard handles: the test proves nothing");
  c.expect(code == 0, "the child failed with " + std::to_string(code));
}

void check_secure_random() {
  Check c("secure random bytes");
  c.expect(platform::secure_random_bytes(0).empty(), "0 bytes: not empty");
  const auto a = platform::secure_random_bytes(32);
  const auto b = platform::secure_random_bytes(32);
  // Two honest draws of 32 bytes are equal with a chance of 1 in 2^256, so equality means the
  // source is not random.
  c.expect(a.size() == 32 && b.size() == 32 && a != b, "two draws of 32 bytes");
  c.expect(platform::secure_random_bytes(3 << 20).size() == 3u << 20, "3 MiB in several chunks");
}

void check_wipe() {
  Check c("wipe zeroes every byte it is given and nothing more");
  std::string text = "EAAA-secret-token";
  // The first 11 bytes are "EAAA-secret" (4 + 1 + 6), so "-token" must survive.
  platform::wipe(text.data(), 11);
  c.expect(text == std::string(11, '\0') + "-token", "the first 11 bytes zero, the rest kept");
  platform::wipe(nullptr, 0);  // nothing to wipe: no fault
}

void check_resources() {
  Check c("the icon and the version information are in the program");
  const HINSTANCE self = GetModuleHandleW(nullptr);
  c.expect(LoadIconW(self, MAKEINTRESOURCEW(1)) != nullptr, "LoadIconW: no icon 1");
  for (const int size : {16, 24, 32, 48, 256}) {
    // Loaded without LR_SHARED, so this handle belongs to the check and is destroyed at the end of
    // the loop body.
    const auto icon = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    ICONINFO info{};
    BITMAP bitmap{};
    // GetIconInfo creates new bitmaps for colour and mask, which the caller must delete. The
    // zeroed structures make the comparison and cleanup below valid even when the icon was not
    // loaded.
    const bool read = icon != nullptr && GetIconInfo(icon, &info) &&
                      GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) == sizeof bitmap;
    c.expect(read && bitmap.bmWidth == size && bitmap.bmHeight == size,
             "no " + std::to_string(size) + " px image");
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    if (icon != nullptr) DestroyIcon(icon);
  }
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  DWORD ignored = 0;
  // The size is 0 when the program has no version resource. The vector is then empty and the check
  // ends before anything is looked up in it.
  std::vector<BYTE> info(GetFileVersionInfoSizeW(path, &ignored));
  if (!c.expect(!info.empty() && GetFileVersionInfoW(path, 0, static_cast<DWORD>(info.size()), info.data()),
                "no version information")) {
    return;
  }
  // Looks up one version string. VerQueryValueW returns a pointer into info, so info must stay
  // alive and unchanged; a name that is not there gives an empty text.
  auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length)) {
      return std::string();
    }
    // The length includes the terminating NUL, which is dropped: "Mirevo" is reported as 7 and
    // read as 6 characters. The test for 0 keeps the subtraction from wrapping round.
    return u8(fs::path(std::wstring(value, length > 0 ? length - 1 : 0)));
  };
  const std::string expected = MIREVO_EXPECTED_VERSION;
  c.expect(text(L"ProductName") == "Mirevo", "ProductName is \"" + text(L"ProductName") + "\"");
  c.expect(text(L"ProductVersion") == expected, "ProductVersion is \"" + text(L"ProductVersion") + "\"");
  c.expect(text(L"FileVersion") == expected, "FileVersion is \"" + text(L"FileVersion") + "\"");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  const bool has_fixed = VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length);
  if (c.expect(has_fixed && fixed != nullptr, "no fixed version")) {
    // The fixed version packs four 16-bit parts into two words. With MS 0x00010002 and LS
    // 0x00030000 the text is "1.2.3" and the fourth part is 0, so MIREVO_EXPECTED_VERSION must
    // have exactly three parts.
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    c.expect(numbers == expected && LOWORD(fixed->dwFileVersionLS) == 0, "fixed version " + numbers);
    c.expect(fixed->dwFileType == VFT_APP, "not marked as a program");
  }
}

// Finds any window of the class, whoever made it. The checks therefore rely on one icon at a time,
// and each must be gone before the next starts.
HWND background_window() { return FindWindowW(background_ui::WINDOW_CLASS, nullptr); }

// An icon of a check's own, counting its stop requests.
struct TestIcon {
  // Atomic because the stop callback may run on the icon's thread while a check reads the count.
  // It is declared before ui so that it is destroyed after it, and a late callback still finds it.
  std::atomic<int> stops{0};
  platform::BackgroundUiHandle ui;
  HWND window = nullptr;

  bool start(Check& c) {
    ui = platform::start_background_ui({.board_url = std::string(mirevo::launcher::KDS_URL),
                                        .port = mirevo::launcher::PORT,
                                        .request_stop = [this] { ++stops; }});
    window = background_window();
    return c.expect(ui != nullptr && window != nullptr, "no handle or no window of the class");
  }
  // Waits up to 200 x 25 ms, about 5 seconds, for at least n requests. A caller that needs an
  // exact number compares stops itself afterwards.
  bool wait_for_stops(int n) {
    for (int i = 0; i < 200 && stops < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return stops >= n;
  }
};

void check_background_window() {
  Check c("the icon's thread and hidden window start, carry the program's icon and end with the handle");
  // Declared after c, so on each way out the icon is taken down first and the result is logged
  // last.
  TestIcon icon;
  if (!icon.start(c)) return;
  const HWND window = icon.window;
  c.expect(!IsWindowVisible(window), "the window shows");
  // The parent of a top-level window is the desktop. A message-only window would be just as
  // invisible but gets no broadcast messages.
  c.expect(GetAncestor(window, GA_PARENT) == GetDesktopWindow(),
           "not top-level: no session end would reach it");
  const DWORD thread_id = GetWindowThreadProcessId(window, nullptr);
  c.expect(thread_id != GetCurrentThreadId(), "runs on the caller's thread");
  const auto shown = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0));
  // LR_SHARED makes the system return the same handle for the same resource and size, so the
  // handles can be compared. A shared icon must not be destroyed.
  const auto own = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                 LR_SHARED));
  c.expect(shown != nullptr && shown == own, "the icon is not the program's own");
  // Opened while the thread is certain to exist. After its end the id could belong to another
  // thread, but an open handle keeps referring to this one.
  const HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, thread_id);
  icon.ui.reset();
  // The timeout of 0 only asks for the state, so the reset itself must have waited for the thread
  // to end.
  c.expect(thread != nullptr && WaitForSingleObject(thread, 0) == WAIT_OBJECT_0, "the thread still runs");
  if (thread != nullptr) CloseHandle(thread);
  c.expect(background_window() == nullptr, "the window is still there");
  c.expect(icon.stops == 0, "ending the handle asked for a stop");
}

void check_quit() {
  Check c("Quit and WM_CLOSE ask for a stop exactly once; the icon stays until the handle goes");
  {
    TestIcon icon;
    if (!icon.start(c)) return;
    // Posted as the menu would do it, so the handling is asynchronous and the count has to be
    // waited for.
    PostMessageW(icon.window, WM_COMMAND, background_ui::COMMAND_QUIT, 0);
    c.expect(icon.wait_for_stops(1), "Quit asked for no stop");
    // Sent, so each has been handled when the call returns.
    SendMessageW(icon.window, WM_COMMAND, background_ui::COMMAND_QUIT, 0);
    SendMessageW(icon.window, WM_CLOSE, 0, 0);
    c.expect(icon.stops == 1, "asked " + std::to_string(icon.stops) + " times");
    c.expect(background_window() == icon.window, "the window went before the handle");
  }
  TestIcon closed;
  if (!closed.start(c)) return;
  SendMessageW(closed.window, WM_CLOSE, 0, 0);
  c.expect(closed.stops == 1, "WM_CLOSE alone asked " + std::to_string(closed.stops) + " times");
}

void check_session_end() {
  Check c("the session's end: the query is allowed, the end stops and waits until the handle goes");
  TestIcon icon;
  if (!icon.start(c)) return;
  const HWND window = icon.window;
  c.expect(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) == TRUE, "the query was refused");
  SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);  // the end was called off
  c.expect(icon.stops == 0, "the query or a called-off end asked for a stop");

  std::atomic<bool> returned{false};
  // SendMessageW returns only when the window has handled the message, and that is expected to
  // last until the handle is reset. Sent from this thread, it would block the very reset it waits
  // for.
  std::thread session([&] {
    SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    returned = true;
  });
  c.expect(icon.wait_for_stops(1), "the end asked for no stop");
  // Time for a handler that does not wait to return, so that the next expectation can catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c.expect(!returned, "WM_ENDSESSION returned before the stop was complete");
  icon.ui.reset();  // the owner's part: the service has closed
  session.join();
  c.expect(returned && icon.stops == 1, "asked " + std::to_string(icon.stops) + " times");
}

// The box's text, read from its static controls.
std::wstring box_text(HWND box) {
  std::wstring all;
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    all += window_text(child) + L"\n";
  }
  return all;
}

// EnumWindows takes a plain function, so the lambda captures nothing and gets its state through
// the LPARAM. Returning TRUE continues the enumeration; hidden windows are not counted.
int count_windows_titled(const std::wstring& title) {
  struct Search {
    std::wstring title;
    int found = 0;
  } search{title};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        if (IsWindowVisible(window) && window_text(window) == s->title) ++s->found;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void check_menu_commands() {
  Check c("Open kitchen display opens the board; Addresses for tablets shows one box with :8003");
  TestIcon icon;
  if (!icon.start(c)) return;
  const HWND window = icon.window;
  PostMessageW(window, WM_COMMAND, background_ui::COMMAND_OPEN_BOARD, 0);
  // Index 1, because check_open_url has already caused the first line of the capture file. This
  // check must run after it.
  expect_opened(c, 1);

  const std::wstring title(background_ui::ADDRESSES_TITLE.begin(), background_ui::ADDRESSES_TITLE.end());
  // Asked for twice on purpose: the second request must not open another box while the first is
  // showing.
  PostMessageW(window, WM_COMMAND, background_ui::COMMAND_SHOW_ADDRESSES, 0);
  PostMessageW(window, WM_COMMAND, background_ui::COMMAND_SHOW_ADDRESSES, 0);
  HWND box = nullptr;
  for (int i = 0; i < 200 && box == nullptr; ++i) {
    box = FindWindowW(nullptr, title.c_str());
    if (box == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!c.expect(box != nullptr, "no box titled " + std::string(background_ui::ADDRESSES_TITLE))) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the second command has been handled
  const std::string text = u8(fs::path(box_text(box)));
  c.expect(text.find("http://127.0.0.1:8003") != std::string::npos, "no 127.0.0.1:8003 in \"" + text + "\"");
  c.expect(count_windows_titled(title) == 1, std::to_string(count_windows_titled(title)) + " boxes");
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  for (int i = 0; i < 200 && IsWindow(box); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  c.expect(!IsWindow(box), "the box did not close");
  c.expect(icon.stops == 0, "a menu command asked for a stop");
}

// The service's own files: a new file made only where none is, a replace in
// one step, reads that say what they found, and a lock held once.
void check_local_files() {
  Check c("local files: exclusive create, replace, kinds, lock");
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path() / L"mirevo-files-check";
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path target = dir / L"state.json";
  const fs::path temp = dir / L"state.json.tmp-1-abc";
  // Returns the first error, or an empty error_code on success, so !write_new(...) reads as "it
  // worked". The data is synced only if all of it was written.
  const auto write_new = [&](const fs::path& file, std::string_view text) {
    std::error_code error;
    platform::FileHandle out = platform::create_new_file(file, error);
    if (!out.is_open()) return error;
    platform::write_all(out, text, error);
    if (!error) platform::sync_file(out, error);
    return error;
  };
  c.expect(!write_new(target, "old"), "the first file could not be made");
  // The comparison with the portable errc works whatever Windows error code lies behind it. That
  // "again" was not written shows below, where only the new text is found.
  c.expect(write_new(target, "again") == std::errc::file_exists, "an existing name was not refused");
  c.expect(!write_new(temp, "new text"), "the temporary file could not be made");
  std::error_code error;
  platform::rename_replacing(temp, target, error);
  c.expect(!error, "the rename onto the file failed: " + error.message());
  platform::sync_folder(dir, error);
  platform::FileForReading read = platform::open_for_reading(target);
  char buffer[64] = {};
  // When the file could not be opened, got stays 0 and the comparison with the 8 bytes of "new
  // text" fails, without a read on a closed handle.
  const std::size_t got = read.handle.is_open() ? platform::read_some(read.handle, buffer, sizeof buffer, error) : 0;
  c.expect(read.kind == platform::FileKind::regular && read.size == 8 && std::string(buffer, got) == "new text",
           "the replaced file does not read as the new text");
  c.expect(!fs::exists(temp), "the temporary file is still there");
  c.expect(platform::open_for_reading(dir / L"none").kind == platform::FileKind::missing, "missing");
  c.expect(platform::open_for_reading(dir).kind == platform::FileKind::not_regular, "a folder");
  // Gives up the open file before the folder is removed at the end, because Windows can refuse to
  // delete a file that is in use.
  read = {};
  {
    platform::FileHandle first = platform::lock_file(dir / L"mirevo.lock", error);
    c.expect(first.is_open(), "the lock could not be taken: " + error.message());
    std::error_code second_error;
    // Both attempts come from the same process, so the lock must exclude by handle and not merely
    // by process. The refusal must come as an error and not as a wait.
    platform::FileHandle second = platform::lock_file(dir / L"mirevo.lock", second_error);
    c.expect(!second.is_open() && second_error == std::errc::resource_unavailable_try_again,
             "a second lock was not refused: " + second_error.message());
  }
  error.clear();
  // The block above has ended, so its handle no longer holds the lock. This one is a temporary and
  // is gone at the end of the statement, before the folder is removed.
  c.expect(platform::lock_file(dir / L"mirevo.lock", error).is_open(), "the lock was not released");
  fs::remove_all(dir, ec);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Must come before the log is opened: mode "w" empties the file, and the child would erase the
  // results its parent has written so far.
  if (argc > 1 && std::wstring(argv[1]) == NULL_STDIO_CHILD) return null_stdio_child();
  auto& totals = mirevo::wincheck::totals();
  totals.log = _wfopen(L"platform_win_test.log", L"w");
  // 100 cannot be mistaken for a number of failed checks, since far fewer than that are run below.
  if (totals.log == nullptr) return 100;
  check_gui_subsystem();
  check_protect_round_trip();
  check_foreign_values();
  check_local_app_data_and_home();
  check_data_folder_rule();
  check_secure_random();
  check_wipe();
  check_local_files();
  check_ipv4_connect();
  check_null_stdio();
  // The order matters here: this is the first check to open a URL and check_menu_commands the
  // second, and both count on their place in the capture file.
  check_open_url();
  check_error_box();
  check_resources();
  check_background_window();
  check_quit();
  check_session_end();
  check_menu_commands();
  // Each check adds to the totals when its Check object is destroyed at the end of its function,
  // so the sums are complete here.
  mirevo::wincheck::log_line(std::to_string(totals.passed) + " passed, " + std::to_string(totals.failed) +
                             " failed");
  std::fclose(totals.log);
  return totals.failed;
}
