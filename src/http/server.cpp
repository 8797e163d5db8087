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

#include "http/connection_table.h"
#include "http/event_stream.h"
#include "http/guard.h"
#include "http/replies.h"
#include "http/worker_pool.h"
#include "log/log.h"
#include "log/refusals.h"

namespace mirevo::http {
namespace {

// What the acceptor says when accepting fails (EMFILE with the descriptor
// table full, ENFILE, ENOBUFS). A stretch of time without accepting is said
// once, when it starts, and its end is said too; a stretch that starts
// within a minute of the last one said is not said, since failures flap.
class AcceptGate {
 public:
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
  std::mutex mutex_;
  std::atomic<bool> refusing_{false};
  bool said_ = false;
  bool quiet_ = false;
  std::chrono::steady_clock::time_point last_said_{};
};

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

// The door of the server: who may hold a connection (the table), what is
// said when accepting fails, where refusals are counted, and which
// connections' clients have half-closed.
struct Door {
  Door(ConnectionLimits limits, std::function<bool(std::string_view)> paired,
       std::shared_ptr<log::RefusalTally> tally)
      : table(limits), paired_address(std::move(paired)), refusals(std::move(tally)) {
    if (!refusals) refusals = std::make_shared<log::RefusalTally>();
  }
  [[nodiscard]] PeerKind kind_of(const std::string& address) const {
    if (is_loopback_address(address)) return PeerKind::this_machine;
    if (paired_address && paired_address(address)) return PeerKind::paired;
    return PeerKind::unpaired;
  }
  // Closes a socket just accepted from an address that holds its share
  // already, before a connection is made for it: a guest reconnecting as
  // fast as it can costs an accept and a close, so the listen queue that
  // everyone shares keeps moving.
  bool refused_at_once(asio::basic_socket<asio::ip::tcp>& socket) noexcept {
    try {
      asio::error_code ec;
      const auto peer = socket.remote_endpoint(ec);
      if (ec) return false;
      const std::string address = peer.address().to_string();
      if (!table.over_share(address, kind_of(address))) return false;
      refusals->note(address, "over the connection limit");
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      socket.close(ec);
      return true;
    } catch (...) {
      return false;
    }
  }

  ConnectionTable table;
  AcceptGate gate;
  std::function<bool(std::string_view)> paired_address;
  std::shared_ptr<log::RefusalTally> refusals;
  HalfClosed half_closed;
};

// Warnings and errors only; no access log. A client that goes away is not an
// error of ours, so those lines are dropped.
class WarnLogger {
 public:
  explicit WarnLogger(std::shared_ptr<Door> door = std::make_shared<Door>(ConnectionLimits{}, nullptr,
                                                                         nullptr))
      : door_(std::move(door)) {}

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
  [[nodiscard]] Door& door() const noexcept { return *door_; }

 private:
  // The library's lines are about connections: the network's log.
  static void write(log::Level level, const std::string& message) {
    for (std::string_view noise : {"Connection reset by peer", "End of file", "Broken pipe",
                                   "Operation canceled", "while socket is closed"}) {
      if (message.find(noise) != std::string::npos) return;
    }
    log::write_network(level, message);
  }

