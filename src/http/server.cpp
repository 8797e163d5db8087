// RESTinio glue: turns its requests into plain Requests, runs the App's plan
// on the I/O thread or the worker pool, and writes the plain Response back.
#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <restinio/all.hpp>

#include "http/event_stream.h"
#include "http/replies.h"
#include "http/worker_pool.h"
#include "log/log.h"

namespace mirevo::http {
namespace {

// Warnings and errors only; no access log. A client that goes away is not an
// error of ours, so those lines are dropped.
class WarnLogger {
 public:
  template <typename Builder>
  void trace(Builder&&) const noexcept {}
  template <typename Builder>
  void info(Builder&&) const noexcept {}
  template <typename Builder>
  void warn(Builder&& builder) const {
    write(log::Level::warning, builder());
  }
  template <typename Builder>
  void error(Builder&& builder) const {
    write(log::Level::error, builder());
  }

 private:
  static void write(log::Level level, const std::string& message) {
    for (std::string_view noise : {"Connection reset by peer", "End of file", "Broken pipe",
                                   "Operation canceled", "while socket is closed"}) {
      if (message.find(noise) != std::string::npos) return;
    }
    log::write(level, message);
  }
};

// ---- Event streams, part 1: learning that a connection has closed ----
// Every connection's close is reported here, so an open event stream hears
// at once that its screen has gone (not only at its next write).
struct ConnectionListener {
  std::function<void(restinio::connection_id_t)> closed;
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    if (closed && restinio::holds_alternative<restinio::connection_state::closed_t>(notice.cause())) {
      closed(notice.connection_id());
    }
  }
};
// ---- end of event streams, part 1 ----

struct Traits : restinio::default_traits_t {
  using logger_t = WarnLogger;
  using connection_state_listener_t = ConnectionListener;
  using request_handler_t =
      std::function<restinio::request_handling_status_t(restinio::request_handle_t)>;
};

using HttpServer = restinio::http_server_t<Traits>;

Request to_request(const restinio::request_handle_t& req) {
  Request r;
  const auto& head = req->header();
  r.method = head.method().c_str();
  r.path = std::string{head.path()};
  r.query = std::string{head.query()};
  head.for_each_field([&r](const restinio::http_header_field_t& field) {
    r.headers.emplace_back(field.name(), field.value());
  });
  r.body = req->body();
  return r;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

restinio::http_status_line_t status_line(int status) {
  return restinio::http_status_line_t{
      restinio::http_status_code_t{static_cast<std::uint16_t>(status)},
      std::string{reason_phrase(status)}};
}

template <typename Builder>
void copy_headers(Builder& builder, const Response& response) {
  for (const auto& [name, value] : response.headers) builder.append_header(name, value);
}

void send(const restinio::request_handle_t& req, const Response& response) noexcept {
  try {
    const bool head = req->header().method() == restinio::http_method_head();
    if (!response.file.empty()) {
      auto file = restinio::sendfile(response.file.string());
      if (head) {
        auto b = req->create_response<restinio::user_controlled_output_t>(status_line(response.status));
        copy_headers(b, response);
        b.set_content_length(file.size());
        b.done();
      } else {
        auto b = req->create_response(status_line(response.status));
        copy_headers(b, response);
        b.set_body(std::move(file));
        b.done();
      }
      return;
    }
    if (head) {
      auto b = req->create_response<restinio::user_controlled_output_t>(status_line(response.status));
      copy_headers(b, response);
      b.set_content_length(response.body.size());
      b.done();
      return;
    }
    auto b = req->create_response(status_line(response.status));
    copy_headers(b, response);
    b.set_body(response.body);
    b.done();
  } catch (...) {
    // The file vanished between the check and the send, or the connection is
    // gone. Answer 500 when a reply can still be made.
    try {
      req->create_response(status_line(500))
          .append_header("Content-Type", "text/plain; charset=utf-8")
          .set_body("Internal Server Error")
          .done();
    } catch (...) {
    }
  }
}

// ---- Event streams, part 2: the output of an open reply ----
// Chunked output: each write is one chunk, flushed at once; RESTinio moves
// it to the connection's I/O thread, so a stream never holds a worker. The
// builder is not thread-safe, hence the lock; it is never held while a
// write callback runs (those run later, on the I/O thread).
using ChunkedBuilder = restinio::response_builder_t<restinio::chunked_output_t>;

class ChunkedStreamOutput final : public StreamOutput {
 public:
  explicit ChunkedStreamOutput(ChunkedBuilder builder) : builder_(std::move(builder)) {}

  void write(std::shared_ptr<const std::string> bytes, std::function<void(bool)> written) override {
    const std::lock_guard hold{mutex_};
    if (!builder_) {
      written(false);
      return;
    }
    // Told once, also when the flush fails after handing the callback over.
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto tell = [written = std::move(written), told](bool ok) {
      if (!told->exchange(true)) written(ok);
    };
    try {
      builder_->append_chunk(restinio::writable_item_t{std::move(bytes)});
      builder_->flush([tell](const asio::error_code& ec) { tell(!ec); });
    } catch (...) {
      builder_.reset();
      tell(false);
    }
  }
  void close() override {
    const std::lock_guard hold{mutex_};
    if (!builder_) return;
    try {
      builder_->done();
    } catch (...) {
    }
    builder_.reset();
  }
  // The connection is gone or the server stops: let go of it, sending nothing.
  void detach() {
    const std::lock_guard hold{mutex_};
    builder_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<ChunkedBuilder> builder_;
};
// ---- end of event streams, part 2 ----

std::size_t io_thread_count(std::size_t configured) {
  if (configured != 0) return configured;
  const std::size_t hardware = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hardware, 1, 4);
}

}  // namespace

struct Server::Impl {
  const App& app;
  ServerOptions options;
  // The I/O threads' context, ours so that replies can be posted to it; it
  // outlives the server below.
  asio::io_context io;
  // Reset before the server: a job still holding a request must let it go
  // while the server's io_context (and the connection's timers) still exist.
  std::unique_ptr<WorkerPool> workers;
  std::atomic<std::uint16_t> bound_port{0};
  restinio::running_server_handle_t<Traits> running;

