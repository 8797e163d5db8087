// The HTTP server: the only place that knows RESTinio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/app.h"

namespace mirevo::http {

// The most connections served at once, whatever the descriptor limit: each
// costs buffers, and a kitchen has tens of screens.
inline constexpr std::size_t MAX_CONNECTIONS = 4096;
// Descriptors kept for everything but connections: the workers' files, the
// database, Square's calls, the log and the server's own.
inline constexpr std::size_t OTHER_DESCRIPTORS = 128;

// The connection cap under a descriptor limit (0: the system keeps none):
// half of what the other descriptors leave, so a connection that is sending a
// file (one descriptor more) still fits, and at most MAX_CONNECTIONS.
[[nodiscard]] std::size_t connection_cap(std::size_t open_file_limit) noexcept;

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 8003;  // 0: the system picks one (tests)
  std::size_t io_threads = 0;  // 0: min(4, hardware threads), measured best
  // The most threads of each worker pool; a pool starts none and grows to
  // this as jobs wait. For the routes that wait on a remote peer
  // (Runs::remote_worker): one thread per call waiting on Square.
  std::size_t worker_threads = 32;
  // For the routes that never wait on Square (Runs::local_worker).
  // As many as the others: changes that wait together are saved together.
  std::size_t local_worker_threads = 32;
  std::size_t max_body_bytes = 1024 * 1024;
  // Connections beyond it wait in the listen queue until one closes.
  std::size_t max_connections = MAX_CONNECTIONS;
};

class Server {
 public:
  Server(const App& app, ServerOptions options);
  ~Server();  // stops the server if it still runs
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on background threads. Throws std::system_error
  // when the address cannot be bound.
  void start();
  [[nodiscard]] std::uint16_t port() const noexcept;
  void stop();
  // Blocks until the server has stopped.
  void wait();
  // start(), then serve until SIGINT or SIGTERM, then stop.
  void run_until_signal();
  // A function that ends run_until_signal() as a signal does. Safe from any
  // thread at any time: asked before the run, the run ends once it has
  // started; after the server is gone it does nothing.
  [[nodiscard]] std::function<void()> stop_requester();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirevo::http
