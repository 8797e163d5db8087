// Entry point: one copy of the service on port 8003, the browser opened once
// it answers, then serving in the foreground until stopped from outside.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include <curl/curl.h>

#include "app/service.h"
#include "config/config.h"
#include "config/data_files.h"
#include "http/server.h"
#include "launcher/probes.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

namespace launcher = mirevo::launcher;
namespace platform = mirevo::platform;

constexpr int EXIT_SERVED = 0;
constexpr int EXIT_ALREADY_RUNNING = 0;
constexpr int EXIT_PORT_IN_USE = 1;
constexpr int EXIT_ASSEMBLY_FAILED = 2;
constexpr int EXIT_DATA_FOLDER_IN_USE = 2;
constexpr int EXIT_LISTEN_FAILED = 3;

// Throws when a start-up step fails; the message names no secret.
std::unique_ptr<mirevo::Service> assemble() {
  std::error_code ec;
  const auto layout = mirevo::config::detect_layout(mirevo::config::current_executable_path(),
                                                    std::filesystem::current_path(ec));
  return std::make_unique<mirevo::Service>(layout);
}

int run() {
  // First of all: a later open() must not be handed descriptor 1 or 2.
  platform::attach_null_stdio();
  platform::disable_core_dumps();  // before any token is read
  platform::tune_memory_allocator();
  // Every descriptor the system allows; the connections get a share below it.
  const std::size_t open_files = platform::raise_open_file_limit();
  curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread exists

  // Warnings and errors also go to the data folder's log from here on. A
  // folder that cannot be made fails the assembly below, which says why.
  try {
    mirevo::log::to_file(mirevo::config::data_dir() / mirevo::config::LOG_FILE);
  } catch (const std::exception&) {
  }

  // The icon in the notification area (Windows). Declared first so that it
  // goes last: a session end waits for it and must find the service closed.
  platform::BackgroundUiHandle background_ui;
  // The whole assembly comes before the checks, so a copy that stops at one
  // has still made the data folder, the database and its table.
  std::unique_ptr<mirevo::Service> service;
  try {
    service = assemble();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Mirevo could not start: %s\n", e.what());
    mirevo::log::write_to_file(mirevo::log::Level::error,
                               std::string("Mirevo could not start: ") + e.what());
    return EXIT_ASSEMBLY_FAILED;
  }

  if (launcher::existing_kds_running()) {
    platform::open_url(launcher::KDS_URL);
    return EXIT_ALREADY_RUNNING;
  }
  if (launcher::port_is_in_use()) {
    mirevo::log::write_to_file(mirevo::log::Level::error, launcher::PORT_IN_USE_MESSAGE);
    platform::show_error(launcher::PORT_IN_USE_MESSAGE);
    return EXIT_PORT_IN_USE;
  }
  // A copy that the probes cannot see (another network, another port) may
  // still be writing the same data folder.
  if (const auto refused = service->lock_data_folder()) {
    mirevo::log::write_to_file(mirevo::log::Level::error, *refused);
    platform::show_error(*refused);
    return EXIT_DATA_FOLDER_IN_USE;
  }

  mirevo::http::Server server{service->app(),
                              {.address = "0.0.0.0",
                               .port = launcher::PORT,
                               .max_connections = mirevo::http::connection_cap(open_files),
                               .paired_address = [addresses = service->context().paired_addresses](
                                                     std::string_view address) {
                                 return addresses->contains(address);
                               }}};
  background_ui = platform::start_background_ui({.board_url = std::string(launcher::KDS_URL),
                                                 .port = launcher::PORT,
                                                 .request_stop = server.stop_requester()});
  std::thread([] { launcher::open_browser_when_ready(); }).detach();
  try {
    server.run_until_signal();
  } catch (const std::exception&) {
    // Another program took the port after the check, or binding is refused;
    // the server has already written the reason to its log.
    return EXIT_LISTEN_FAILED;
  }
  return EXIT_SERVED;
}

}  // namespace

int main() {
  const int status = run();
  // The browser opener may still be inside a probe. Ending without the
  // library clean-up handlers keeps them from freeing state under its feet;
  // the service itself has already been taken down inside run().
  std::fflush(nullptr);
  std::_Exit(status);
}
