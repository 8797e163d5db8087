// RESTinio glue: turns its requests into plain Requests, runs the App's plan
// on the I/O thread or the worker pool, and writes the plain Response back.
#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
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

// The door of the server: counts the open connections, holds accepting back
// while the cap is reached (the next connection waits in the listen queue
// until one closes), and says so. A stretch of time without accepting (at
// the cap, or after failed accepts) is said once, when it starts, and its
// end is said too; a stretch that starts within a minute of the last one
// said is not said, since at the cap closing and waiting connections flap
// around it.
//
// Counted here rather than by the library's connection limiter: that one
// lives in the acceptor, and connections still held by the I/O context's
// handlers when the server goes would tell a destroyed count.
class AcceptGate {
 public:
  explicit AcceptGate(std::size_t cap) : cap_(cap) {}

  void opened() {
    const std::lock_guard lock{mutex_};
    ++open_;
  }
  void closed() {
    std::function<void()> resume;
    {
      const std::lock_guard lock{mutex_};
      if (open_ > 0) --open_;
      if (parked_ && open_ < cap_) resume = std::exchange(parked_, nullptr);
    }
    if (resume) resume();
  }
  // At the cap: keeps `resume` for the next close and gives true.
  bool park_if_full(std::function<void()> resume) {
    {
      const std::lock_guard lock{mutex_};
      if (open_ < cap_) return false;
      parked_ = std::move(resume);
    }
    not_accepting("the limit of " + std::to_string(cap_) + " open connections is reached");
    return true;
  }

  void not_accepting(std::string_view why) {
    if (refusing_.load(std::memory_order_relaxed)) return;
    const std::lock_guard lock{mutex_};
    if (refusing_.exchange(true)) return;
    const auto now = std::chrono::steady_clock::now();
    quiet_ = said_ && now - last_said_ < QUIET_FOR;
    if (quiet_) return;
    said_ = true;
    last_said_ = now;
    log::warning("not accepting new connections: " + std::string{why} +
                 "; they wait and are taken as soon as possible");
  }
  void accepting() {
    if (!refusing_.load(std::memory_order_relaxed)) return;
    const std::lock_guard lock{mutex_};
    if (!refusing_.exchange(false) || quiet_) return;
    log::warning("accepting new connections again");
  }

 private:
  static constexpr std::chrono::minutes QUIET_FOR{1};
  const std::size_t cap_;
  std::mutex mutex_;
  std::size_t open_ = 0;
  std::function<void()> parked_;
  std::atomic<bool> refusing_{false};
  bool said_ = false;
  bool quiet_ = false;
  std::chrono::steady_clock::time_point last_said_{};
};

// Warnings and errors only; no access log. A client that goes away is not an
// error of ours, so those lines are dropped.
class WarnLogger {
 public:
  explicit WarnLogger(std::shared_ptr<AcceptGate> gate = std::make_shared<AcceptGate>(MAX_CONNECTIONS))
      : gate_(std::move(gate)) {}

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
  [[nodiscard]] AcceptGate& gate() const noexcept { return *gate_; }

 private:
  static void write(log::Level level, const std::string& message) {
    for (std::string_view noise : {"Connection reset by peer", "End of file", "Broken pipe",
                                   "Operation canceled", "while socket is closed"}) {
      if (message.find(noise) != std::string::npos) return;
    }
    log::write(level, message);
  }

  std::shared_ptr<AcceptGate> gate_;
};

