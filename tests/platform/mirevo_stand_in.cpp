// Stands in for mirevo.exe where the installer is checked: the same icon and
// version information, the same hidden window and the same stop path, without
// the service. Each start and each clean stop adds a line to stand-in.log in
// the data folder (%LOCALAPPDATA%\Mirevo), which an update must keep.
#include <windows.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

void log_line(const char* line) {
  const auto local = mirevo::platform::local_app_data();
  if (!local || local->empty()) return;
  const fs::path folder = fs::u8path(*local) / "Mirevo";
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream(folder / "stand-in.log", std::ios::app) << line << " " << GetCurrentProcessId() << "\n";
}

}  // namespace

int wmain() {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  mirevo::platform::BackgroundUiHandle ui = mirevo::platform::start_background_ui(
      {.board_url = "http://127.0.0.1:8003", .port = 8003, .request_stop = [&] {
         const std::lock_guard lock(mutex);
         stop = true;
         changed.notify_all();
       }});
  if (!ui) return 1;
  log_line("started");
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stop; });
  }
  log_line("stopped");
  ui.reset();  // as mirevo.exe does: the icon goes once the service has closed
  return 0;
}
