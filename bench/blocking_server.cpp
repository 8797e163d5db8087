// Benchmark server on the real App and Server: GET /health with the service's
// body on the I/O threads, GET /block on the remote workers (it waits on a
// gate, as a Square call waits on Square), which holds its worker for a while, and GET /started, the number of /block calls that have
// reached a worker (so a script knows when the pool is saturated).
//
//   blocking_server [--port N] [--io-threads N] [--workers N]
//                   [--block-seconds S] [--port-file PATH]
//
// Port 0 (the default) lets the system pick; the bound port is written to
// --port-file, else to standard output. Serves until SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/service.h"
#include "http/app.h"
#include "http/replies.h"
#include "http/server.h"
#include "support/stop_signals.h"

namespace {

using namespace mirevo;

struct Options {
  http::ServerOptions server{.address = "127.0.0.1", .port = 0};
  double block_seconds = 10;
  std::string port_file;
};

// Lets the held workers go at shutdown, so stopping does not wait for them.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<long> started{0};

  void hold_for(double seconds) {
    started.fetch_add(1);
    std::unique_lock lock{mutex};
    opened.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock{mutex};
      open = true;
    }
    opened.notify_all();
  }
};

http::Route get_route(std::string path, http::Route route) {
  route.methods = {"GET"};
  route.path = std::move(path);
  return route;
}

http::Route io_route(std::function<http::Response(const http::Request&)> handler) {
  http::Route route{http::IO_THREAD};
  route.handler = std::move(handler);
  return route;
}

http::RouteTable routes(const std::shared_ptr<Gate>& gate, double block_seconds) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["product"] = PRODUCT_NAME;
  body["version"] = API_VERSION;
  const http::Response health = http::json_ok(body);

  http::RouteTable table;
  table.push_back(get_route("/health", io_route([health](const http::Request&) { return health; })));
  table.push_back(get_route("/block", http::route_waiting_on(gate, [block_seconds](Gate& held, const http::Request&) {
    held.hold_for(block_seconds);
    return http::text_reply(200, "done");
  })));
  table.push_back(get_route("/started", io_route([gate](const http::Request&) {
    return http::text_reply(200, std::to_string(gate->started.load()));
  })));
  return table;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--port") o.server.port = static_cast<std::uint16_t>(std::atoi(value));
    else if (key == "--io-threads") o.server.io_threads = static_cast<std::size_t>(std::atoi(value));
    else if (key == "--workers") o.server.worker_threads = static_cast<std::size_t>(std::atoi(value));
    else if (key == "--block-seconds") o.block_seconds = std::strtod(value, nullptr);
    else if (key == "--port-file") o.port_file = value;
    else return false;
  }
  return argc % 2 == 1 && o.server.worker_threads > 0;  // io threads 0: the Server default
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: blocking_server [--port N] [--io-threads N] [--workers N] "
                         "[--block-seconds S] [--port-file PATH]\n");
    return 2;
  }
  const mirevo::test::StopSignals stop_signals;  // before any thread exists

  const auto gate = std::make_shared<Gate>();
  const http::App app{routes(gate, options.block_seconds)};
  http::Server server{app, options.server};
  try {
    server.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "blocking_server: cannot listen: %s\n", e.what());
    return 3;
  }
  if (options.port_file.empty()) {
    std::printf("%u\n", server.port());
    std::fflush(stdout);
  } else {
    // Written whole under another name first: the script polls for the file.
    const std::string partial = options.port_file + ".partial";
    std::ofstream{partial} << server.port() << '\n';
    std::rename(partial.c_str(), options.port_file.c_str());
  }
  stop_signals.wait();
  gate->release();
  server.stop();
  return 0;
}