  std::shared_ptr<Door> door_;
};

// Takes a closed connection out of the door's table, and tells an open event
// stream at once that its screen has gone (not only at its next write).
class ConnectionCount {
 public:
  ConnectionCount(std::shared_ptr<Door> door,
                  std::function<void(restinio::connection_id_t)> closed)
      : door_(std::move(door)), closed_(std::move(closed)) {}
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    try {
      if (restinio::holds_alternative<restinio::connection_state::closed_t>(notice.cause())) {
        door_->table.closed(notice.connection_id());
        closed_(notice.connection_id());
      }
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<Door> door_;
  std::function<void(restinio::connection_id_t)> closed_;
};

struct Traits : restinio::default_traits_t {
  using logger_t = WarnLogger;
  using request_handler_t =
      std::function<restinio::request_handling_status_t(restinio::request_handle_t)>;
  using connection_state_listener_t = ConnectionCount;
};

constexpr auto ACCEPT_RETRY = std::chrono::milliseconds{100};

// The reply to a request the parser refuses, with the reason it is counted
// under: made at once, then the connection closes.
struct Refusal {
  std::string_view reason;
  std::string reply;
};

std::string refusal_reply(int status, std::string_view phrase, std::string_view detail) {
  const std::string body = "{\"detail\":\"" + std::string{detail} + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + ' ' + std::string{phrase} +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A declared or chunked body over the limit is 413 (the parser stops at the
// declared length, before reading or reserving the body); a head over the
// parser's 80 KiB or over the header count is 431; anything else the parser
// cannot take (a length that is repeated, negative, overflowing or beside
// Transfer-Encoding, a control character in a header) is 400.
const Refusal& refusal_for(http_errno err) {
  static const Refusal too_large{"body too large",
                                 refusal_reply(413, "Content Too Large", "Request body is too large")};
  static const Refusal head_too_large{
      "header too large",
      refusal_reply(431, "Request Header Fields Too Large", "Request header fields are too large")};
  static const Refusal bad_length{
      "malformed request",
      refusal_reply(400, "Bad Request", "The request's Content-Length or Transfer-Encoding is invalid")};
  static const Refusal bad_header{
      "malformed request",
      refusal_reply(400, "Bad Request", "A request header holds a character not allowed there")};
  static const Refusal malformed{"malformed request",
                                 refusal_reply(400, "Bad Request", "The request is malformed")};
  switch (err) {
    case HPE_CB_headers_complete:
    case HPE_CB_body:
      return too_large;
    case HPE_HEADER_OVERFLOW:
    case HPE_CB_header_field:
    case HPE_CB_header_value:
    case HPE_CB_url:
      return head_too_large;
    case HPE_INVALID_CONTENT_LENGTH:
    case HPE_UNEXPECTED_CONTENT_LENGTH:
    case HPE_INVALID_TRANSFER_ENCODING:
    case HPE_INVALID_CHUNK_SIZE:
      return bad_length;
    case HPE_INVALID_HEADER_TOKEN:
      return bad_header;
    default:
      return malformed;
  }
}

// Headers in one request head: far above what a browser sends.
constexpr std::size_t MAX_HEADER_FIELDS = 256;

std::string address_text(const restinio::endpoint_t& endpoint) {
  try {
    return endpoint.address().to_string();
  } catch (...) {
    return {};
  }
}

using HttpServer = restinio::http_server_t<Traits>;

}  // namespace
}  // namespace mirevo::http

// RESTinio 0.6.16's acceptor and connection, mended for this server's traits
// only (explicit specialisations of their members; the rest of the library
// is unchanged). Each body is a copy of the library's own with the mend in
// it, so it holds for this version only; CMakeLists.txt asks for the same.
static_assert(RESTINIO_VERSION == RESTINIO_VERSION_MAKE(0, 6, 16),
              "RESTinio is not 0.6.16: src/http/server.cpp replaces acceptor_t::call_accept_now "
              "and connection_t::init, consume_data, after_read and handle_nothing_to_write with mended "
              "copies of 0.6.16's bodies. Compare each with the new version's, carry the mends "
              "over, run the tests named beside each, then change the version here and in "
              "CMakeLists.txt.");

// Mends: a failed accept (EMFILE with the descriptor table full, ENFILE,
// ENOBUFS) is retried after a short pause. The library's own version arms
// nothing after an error, so one full table stopped the server from
// accepting for good. The connection waiting in the listen queue stays there
// meanwhile. Every connection accepted is then admitted or closed by the door
// (init below), so accepting never waits for a connection to close.
// Proved by tests/reliability/descriptors_driver.cpp (ctest
// faults.descriptors_run_out): AcceptingResumesOnceTheFullTableEmpties and
// AtTheCapAnIdleConnectionMakesRoomAndNothingWaits.
template <>
void restinio::impl::acceptor_t<mirevo::http::Traits>::call_accept_now(std::size_t index) noexcept {
  m_acceptor.async_accept(
      this->socket(index).lowest_layer(),
      asio_ns::bind_executor(get_executor(), [index, ctx = this->shared_from_this()](
                                                 const auto& ec) noexcept {
        if (!ec) {
          auto& door = ctx->m_logger.door();
          door.gate.accepting();
          if (door.refused_at_once(ctx->socket(index).lowest_layer())) {
            ctx->accept_next(index);
            return;
          }
          ctx->accept_current_connection(index, ec);
          return;
        }
        if (ec == asio_ns::error::operation_aborted || !ctx->m_acceptor.is_open()) return;
        try {
          ctx->m_logger.door().gate.not_accepting(ec.message());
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

// Mends: a new connection is admitted by the door or closed at once: its
// address may hold only its share, and at the total cap the oldest
// connection that has sent no request is closed to make room (this machine
// always gets in). Its first request head is then due within
// HEAD_TIME_LIMIT, not the 60 s that a connection may idle between requests.
// The library let every connection in and gave an idle one the full minute,
// so one guest could hold every place. Proved by
// tests/reliability/connection_attack_driver.cpp (ctest
// faults.connection_slot_attack) and descriptors_driver.cpp.
template <>
void restinio::impl::connection_t<mirevo::http::Traits>::init() {
  using mirevo::http::ConnectionTable;
  auto& door = m_logger.door();
  const std::string address = mirevo::http::address_text(m_remote_endpoint);
  // Run by the table from another thread: the close is posted to this
  // connection's own strand. At once (an event stream dropped or unpaired):
  // no lingering, so what waits unsent is thrown away with the socket.
  auto closer = [weak = std::weak_ptr<connection_t>{shared_from_concrete<connection_t>()}](bool at_once) {
    if (const auto conn = weak.lock()) {
      asio_ns::post(conn->get_executor(), [conn, at_once]() noexcept {
        if (!conn->m_socket.is_open()) return;
        if (at_once) {
          asio_ns::error_code ignored;
          conn->m_socket.set_option(asio_ns::socket_base::linger{true, 0}, ignored);
        }
        conn->close();
      });
    }
  };
  const auto admission =
      door.table.admit(connection_id(), address, door.kind_of(address), std::move(closer));
  for (const std::string& evicted : admission.evicted) {
    door.refusals->note(evicted, "idle connection closed to make room");
  }
  if (admission.verdict != ConnectionTable::Verdict::admitted) {
    door.refusals->note(address, "over the connection limit");
    asio_ns::error_code ignored;
    m_socket.shutdown(asio_ns::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    return;
  }
  m_settings->call_state_listener([this]() noexcept {
    return connection_state::notice_t{this->connection_id(), this->m_remote_endpoint,
                                      connection_state::accepted_t{nullptr}};
  });
  m_prepared_weak_ctx = shared_from_this();
  init_next_timeout_checking();
  wait_for_http_message();
  if (m_current_timeout_cb == &connection_t::handle_read_timeout) {
    schedule_operation_timeout_callback(mirevo::http::HEAD_TIME_LIMIT,
                                        &connection_t::handle_read_timeout);
  }
}

// Mends: a request the parser refuses is answered (400, 413 or 431 with a
// short JSON detail, see refusal_for) and counted for its address, then the
// connection closes; the library closed without a word and logged a line
// for each. A request head must be complete within HEAD_TIME_LIMIT of its
// first byte; its body then has the full read time limit.
// Proved by BadInputHttp.MalformedRequestsAreRefusedWithAStatusOrAnsweredAsTheirRoute
// and BadInputBody.BodiesAtAndOverTheLimit (tests/service/bad_input_test.cpp),
// Shell.OversizedBodiesAreRefusedAndServiceGoesOn (tests/service/shell_test.cpp).
template <>
void restinio::impl::connection_t<mirevo::http::Traits>::consume_data(const char* data,
                                                                      std::size_t length) {
  auto& parser = m_input.m_parser;
  auto& context = m_input.m_parser_ctx;
  const bool head_was_complete = context.m_leading_headers_completed;
  const auto nparsed = http_parser_execute(&parser, &(m_settings->m_parser_settings), data, length);
  m_input.m_buf.consumed_bytes(nparsed);

  if (HPE_OK != parser.http_errno && HPE_PAUSED != parser.http_errno) {
    const auto err = HTTP_PARSER_ERRNO(&parser);
    const auto& refusal = mirevo::http::refusal_for(err);
    m_logger.door().refusals->note(mirevo::http::address_text(m_remote_endpoint), refusal.reason);
    if (!m_response_coordinator.is_full() && !m_response_coordinator.closed()) {
      const auto request_id = m_response_coordinator.register_new_request();
      writable_items_container_t reply;
      reply.emplace_back(restinio::const_buffer(refusal.reply.data(), refusal.reply.size()));
      write_response_parts_impl(
          request_id,
          response_output_flags_t{response_parts_attr_t::final_parts,
                                  response_connection_attr_t::connection_close},
          write_group_t{std::move(reply)});
      return;
    }
    close();
    return;
  }
  if (!head_was_complete && context.m_leading_headers_completed) {
    m_logger.door().table.requested(connection_id());
    if (!context.m_message_complete && m_current_timeout_cb == &connection_t::handle_read_timeout) {
      schedule_operation_timeout_callback(m_settings->m_read_next_http_message_timelimit,
                                          &connection_t::handle_read_timeout);
    }
  } else if (!context.m_leading_headers_completed && nparsed > 0 &&
             m_current_timeout_cb == &connection_t::handle_read_timeout) {
    const auto due = std::chrono::steady_clock::now() + mirevo::http::HEAD_TIME_LIMIT;
    if (due < m_current_timeout_after) m_current_timeout_after = due;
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
// BadInputHttp.MalformedRequestsAreRefusedWithAStatusOrAnsweredAsTheirRoute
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
      m_logger.door().half_closed.add(connection_id());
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
  } else if (m_logger.door().half_closed.take(connection_id())) {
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
// Chunked output: each write is one chunk, flushed at once on the
// connection's strand, so a stream never holds a worker. Every write is
// posted to that strand in the order given: the library writes at once when
// called on the strand itself, so a piece handed from there (a write's
// completion handing on the next) would otherwise pass one still on its way
// from another thread, and the screen would read the pieces out of order.
// The builder is used only on the strand (and by detach once the I/O
// threads have stopped); the lock guards whether the output is open.
// Closing shuts the connection down at once through `close_connection`.
using ChunkedBuilder = restinio::response_builder_t<restinio::chunked_output_t>;
using ConnectionStrand = Traits::strand_t;

class ChunkedStreamOutput final : public StreamOutput,
                                  public std::enable_shared_from_this<ChunkedStreamOutput> {
 public:
  ChunkedStreamOutput(ChunkedBuilder builder, ConnectionStrand strand, std::function<void()> close_connection)
      : builder_(std::move(builder)), strand_(std::move(strand)), close_connection_(std::move(close_connection)) {}

  void write(std::shared_ptr<const std::string> bytes, std::size_t offset, std::size_t size,
             std::function<void(bool)> written) override {
    {
      const std::lock_guard hold{mutex_};
      if (strand_) {
        try {
          asio::post(*strand_, [self = shared_from_this(), bytes = std::move(bytes), offset, size,
                                written = std::move(written)]() mutable {
            self->append(std::move(bytes), offset, size, std::move(written));
          });
          return;
        } catch (...) {
          strand_.reset();
        }
      }
    }
    if (written) written(false);
  }
  // The bytes stay unsent; the connection's close lets go of the builder.
  void close() override {
    std::function<void()> close_connection;
    {
      const std::lock_guard hold{mutex_};
      if (!strand_) return;
      strand_.reset();
      close_connection = std::move(close_connection_);
    }
    if (close_connection) close_connection();
  }
  // The connection is gone or the server stops: let go of it, sending
  // nothing. On the strand (the connection's close, which may come from
  // within a flush: the builder then goes once that returns), or after the
  // I/O threads have stopped.
  void detach() {
    {
      const std::lock_guard hold{mutex_};
      strand_.reset();
      close_connection_ = nullptr;
    }
    if (appending_) {
      detached_ = true;
      return;
    }
    builder_.reset();
  }

 private:
  // On the strand.
  void append(std::shared_ptr<const std::string> bytes, std::size_t offset, std::size_t size,
              std::function<void(bool)> written) {
    // Told once, also when the flush fails after handing the callback over.
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto tell = [written = std::move(written), told](bool ok) {
      if (!told->exchange(true)) written(ok);
    };
    bool open = false;
    {
      const std::lock_guard hold{mutex_};
      open = strand_.has_value();
    }
    if (!open || !builder_) {
      tell(false);
      return;
    }
    appending_ = true;
    try {
      if (offset == 0 && size == bytes->size()) {
        builder_->append_chunk(restinio::writable_item_t{std::move(bytes)});
        builder_->flush([tell](const asio::error_code& ec) { tell(!ec); });
      } else {
        // The piece points into `bytes`, which the callback keeps until the
        // write is done or dropped.
        builder_->append_chunk(restinio::writable_item_t{restinio::const_buffer(bytes->data() + offset, size)});
        builder_->flush([tell, bytes](const asio::error_code& ec) { tell(!ec); });
      }
    } catch (...) {
      detached_ = true;
      tell(false);
    }
    appending_ = false;
    if (detached_) builder_.reset();
  }

  std::mutex mutex_;
  std::optional<ChunkedBuilder> builder_;
  std::optional<ConnectionStrand> strand_;  // while open
  std::function<void()> close_connection_;
  bool appending_ = false;  // on the strand: a flush is under way
  bool detached_ = false;   // on the strand: the builder goes once the flush returns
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
  std::shared_ptr<Door> door;
  // Says the refusals counted once a minute, also when no more come.
  std::unique_ptr<asio::steady_timer> refusal_timer;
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
      auto* connection = dynamic_cast<restinio::impl::connection_t<Traits>*>(
          restinio::impl::access_req_connection(*req).get());
      if (connection == nullptr) {
        stream->stopped();
        return;
      }
      ConnectionStrand strand = connection->get_executor();
      auto builder = req->create_response<restinio::chunked_output_t>(status_line(response.status));
      copy_headers(builder, response);
      builder.flush();
      auto output = std::make_shared<ChunkedStreamOutput>(
          std::move(builder), std::move(strand),
          [door = door, id = req->connection_id()] { door->table.close_at_once(id); });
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

  static constexpr std::chrono::seconds REFUSAL_CHECK_EVERY{5};
  void arm_refusal_timer() {
    refusal_timer->expires_after(REFUSAL_CHECK_EVERY);
    refusal_timer->async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      door->refusals->flush_if_due();
      arm_refusal_timer();
    });
  }
  // Before the I/O threads stop: what is counted is said now.
  void stop_refusal_timer() noexcept {
    try {
      if (refusal_timer) refusal_timer->cancel();
      if (door) door->refusals->flush();
    } catch (...) {
    }
  }
};

Server::Server(const App& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() { stop(); }

void Server::start() {
  using namespace std::chrono_literals;
  Impl* impl = impl_.get();
  impl->door = std::make_shared<Door>(
      ConnectionLimits{.total = impl->options.max_connections,
                       .per_unpaired_address = MAX_CONNECTIONS_PER_UNPAIRED_ADDRESS,
                       .per_paired_address = MAX_CONNECTIONS_PER_PAIRED_ADDRESS},
      impl->options.paired_address, impl->options.refusals);
  impl->io.restart();
  impl->refusal_timer = std::make_unique<asio::steady_timer>(impl->io);
  impl->arm_refusal_timer();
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
          .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                        .max_body_size(impl->options.max_body_bytes)
                                        .max_field_count(MAX_HEADER_FIELDS))
          .max_pipelined_requests(4)
          // One accept armed per I/O thread: a guest's reconnections share
          // the listen queue with everyone, so it must drain fast.
          .concurrent_accepts_count(io_thread_count(impl->options.io_threads))
          .logger(impl->door)
          .connection_state_listener(std::make_shared<ConnectionCount>(
              impl->door, [impl](restinio::connection_id_t id) { impl->connection_closed(id); })),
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
    impl_->stop_refusal_timer();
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
  impl_->stop_refusal_timer();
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
