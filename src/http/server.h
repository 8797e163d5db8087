// The HTTP server: the only place that knows RESTinio.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/app.h"

namespace mirevo::log {
class RefusalTally;
}

namespace mirevo::http {

// The most connections served at once, whatever the descriptor limit: each
// costs buffers, and a kitchen has tens of screens.
inline constexpr std::size_t MAX_CONNECTIONS = 4096;
// Connections at once from one address of the network: an unpaired device
// needs a few for the pairing page; a paired tablet's browser may open many.
// This machine has no such cap.
inline constexpr std::size_t MAX_CONNECTIONS_PER_UNPAIRED_ADDRESS = 32;
inline constexpr std::size_t MAX_CONNECTIONS_PER_PAIRED_ADDRESS = 256;
// A connection's first request head, and any later head once begun, must
// be complete within this; between requests a connection may idle 60 s.
inline constexpr std::chrono::seconds HEAD_TIME_LIMIT{10};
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
  // At it, the oldest connection that has sent no request for a second is
  // closed to make room; with none such, only this machine's get in beyond it.
  std::size_t max_connections = MAX_CONNECTIONS;
  // Whether an address is a paired device's (its connections get the larger
  // cap). Empty: every address of the network counts as unpaired.
  std::function<bool(std::string_view address)> paired_address{};
  // Where refused requests are counted; empty: the server's own, said to the
  // network log once a minute.
  std::shared_ptr<log::RefusalTally> refusals{};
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
