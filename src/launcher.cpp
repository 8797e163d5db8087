// Entry point: assemble the service, then serve on every IPv4 interface.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include <curl/curl.h>

#include "app/commercial_main.h"
#include "app/config.h"
#include "app/http/server.h"

namespace {

constexpr unsigned short PORT = 8003;

}  // namespace

int main() {
  // Comes before the service is built, since libcurl's global setup belongs ahead of any thread
  // that may use the library.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Declared outside the try block and before the server, so it is destroyed after the server that
  // uses its app.
  std::unique_ptr<mirevo::Service> service;
  try {
    // With an error code, an unreadable working directory yields an empty path instead of an
    // exception.
    std::error_code ec;
    const auto layout = mirevo::config::detect_layout(mirevo::config::current_executable_path(),
                                                      std::filesystem::current_path(ec));
    service = std::make_unique<mirevo::Service>(layout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Mirevo could not start: %s\n", e.what());
    return 2;
  }

  mirevo::http::Server server{service->app(), {.address = "0.0.0.0", .port = PORT}};
  try {
    server.run_until_signal();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Mirevo could not listen on port %u: %s\n", PORT, e.what());
    return 3;
  }
  return 0;
}
