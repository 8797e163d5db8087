/*
 * Runs a small HTTP or HTTPS server on the loopback address that answers in Square's place and
 * keeps what it was asked. One acceptor thread polls the listening socket and gives each
 * connection a thread of its own, which reads requests, has record() choose a reply and sends it
 * through answer(). The test's thread changes scripts, orders and faults and reads the recorded
 * requests through the public methods, sharing that state under one mutex. A second mutex guards
 * the connections' descriptors. Stopping goes in a fixed order: flag, acceptor, open connections,
 * joins.
 */
#include "support/fake_square.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

#include "support/fake_square_defaults.h"
#include "support/fake_square_orders.h"
#include "support/fake_square_wire.h"
#include "support/fake_square_writes.h"

#ifndef MIREVO_FIXTURES_DIR
#error "MIREVO_FIXTURES_DIR must name the folder of the Square fixtures"
#endif

namespace mirevo::test {
namespace {

// Compared before each read, so the buffer can pass it by up to one chunk before the request is
// refused.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;

// The key of both scripts and traffic, such as "POST /v2/orders/search". The query is no part of
// it, so calls that differ only there share one script and one count.
std::string route_key(std::string_view method, std::string_view path) {
  std::string key(method);
  key += ' ';
  key += path;
  return key;
}

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error("fake Square: " + what + ": " + std::strerror(errno));
}

// A program started by the test process would otherwise inherit the descriptor and keep the
// connection open after it is closed here.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Tests drive libcurl straight away; the program's launcher does this itself.
void init_curl_once() {
  // Runs once even when several threads get here together; the result is kept, so after a failure
  // later calls throw too.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) throw std::runtime_error("curl_global_init failed");
}

// Replies given in turn, the last one repeated for good: with two replies, calls get the first,
// the second, the second again. The list must not be empty, or size() - 1 wraps around;
// FakeSquare::script sees to that.
struct Script {
  std::vector<FakeReply> replies;
  std::size_t next = 0;

  FakeReply take() {
    const FakeReply& reply = replies[std::min(next, replies.size() - 1)];
    if (next < replies.size()) ++next;
    return reply;
  }
};

// One accepted connection. fd is -1 once its thread has closed it; done is
// set last, so joining a done slot never waits.
struct Slot {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

bool asks_to_close(const FakeHeaders& headers) {
  const std::string* connection = wire::find_header(headers, "Connection");
  if (connection == nullptr) return false;
  std::string lower = *connection;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "close";
}

}  // namespace

struct FakeSquare::Impl {
  Options options;
  // Null for plain HTTP. Set before the acceptor starts, because connection threads read it
  // without a lock.
  std::unique_ptr<wire::TlsIdentity> tls;
  DefaultReplies defaults;
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  // The port really bound, also when the options ask for 0. Written before any thread starts and
  // not changed after.
  std::uint16_t port = 0;

  mutable std::mutex mutex;  // scripts, requests, connections, stopping
  // Signals both a newly recorded request and the stop, so each waiter checks its own condition
  // again when woken.
  mutable std::condition_variable changed;
  std::map<std::string, Script, std::less<>> scripts;
  // Orders, writes and traffic are under mutex as well. A write is answered from the orders, so
  // one lock must cover both.
  FakeOrders orders;
  FakeWrites writes;
  std::map<std::string, Traffic, std::less<>> traffic;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  bool stopping = false;

  std::mutex slots_mutex;  // the fds in slots; the list itself only changes on the acceptor
  // A list, because each connection thread holds a pointer to its slot, which must stay valid
  // while others are added and erased.
  std::list<Slot> slots;
  std::thread acceptor;

  explicit Impl(Options opts) : options(opts), defaults(MIREVO_FIXTURES_DIR) {}
  // Also runs when the constructor of FakeSquare throws halfway, so stop() must cope with
  // descriptors still at -1 and an acceptor that never started.
  ~Impl() { stop(); }