// Counts the open connections for the gate, and tells an open event stream
// at once that its screen has gone (not only at its next write).
class ConnectionCount {
 public:
  ConnectionCount(std::shared_ptr<AcceptGate> gate,
                  std::function<void(restinio::connection_id_t)> closed)
      : gate_(std::move(gate)), closed_(std::move(closed)) {}
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    try {
      const auto cause = notice.cause();
      if (restinio::holds_alternative<restinio::connection_state::accepted_t>(cause)) {
        gate_->opened();
      } else if (restinio::holds_alternative<restinio::connection_state::closed_t>(cause)) {
        gate_->closed();
        closed_(notice.connection_id());
      }
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<AcceptGate> gate_;
  std::function<void(restinio::connection_id_t)> closed_;
};

struct Traits : restinio::default_traits_t {
  using logger_t = WarnLogger;
  using request_handler_t =
      std::function<restinio::request_handling_status_t(restinio::request_handle_t)>;
  using connection_state_listener_t = ConnectionCount;
};

constexpr auto ACCEPT_RETRY = std::chrono::milliseconds{100};

// The connections whose client has half-closed while replies were pending,
// by id (ids are never reused, so one that ends otherwise leaves a number
// behind, never a wrong match).
class HalfClosed {
 public:
  void add(std::uint64_t id) {
    const std::lock_guard lock{mutex_};
    ids_.insert(id);
  }
  bool take(std::uint64_t id) noexcept {
    const std::lock_guard lock{mutex_};
    return ids_.erase(id) != 0;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::uint64_t> ids_;
};

HalfClosed& half_closed() {
  static HalfClosed connections;
  return connections;
}

// The reply to a body over the limit, made before any of the body is read.
constexpr const char TOO_LARGE_REPLY[] =
    "HTTP/1.1 413 Content Too Large\r\n"
    "Content-Type: application/json\r\n"
    "Connection: close\r\n"
    "Content-Length: 38\r\n"
    "\r\n"
    "{\"detail\":\"Request body is too large\"}";
static_assert(sizeof("{\"detail\":\"Request body is too large\"}") - 1 == 38);

using HttpServer = restinio::http_server_t<Traits>;

}  // namespace
}  // namespace mirevo::http

// RESTinio 0.6.16's acceptor and connection, mended for this server's traits
// only (explicit specialisations of their members; the rest of the library
// is unchanged). Each body is a copy of the library's own with the mend in
// it, so it holds for this version only; CMakeLists.txt asks for the same.
static_assert(RESTINIO_VERSION == RESTINIO_VERSION_MAKE(0, 6, 16),
              "RESTinio is not 0.6.16: src/http/server.cpp replaces acceptor_t::call_accept_now "
              "and connection_t::consume_data, after_read and handle_nothing_to_write with mended "
              "copies of 0.6.16's bodies. Compare each with the new version's, carry the mends "
              "over, run the tests named beside each, then change the version here and in "
              "CMakeLists.txt.");

// Mends: a failed accept (EMFILE with the descriptor table full, ENFILE,
// ENOBUFS) is retried after a short pause. The library's own version arms
// nothing after an error, so one full table stopped the server from
// accepting for good. The connection waiting in the listen queue stays there
// meanwhile. At the connection cap no accept is armed until a connection
// closes.
// Proved by tests/reliability/descriptors_driver.cpp (ctest
// faults.descriptors_run_out): AcceptingResumesOnceTheFullTableEmpties and
// ConnectionsBeyondTheCapWaitAndTheCapLeavesRoom.
template <>
void restinio::impl::acceptor_t<mirevo::http::Traits>::call_accept_now(std::size_t index) noexcept {
  try {
    // At the cap: the next close arms this accept again.
    const auto resume = [weak = this->weak_from_this(), index] {
      if (const auto ctx = weak.lock()) {
        asio_ns::post(asio_ns::bind_executor(ctx->get_open_close_operations_executor(),
                                             [ctx, index]() noexcept {
                                               if (ctx->m_acceptor.is_open()) ctx->call_accept_now(index);
                                             }));
      }
    };
    if (m_logger.gate().park_if_full(resume)) return;
  } catch (...) {
    // Out of memory for the parked call: accept beyond the cap this once.
  }
  m_acceptor.async_accept(
      this->socket(index).lowest_layer(),
      asio_ns::bind_executor(get_executor(), [index, ctx = this->shared_from_this()](
                                                 const auto& ec) noexcept {
        if (!ec) {
          ctx->m_logger.gate().accepting();
          ctx->accept_current_connection(index, ec);
          return;
        }
        if (ec == asio_ns::error::operation_aborted || !ctx->m_acceptor.is_open()) return;
        try {
          ctx->m_logger.gate().not_accepting(ec.message());
          auto timer = std::make_shared<asio_ns::steady_timer>(ctx->m_acceptor.get_executor());
          timer->expires_after(mirevo::http::ACCEPT_RETRY);
          // On the strand that closes the acceptor, so a retry never meets a close half-way.
          timer->async_wait(asio_ns::bind_executor(
              ctx->get_open_close_operations_executor(),
              [index, ctx, timer](const asio_ns::error_code& waited) noexcept {
                if (!waited && ctx->m_acceptor.is_open()) ctx->call_accept_now(index);
              }));
        } catch (...) {
          // Out of memory for the timer: this accept stays unarmed.
        }
      }));
}