  Impl(const App& a, ServerOptions o) : app(a), options(std::move(o)), workers(std::make_unique<WorkerPool>(options.worker_threads)) {}

  restinio::request_handling_status_t handle(restinio::request_handle_t req) {
    try {
      App::Plan plan = app.plan(to_request(req));
      if (plan.runs == Runs::io_thread) {
        send_after_return(req, plan.run());
      } else {
        workers->post([this, req, run = std::move(plan.run)] { deliver(req, run()); });
      }
    } catch (...) {
      send_after_return(req, internal_error_reply());
    }
    return restinio::request_accepted();
  }

  // Computed here, sent once this handler has returned. RESTinio stops
  // reading a connection while its table of pending replies is full, and
  // resumes when a write frees a place; a reply sent from within the handler
  // skips that check, so with more pipelined requests than places it
  // dropped the connection after the first few replies.
  void send_after_return(const restinio::request_handle_t& req, Response response) {
    asio::post(io, [this, req, response = std::move(response)] { deliver(req, response); });
  }

  void deliver(const restinio::request_handle_t& req, const Response& response) noexcept {
    if (response.stream) {
      open_stream(req, response);
    } else {
      send(req, response);
    }
  }

  // ---- Event streams, part 3: opening, closing, stopping ----
  struct OpenStream {
    std::shared_ptr<ChunkedStreamOutput> output;
    std::shared_ptr<EventStream> stream;
  };
  std::mutex streams_mutex;
  std::unordered_multimap<restinio::connection_id_t, OpenStream> streams;