  void listen_on_loopback();
  void stop();
  void accept_loop();
  void reap_finished_unlocked();
  void serve(Slot* slot, std::size_t number);
  void converse(wire::Channel& channel, std::size_t number);
  [[nodiscard]] bool answer(wire::Channel& channel, const FakeReply& reply, bool keep_alive);
  [[nodiscard]] FakeReply record(RecordedRequest request);
  [[nodiscard]] bool pause(std::chrono::milliseconds duration);
};

void FakeSquare::Impl::listen_on_loopback() {
  listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd < 0) fail_errno("socket");
  set_cloexec(listen_fd);
  // Lets a fixed port be bound again while connections of an earlier run still linger in
  // TIME_WAIT.
  const int yes = 1;
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail_errno("cannot bind 127.0.0.1:" + std::to_string(options.port));
  }
  if (::listen(listen_fd, SOMAXCONN) != 0) fail_errno("listen");
  // With port 0 the system picks a free one; asking the socket for its address is how the number
  // gets known.
  socklen_t length = sizeof addr;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    fail_errno("getsockname");
  }
  port = ntohs(addr.sin_port);
  if (::pipe(wake_pipe) != 0) fail_errno("pipe");
  set_cloexec(wake_pipe[0]);
  set_cloexec(wake_pipe[1]);
  // Comes last: the thread uses the listening socket and the pipe at once.
  acceptor = std::thread([this] { accept_loop(); });
}

// Wakes every wait, ends the acceptor, then cuts every open connection so
// blocked reads and writes return; only then joins.
void FakeSquare::Impl::stop() {
  {
    // Set under the mutex, so a thread that has just found it false is already waiting when the
    // notification comes and cannot miss it.
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  if (acceptor.joinable()) {
    const char wake = 'x';
    // One byte makes the pipe readable and ends the acceptor's poll, which has no timeout.
    [[maybe_unused]] const auto written = ::write(wake_pipe[1], &wake, 1);
    acceptor.join();
  }
  // Closed only after the acceptor is joined, since it polls two of them.
  for (int* fd : {&listen_fd, &wake_pipe[0], &wake_pipe[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  {
    // Shut down, not closed: closing is left to the connection's own thread. The lock keeps that
    // thread from closing the descriptor in between, after which the number could belong to
    // something else.
    std::lock_guard lock(slots_mutex);
    for (Slot& slot : slots) {
      if (slot.fd >= 0) ::shutdown(slot.fd, SHUT_RDWR);
    }
  }
  // The lock is released by now, because a connection thread needs slots_mutex to finish and
  // joining it with the mutex held would never end.
  for (Slot& slot : slots) {
    if (slot.thread.joinable()) slot.thread.join();
  }
  slots.clear();
}

void FakeSquare::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) {
      // Out of descriptors, the connection stays in the queue and poll returns at once; the short
      // sleep keeps this from becoming a busy loop.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    set_cloexec(fd);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // trickled bytes go out one by one
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex);
      // A connection accepted after the stop began gets no thread. One that passes this check has
      // its slot in the list before the acceptor ends, so stop() finds it.
      if (stopping) {
        ::close(fd);
        return;
      }
      // Numbers start at 1 and go into each recorded request, which shows which requests shared a
      // connection.
      number = ++connections;
    }
    // Held until the slot is filled and its thread started; serve() takes the same mutex before it
    // reads the descriptor.
    std::lock_guard lock(slots_mutex);
    reap_finished_unlocked();
    Slot& slot = slots.emplace_back();
    slot.fd = fd;
    slot.thread = std::thread([this, &slot, number] { serve(&slot, number); });
  }
}