// Mends: a body over the limit is answered 413 with a short JSON detail,
// then the connection closes. The library's parser stops at the declared
// Content-Length (before reading or reserving the body) or once a chunked
// body grows past the limit, and the library then closed without a word.
// Proved by Shell.OversizedBodiesAreRefusedAndServiceGoesOn
// (tests/service/shell_test.cpp) and BadInputBody.BodiesAtAndOverTheLimit
// (tests/service/bad_input_test.cpp).
template <>
void restinio::impl::connection_t<mirevo::http::Traits>::consume_data(const char* data,
                                                                      std::size_t length) {
  auto& parser = m_input.m_parser;
  const auto nparsed = http_parser_execute(&parser, &(m_settings->m_parser_settings), data, length);
  m_input.m_buf.consumed_bytes(nparsed);

  if (HPE_OK != parser.http_errno && HPE_PAUSED != parser.http_errno) {
    const auto err = HTTP_PARSER_ERRNO(&parser);
    if ((err == HPE_CB_headers_complete || err == HPE_CB_body) &&
        !m_response_coordinator.is_full() && !m_response_coordinator.closed()) {
      const auto request_id = m_response_coordinator.register_new_request();
      writable_items_container_t reply;
      reply.emplace_back(mirevo::http::TOO_LARGE_REPLY);
      write_response_parts_impl(
          request_id,
          response_output_flags_t{response_parts_attr_t::final_parts,
                                  response_connection_attr_t::connection_close},
          write_group_t{std::move(reply)});
      return;
    }
    trigger_error_and_close([&] {
      return fmt::format("[connection:{}] parser error {}: {}", connection_id(),
                         http_errno_name(err), http_errno_description(err));
    });
    return;
  }
  if (m_input.m_parser_ctx.m_message_complete) {
    on_request_message_complete();
  } else {
    consume_message();
  }
}

// Mends: a client that half-closes after its request (shutdown of its
// sending side) still gets the replies of what it sent: the end of its input
// no longer closes the connection while replies are pending; it closes once
// the last is written (handle_nothing_to_write, below). The library closed at
// once, so a change was applied and its reply dropped.
// Proved by BadInputHttp.AHalfClosedClientGetsEveryReplyThenTheConnectionCloses
// and the row "a whole request, then a half-close" of
// BadInputHttp.MalformedRequestsAreClosedOrAnsweredAsTheirRoute
// (tests/service/bad_input_test.cpp).
template <>
void restinio::impl::connection_t<mirevo::http::Traits>::after_read(const asio_ns::error_code& ec,
                                                                    std::size_t length) noexcept {
  if (!ec) {
    try {
      m_input.m_buf.obtained_bytes(length);
      consume_data(m_input.m_buf.bytes(), length);
    } catch (const std::exception& x) {
      trigger_error_and_close([&] {
        return fmt::format("[connection:{}] unexpected exception during the handling of "
                           "incoming data: {}", connection_id(), x.what());
      });
    }
    return;
  }
  if (error_is_operation_aborted(ec)) return;
  if (!error_is_eof(ec) || 0 != m_input.m_parser.nread) {
    trigger_error_and_close([&] {
      return fmt::format("[connection:{}] read socket error: {}; parsed bytes: {}",
                         connection_id(), ec.message(), m_input.m_parser.nread);
    });
    return;
  }
  if (!m_response_coordinator.empty()) {
    // Replies still to send; no more reading, and closed after the last.
    try {
      mirevo::http::half_closed().add(connection_id());
      return;
    } catch (...) {
      // No memory to remember it: the idle limit closes it after the replies.
      return;
    }
  }
  RESTINIO_ENSURE_NOEXCEPT_CALL(close());
}

// Mends the other half of after_read's: with nothing left to write, a
// connection whose client has half-closed is closed once its last reply is
// out, instead of waiting out the idle limit; the others wait for their next
// request as the library does.
// Proved by BadInputHttp.AHalfClosedClientGetsEveryReplyThenTheConnectionCloses
// (tests/service/bad_input_test.cpp: closed after the replies, not at the
// idle limit).
template <>
void restinio::impl::connection_t<mirevo::http::Traits>::handle_nothing_to_write() {
  if (m_response_coordinator.closed()) {
    close();
  } else if (!m_response_coordinator.empty()) {
    guard_request_handling_operation();
  } else if (mirevo::http::half_closed().take(connection_id())) {
    close();
  } else {
    guard_read_operation();
  }
}

namespace mirevo::http {
namespace {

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
  r.peer_address = req->remote_endpoint().address().to_string();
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
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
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

// ---- Event streams: the output of an open reply ----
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
// ---- end of event streams ----

std::size_t io_thread_count(std::size_t configured) {
  if (configured != 0) return configured;
  const std::size_t hardware = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hardware, 1, 4);
}

// A stop asked for from outside the run; shared with the functions that ask.
struct StopRequest {
  std::mutex mutex;
  bool requested = false;
  std::function<void()> stop;  // set while run_until_signal() serves