  // The head goes out now; the stream writes the rest when it likes.
  void open_stream(const restinio::request_handle_t& req, const Response& response) noexcept {
    const std::shared_ptr<EventStream> stream = response.stream;
    try {
      if (req->header().method() == restinio::http_method_head()) {
        Response head = response;
        head.stream.reset();
        send(req, head);
        stream->stopped();
        return;
      }
      auto builder = req->create_response<restinio::chunked_output_t>(status_line(response.status));
      copy_headers(builder, response);
      builder.flush();
      auto output = std::make_shared<ChunkedStreamOutput>(std::move(builder));
      {
        const std::lock_guard hold{streams_mutex};
        streams.emplace(req->connection_id(), OpenStream{output, stream});
      }
      stream->start(output);
    } catch (...) {
      stream->stopped();
    }
  }

  // From the connection listener, on the connection's I/O thread.
  void connection_closed(restinio::connection_id_t id) noexcept {
    std::vector<OpenStream> gone;
    {
      const std::lock_guard hold{streams_mutex};
      const auto [first, last] = streams.equal_range(id);
      for (auto it = first; it != last; ++it) gone.push_back(std::move(it->second));
      streams.erase(first, last);
    }
    for (OpenStream& open : gone) {
      open.output->detach();
      open.stream->stopped();
    }
  }

  // After the I/O threads and the workers have stopped: no stream may keep a
  // connection past the io_context.
  void stop_streams() noexcept {
    std::unordered_multimap<restinio::connection_id_t, OpenStream> open;
    {
      const std::lock_guard hold{streams_mutex};
      open.swap(streams);
    }
    for (auto& [id, entry] : open) {
      entry.output->detach();
      entry.stream->stopped();
    }
  }
  // ---- end of event streams, part 3 ----
};

Server::Server(const App& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() { stop(); }

void Server::start() {
  using namespace std::chrono_literals;
  Impl* impl = impl_.get();
  impl->io.restart();
  impl->running = restinio::run_async<Traits>(
      restinio::external_io_context(impl->io),
      restinio::server_settings_t<Traits>{}
          .address(impl->options.address)
          .port(impl->options.port)
          .request_handler([impl](restinio::request_handle_t req) { return impl->handle(std::move(req)); })
          .connection_state_listener(std::make_shared<ConnectionListener>(ConnectionListener{
              [impl](restinio::connection_id_t id) { impl->connection_closed(id); }}))
          .acceptor_post_bind_hook([impl](asio::ip::tcp::acceptor& acceptor) {
            impl->bound_port = acceptor.local_endpoint().port();
          })
          // Headers and a sendfile body leave in separate writes; without
          // NODELAY the body waits for the client's delayed ACK (~40 ms).
          .socket_options_setter([](restinio::socket_options_t& options) {
            asio::error_code ignored;
            options.set_option(asio::ip::tcp::no_delay{true}, ignored);
          })
          .read_next_http_message_timelimit(60s)
          .write_http_response_timelimit(30s)
          // Above the slowest Square chain: three calls of 20 s connect + 20 s per read.
          .handle_request_timeout(180s)
          .incoming_http_msg_limits(
              restinio::incoming_http_msg_limits_t{}.max_body_size(impl->options.max_body_bytes))
          .max_pipelined_requests(4),
      io_thread_count(impl->options.io_threads));
}

std::uint16_t Server::port() const noexcept { return impl_->bound_port.load(); }

void Server::stop() {
  if (impl_ && impl_->running) {
    impl_->running->stop();
    impl_->running->wait();
    impl_->workers.reset();  // finishes or drops its jobs, so no request outlives the server
    impl_->stop_streams();
    impl_->running.reset();
  }
}

void Server::wait() {
  if (impl_->running) impl_->running->wait();
}

void Server::run_until_signal() {
  start();
  asio::io_context signals_context;
  asio::signal_set signals{signals_context, SIGINT, SIGTERM};
  signals.async_wait([this](const std::error_code&, int) { impl_->running->stop(); });
  std::thread waiter{[&signals_context] { signals_context.run(); }};
  impl_->running->wait();
  signals_context.stop();
  waiter.join();
  impl_->workers.reset();
  impl_->stop_streams();
  impl_->running.reset();
}

}  // namespace mirevo::http