// Keeps a long-running fake from piling up finished threads. Expects slots_mutex.
void FakeSquare::Impl::reap_finished_unlocked() {
  for (auto it = slots.begin(); it != slots.end();) {
    // A thread sets done after its last use of slots_mutex, so joining it here with the mutex held
    // cannot deadlock.
    if (it->done.load()) {
      it->thread.join();
      it = slots.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeSquare::Impl::serve(Slot* slot, std::size_t number) {
  // A client that hangs up mid-reply must give EPIPE here, not end the test process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  int fd = -1;
  {
    std::lock_guard lock(slots_mutex);
    fd = slot->fd;
  }
  {
    // The inner block destroys the channel while the descriptor is still open; the close comes
    // afterwards.
    wire::Channel channel(fd, tls ? tls->context() : nullptr);
    if (channel.open()) converse(channel, number);
  }
  {
    std::lock_guard lock(slots_mutex);
    // Cleared before the close, so stop() never shuts down a number that the system has already
    // given out again.
    slot->fd = -1;
  }
  ::close(fd);
  // Nothing may touch the slot after this: the acceptor may erase it as soon as it sees the flag.
  slot->done.store(true);
}

// Serves requests one after another until either side ends the connection. Bytes read past the end
// of a request stay in buffer and begin the next one, so requests sent without waiting for replies
// are still answered in order.
void FakeSquare::Impl::converse(wire::Channel& channel, std::size_t number) {
  const auto refuse = [&channel](int status) {
    (void)channel.write_all(wire::reply_head(status, {{"Content-Type", "text/plain"}}, 0, true));
  };
  std::string buffer;
  char chunk[16 * 1024];
  for (;;) {
    std::size_t head_end = 0;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > MAX_HEAD_BYTES) return refuse(431);
      const std::size_t n = channel.read(chunk, sizeof chunk);
      if (n == 0) return;
      buffer.append(chunk, n);
    }
    const auto head = wire::parse_head(std::string_view(buffer).substr(0, head_end + 4));
    buffer.erase(0, head_end + 4);
    if (!head) return refuse(400);
    if (head->has_transfer_encoding) return refuse(501);  // Square's clients send lengths
    // Judged by the announced length, before any more of the body is read.
    if (head->content_length > MAX_BODY_BYTES) return refuse(413);
    // The client is told to go on only while part of the body is missing; if all of it came with
    // the head, there is nothing to wait for.
    if (head->expects_continue && buffer.size() < head->content_length &&
        !channel.write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    while (buffer.size() < head->content_length) {
      const std::size_t n = channel.read(chunk, sizeof chunk);
      if (n == 0) return;
      buffer.append(chunk, n);
    }
    // Takes just the announced length: with a length of 5 and 30 bytes in the buffer, the other 25
    // belong to the next request.
    RecordedRequest request{head->method, head->path, head->query, head->headers,
                            buffer.substr(0, head->content_length), number};
    buffer.erase(0, head->content_length);
    // Recorded before the reply goes out, so a test that has its reply finds the request in
    // requests().
    const FakeReply reply = record(std::move(request));
    if (!answer(channel, reply, head->keep_alive)) return;
  }
}

// False when the connection is to end.
bool FakeSquare::Impl::answer(wire::Channel& channel, const FakeReply& reply, bool keep_alive) {
  // Goes before all other settings: nothing is sent, and the connection stays open until the fake
  // stops. The wait releases the mutex, so other connections carry on.
  if (reply.hang) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return stopping; });
    return false;
  }
  if (reply.delay.count() > 0 && !pause(reply.delay)) return false;
  // Comes after the delay, so a reply can be held back first and then lost. The request is already
  // recorded and its write, if any, applied.
  if (reply.drop) return false;
  const bool close = !keep_alive || asks_to_close(reply.headers);
  const std::string head = wire::reply_head(reply.status, reply.headers, reply.body.size(), close);
  if (reply.trickle.count() <= 0) return channel.write_all(head + reply.body) && !close;
  if (!channel.write_all(head)) return false;
  // Pauses before every byte, the first included: 10 bytes at 20 ms take at least 200 ms.
  for (const char byte : reply.body) {
    if (!pause(reply.trickle) || !channel.write_all(std::string_view(&byte, 1))) return false;
  }
  return !close;
}

// Chooses the reply and books the request under one lock, so requests arriving together each get
// their own turn of a script. The first match wins: a script for the route, a search over held
// orders, a write, then the defaults. A scripted route therefore leaves orders and writes
// untouched.
FakeReply FakeSquare::Impl::record(RecordedRequest request) {
  std::lock_guard lock(mutex);
  FakeReply reply;
  const std::string key = route_key(request.method, request.path);
  const auto script = scripts.find(key);
  if (script != scripts.end()) {
    reply = script->second.take();
  } else if (request.method == "POST" && request.path == "/v2/orders/search" && orders.holds_any()) {
    reply = orders.search(request.body);
  } else if (auto written = writes.answer(request, orders)) {
    reply = std::move(*written);
  } else {
    reply = defaults.reply_to(request.method, request.path, request.body);
  }
  Traffic& counted = traffic[key];
  // Counts the chosen reply's whole body, even if it is then dropped, left hanging or cut off.
  ++counted.calls;
  counted.request_bytes += request.body.size();
  counted.reply_bytes += reply.body.size();
  requests.push_back(std::move(request));
  changed.notify_all();
  return reply;
}

// False when the fake stopped during the pause.
bool FakeSquare::Impl::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex);
  // wait_for returns the value of stopping: false once the time is up, which makes this true. A
  // new request also wakes it, but then it waits on for the rest of the time.
  return !changed.wait_for(lock, duration, [this] { return stopping; });
}