  void request() {
    const std::lock_guard lock(mutex);
    requested = true;
    if (stop) stop();
  }
  void serve(std::function<void()> action) {
    const std::lock_guard lock(mutex);
    stop = std::move(action);
    if (requested && stop) stop();
  }
};

}  // namespace

struct Server::Impl {
  const App& app;
  ServerOptions options;
  // The I/O threads' context, ours so that replies can be posted to it; it
  // outlives the server below.
  asio::io_context io;
  // Reset before the server: a job still holding a request must let it go
  // while the server's io_context (and the connection's timers) still exist.
  // Each grows on demand up to its cap, so an idle service keeps few threads.
  std::unique_ptr<WorkerPool> remote_workers;
  std::unique_ptr<WorkerPool> local_workers;
  std::atomic<std::uint16_t> bound_port{0};
  std::shared_ptr<AcceptGate> gate;
  restinio::running_server_handle_t<Traits> running;
  std::shared_ptr<StopRequest> stop_request = std::make_shared<StopRequest>();

  Impl(const App& a, ServerOptions o)
      : app(a),
        options(std::move(o)),
        remote_workers(std::make_unique<WorkerPool>(options.worker_threads)),
        local_workers(std::make_unique<WorkerPool>(options.local_worker_threads)) {}

  restinio::request_handling_status_t handle(restinio::request_handle_t req) {
    try {
      App::Plan plan = app.plan(to_request(req));
      if (plan.runs == Runs::io_thread) {
        send_after_return(req, plan.run());
      } else {
        WorkerPool& pool = plan.runs == Runs::remote_worker ? *remote_workers : *local_workers;
        pool.post([this, req, run = std::move(plan.run)] { deliver(req, run()); });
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

  // ---- Event streams: opening, closing, stopping ----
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
  // ---- end of event streams ----
};

Server::Server(const App& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() { stop(); }

void Server::start() {
  using namespace std::chrono_literals;
  Impl* impl = impl_.get();
  impl->gate = std::make_shared<AcceptGate>(impl->options.max_connections);
  impl->io.restart();
  impl->running = restinio::run_async<Traits>(
      restinio::external_io_context(impl->io),
      restinio::server_settings_t<Traits>{}
          .address(impl->options.address)
          .port(impl->options.port)
          .request_handler([impl](restinio::request_handle_t req) { return impl->handle(std::move(req)); })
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
          .max_pipelined_requests(4)
          .logger(impl->gate)
          .connection_state_listener(std::make_shared<ConnectionCount>(
              impl->gate, [impl](restinio::connection_id_t id) { impl->connection_closed(id); })),
      io_thread_count(impl->options.io_threads));
}

std::size_t connection_cap(std::size_t open_file_limit) noexcept {
  if (open_file_limit == 0) return MAX_CONNECTIONS;
  const std::size_t spare = open_file_limit - std::min<std::size_t>(open_file_limit, OTHER_DESCRIPTORS);
  return std::clamp<std::size_t>(spare / 2, 8, MAX_CONNECTIONS);
}

std::uint16_t Server::port() const noexcept { return impl_->bound_port.load(); }

void Server::stop() {
  if (impl_ && impl_->running) {
    impl_->running->stop();
    impl_->running->wait();
    // Each finishes or drops its jobs, so no request outlives the server.
    impl_->remote_workers.reset();
    impl_->local_workers.reset();
    impl_->stop_streams();
    impl_->running.reset();
  }
}

void Server::wait() {
  if (impl_->running) impl_->running->wait();
}

void Server::run_until_signal() {
  start();
  impl_->stop_request->serve([running = impl_->running.get()] { running->stop(); });
  asio::io_context signals_context;
  asio::signal_set signals{signals_context, SIGINT, SIGTERM};
  signals.async_wait([this](const std::error_code&, int) { impl_->running->stop(); });
  std::thread waiter{[&signals_context] { signals_context.run(); }};
  impl_->running->wait();
  impl_->stop_request->serve(nullptr);
  signals_context.stop();
  waiter.join();
  impl_->remote_workers.reset();
  impl_->local_workers.reset();
  impl_->stop_streams();
  impl_->running.reset();
}

std::function<void()> Server::stop_requester() {
  return [request = impl_->stop_request] { request->request(); };
}

}  // namespace mirevo::http