const std::string* RecordedRequest::header(std::string_view name) const {
  return wire::find_header(headers, name);
}

FakeSquare::FakeSquare() : FakeSquare(Options{}) {}

FakeSquare::FakeSquare(Options options) : impl_(std::make_unique<Impl>(options)) {
  init_curl_once();
  // Has to come before listening, as the first connection may arrive at once and would otherwise
  // be served in plain text.
  if (options.tls) impl_->tls = std::make_unique<wire::TlsIdentity>();
  impl_->listen_on_loopback();
}

// Defined here, where Impl is complete, as the unique_ptr needs for deleting it.
FakeSquare::~FakeSquare() = default;

std::uint16_t FakeSquare::port() const noexcept { return impl_->port; }

std::string FakeSquare::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeSquare::script(std::string_view method, std::string_view path, FakeReply reply) {
  script(method, path, std::vector<FakeReply>{std::move(reply)});
}

void FakeSquare::script(std::string_view method, std::string_view path,
                        std::vector<FakeReply> replies) {
  // An empty list takes the script away, so the route goes back to the answers record() finds
  // without one.
  if (replies.empty()) return unscript(method, path);
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier script for the route and starts again at its first reply.
  impl_->scripts[route_key(method, path)] = Script{std::move(replies), 0};
}

void FakeSquare::unscript(std::string_view method, std::string_view path) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.erase(route_key(method, path));
}

void FakeSquare::put_order(const nlohmann::json& order) {
  std::lock_guard lock(impl_->mutex);
  impl_->orders.put(order);
}

nlohmann::json FakeSquare::order(std::string_view id) const {
  std::lock_guard lock(impl_->mutex);
  const nlohmann::json* held = impl_->orders.find(id);
  // Returns a copy, because the pointer leads into the store and other threads may change that
  // once the lock is gone. An unknown id gives a JSON null.
  return held == nullptr ? nlohmann::json() : *held;
}

void FakeSquare::fail_writes(std::vector<WriteFault> faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->writes.fail(std::move(faults));
}

void FakeSquare::drop_write_replies(unsigned every_nth) {
  std::lock_guard lock(impl_->mutex);
  impl_->writes.drop_every(every_nth);
}

void FakeSquare::delay_writes(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->writes.delay(delay);
}

void FakeSquare::token_scopes(std::vector<std::string> scopes) {
  std::lock_guard lock(impl_->mutex);
  impl_->writes.scopes(std::move(scopes));
}

std::vector<FakeSquare::AppliedWrite> FakeSquare::applied_writes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->writes.applied();
}

void FakeSquare::remove_order(std::string_view id) {
  std::lock_guard lock(impl_->mutex);
  impl_->orders.remove(id);
}

void FakeSquare::refuse_filters(bool refuse) {
  std::lock_guard lock(impl_->mutex);
  impl_->orders.refuse_filters(refuse);
}

FakeSquare::Traffic FakeSquare::traffic(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->traffic.find(route_key(method, path));
  // A route not called since the last reset counts as zero, and asking does not add an entry.
  return found == impl_->traffic.end() ? Traffic{} : found->second;
}

void FakeSquare::reset_traffic() {
  std::lock_guard lock(impl_->mutex);
  impl_->traffic.clear();
}

std::vector<RecordedRequest> FakeSquare::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeSquare::requests_to(std::string_view method,
                                                     std::string_view path) const {
  std::vector<RecordedRequest> matching;
  std::lock_guard lock(impl_->mutex);
  for (const auto& request : impl_->requests) {
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

bool FakeSquare::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The count is the total since the start or the last clear(), not the number of new requests:
  // with 3 recorded, waiting for one more takes a count of 4. Returns true at once if it is
  // already reached.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

std::size_t FakeSquare::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void FakeSquare::clear() {
  std::lock_guard lock(impl_->mutex);
  // Forgets the requests only; traffic, the connection count and scripts stay, so
  // wait_for_requests starts again from zero.
  impl_->requests.clear();
}

const std::string& FakeSquare::certificate_pem() const {
  if (!impl_->tls) throw std::logic_error("the fake Square serves plain HTTP");
  return impl_->tls->certificate_pem();
}

void FakeSquare::write_certificate(const std::filesystem::path& file) const {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << certificate_pem();
  // The stream holds written text back, so only the flush shows whether the file could be opened
  // and written.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace mirevo::test
