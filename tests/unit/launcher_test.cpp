// The launcher's probes against real sockets: a scripted loopback server
// plays copies of this service, foreign programs, slow and silent peers.
#include "launcher/probes.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/service_fixture.h"

namespace mirevo {
namespace {

using namespace std::chrono_literals;

// The delay counts from the previous piece, not from the request, so pieces of 0, 1000, 1000 and
// 1000 ms take three seconds in all.
struct Piece {
  std::chrono::milliseconds delay;  // before these bytes are sent
  std::string bytes;
};
using Script = std::vector<Piece>;  // an empty script accepts and never answers

// Each extra header must bring its own CRLF, because the blank line that ends the head follows
// directly. Content-Length is computed from the body, so a client can tell a complete reply from
// one cut short.
std::string reply(int status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

std::string redirect(int status, const std::string& to) {
  return reply(status, "", "Location: " + to + "\r\n");
}

// Answers each request by its path from a script; unknown paths get 404.
class ScriptedServer {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back for url(). Listening starts before the constructor returns, so a client may connect at
  // once, even before the first accept.
  explicit ScriptedServer(std::map<std::string, Script> scripts) : scripts_(std::move(scripts)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("no listener");
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started in the body, not in the initializer list: the mutex, the flag and the connection
    // list are declared after acceptor_ and must exist before the loop uses them.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. The flag is set under the mutex so that no waiting connection misses it,
  // then the notify ends scripted delays and the shutdown ends a blocked accept. The acceptor is
  // joined before the connections because it alone appends to that list, which can then be walked
  // without the lock.
  ~ScriptedServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
  }

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void accept_loop() {
    while (true) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // The flag is checked and the thread added under one lock, so a connection accepted after
      // stopping began is closed here and gets no thread.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Handles one request per connection and then closes. Reading stops at the blank line after the
  // headers, and only the path decides the answer.
  void serve(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // For "GET /health HTTP/1.1" the first space is at 3 and the next at 11, so the path is the 7
    // characters from 4. If the peer closes without sending anything, npos + 1 wraps to 0, the
    // path is empty and the 404 script is used.
    const std::size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    const auto found = scripts_.find(path);
    const Script script = found == scripts_.end() ? Script{{0ms, reply(404, "{}")}} : found->second;
    std::unique_lock lock(mutex_);
    for (const Piece& piece : script) {
      // The wait returns the predicate's value: false when the delay has simply passed, so the
      // piece is sent, and true once the server is stopping. It releases the mutex meanwhile, so
      // other connections go on. MSG_NOSIGNAL matters because a client that gave up would
      // otherwise end the test process with SIGPIPE.
      if (wake_.wait_for(lock, piece.delay, [this] { return stopping_; })) break;
      ::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
    }
    // Holds the connection open without a byte until the server is destroyed, so the client meets
    // silence and not a close.
    if (script.empty()) wake_.wait(lock, [this] { return stopping_; });
    ::close(fd);
  }

  // Not changed after construction, which is why the connection threads look things up in it
  // without the mutex.
  std::map<std::string, Script> scripts_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  // Guards stopping_ and, while the acceptor runs, connections_.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
};

const std::string GOOD = R"({"ok":true,"product":"Mirevo","version":"1.1.0"})";

TEST(HealthBody, OnlyTheLiteralTrueAndTheExactProductCount) {
  using namespace std::string_literals;
  struct Row {
    std::string body;
    bool running;
  };
  // The value is pasted in as raw JSON, so a string has to bring its own quotes.
  const auto with_member = [](const std::string& value) {
    return R"({"ok":true,"product":"Mirevo","x":)" + value + "}";
  };
  // levels(2) is "[[]]". The object around the member is one level more, so 63 arrays make the 64
  // that are accepted and 64 arrays make 65.
  const auto levels = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The byte rows are a byte order mark, a byte that UTF-8 never uses, an overlong slash and an
  // encoded surrogate; the accented letter shows that valid multi-byte text passes. Rows holding a
  // NUL need the s suffix, since a plain literal would end at the NUL when turned into a string.
  const std::vector<Row> rows = {
      {R"({"ok":true,"product":"Mirevo"})", true},
      {R"({"ok":true,"product":"Mirevo","version":"1.1.0"})", true},
      {" \n{\"product\": \"Mirevo\", \"ok\": true}\n ", true},
      {R"({"ok":1,"product":"Mirevo"})", false},
      {R"({"ok":"true","product":"Mirevo"})", false},
      {R"({"ok":false,"product":"Mirevo"})", false},
      {R"({"ok":null,"product":"Mirevo"})", false},
      {R"({"product":"Mirevo"})", false},
      {R"({"ok":true,"product":"mirevo"})", false},
      {R"({"ok":true,"product":"MIREVO"})", false},
      {R"({"ok":true,"product":"Mirevo "})", false},
      {R"({"ok":true,"product":" Mirevo"})", false},
      {R"({"ok":true,"product":["Mirevo"]})", false},
      {R"({"ok":true})", false},
      {R"([{"ok":true,"product":"Mirevo"}])", false},
      {R"("Mirevo")", false},
      {"", false},
      {"ok", false},
      {R"({"ok":true,"product":"Mirevo")", false},
      {"\xEF\xBB\xBF{\"ok\":true,\"product\":\"Mirevo\"}", false},
      {"{\"ok\":true,\"product\":\"Mirevo\",\"x\":\"\xFF\"}", false},
      {"{\"ok\":true,\"product\":\"Mirevo\",\"x\":\"\xC0\xAF\"}", false},
      {"{\"ok\":true,\"product\":\"Mirevo\",\"x\":\"\xED\xA0\x80\"}", false},
      {"{\"ok\":true,\"product\":\"Mirevo\",\"x\":\"caf\xC3\xA9\"}", true},
      // The reader would stop at a raw NUL and take what precedes it.
      {"{\"ok\":true,\"product\":\"Mirevo\"}\0x"s, false},
      {with_member("\"a\0b\""s), false},
      // Copying a value nested deeper than 64 levels would overflow the stack.
      {with_member(levels(63)), true},
      {with_member(levels(64)), false},
      {with_member(levels(100000)), false},
  };
  for (const Row& row : rows) {
    // Cut short because the deepest row is over 200,000 bytes long.
    SCOPED_TRACE(row.body.substr(0, 80));
    EXPECT_EQ(launcher::is_mirevo_health_body(row.body), row.running);
  }
}

struct ProbeCase {
  // Also becomes the end of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::map<std::string, Script> scripts;
  bool running;
};

// GoogleTest finds this by argument lookup and prints the case's name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

class HealthProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(HealthProbe, JudgesTheReply) {
  // Each case gets its own server and port. Its destructor cuts off delays still running, so a
  // case that stalls for 2500 ms need not last that long.
  const ScriptedServer server{GetParam().scripts};
  EXPECT_EQ(launcher::existing_kds_running(server.url("/health")), GetParam().running);
}

// Must stay below GOOD, whose size it reads: initializers at namespace scope run in the order of
// definition within a file.
const std::string HEAD_ONLY =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(GOOD.size()) +
    "\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, HealthProbe,
    ::testing::Values(
        ProbeCase{"CopyOfThisService", {{"/health", {{0ms, reply(200, GOOD)}}}}, true},
        ProbeCase{"AnyStatusFrom200To299", {{"/health", {{0ms, reply(299, GOOD)}}}}, true},
        ProbeCase{"OkAsNumber", {{"/health", {{0ms, reply(200, R"({"ok":1,"product":"Mirevo"})")}}}}, false},
        ProbeCase{"ServerError", {{"/health", {{0ms, reply(503, GOOD)}}}}, false},
        ProbeCase{"NotFound", {}, false},
        ProbeCase{"NoContent", {{"/health", {{0ms, "HTTP/1.1 204 No Content\r\n\r\n"}}}}, false},
        ProbeCase{"RedirectFollowed",
                  {{"/health", {{0ms, redirect(302, "/real")}}}, {"/real", {{0ms, reply(200, GOOD)}}}},
                  true},
        ProbeCase{"TemporaryRedirectFollowed",
                  {{"/health", {{0ms, redirect(307, "/a")}}},
                   {"/a", {{0ms, redirect(301, "/b")}}},
                   {"/b", {{0ms, reply(200, GOOD)}}}},
                  true},
        ProbeCase{"RedirectToAMissingPage", {{"/health", {{0ms, redirect(302, "/gone")}}}}, false},
        ProbeCase{"RedirectLoop", {{"/health", {{0ms, redirect(302, "/health")}}}}, false},
        ProbeCase{
            "StallsInsideTheHeaders", {{"/health", {{0ms, "HTTP/1.1 200 OK\r\n"}, {2500ms, "x"}}}}, false},
        ProbeCase{"StallsBeforeTheBody", {{"/health", {{0ms, HEAD_ONLY}, {2500ms, GOOD}}}}, false},
        // Each wait is under the limit although the whole reply takes longer.
        ProbeCase{"SlowButNeverIdleForLong",
                  {{"/health",
                    {{0ms, HEAD_ONLY},
                     {1000ms, GOOD.substr(0, 10)},
                     {1000ms, GOOD.substr(10, 10)},
                     {1000ms, GOOD.substr(20)}}}},
                  true}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// The limit is 1.5 s of silence, not a coarser timer around it.
TEST(HealthProbeTargets, GivesUpAfterOneAndAHalfSecondsOfSilence) {
  // The empty script accepts the connection and then says nothing.
  const ScriptedServer silent{{{"/health", {}}}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(launcher::existing_kds_running(silent.url("/health")));
  const auto took = std::chrono::steady_clock::now() - start;
  // 50 ms of slack below the limit and 800 ms above it for a busy machine; a timer cut to whole
  // seconds would stop at 1 s and fail here.
  EXPECT_GE(took, 1450ms);
  EXPECT_LT(took, 2300ms);
}

TEST(HealthProbeTargets, ARefusedConnectionIsNoRunningCopy) {
  std::string url;
  {
    // Destroyed at the end of the block, which leaves a port that was just valid but has no
    // listener.
    const ScriptedServer gone{{}};
    url = gone.url("/health");
  }
  EXPECT_FALSE(launcher::existing_kds_running(url));
  EXPECT_FALSE(launcher::existing_kds_running("not a url"));
}

TEST(HealthProbeTargets, TheServiceItselfCountsAsARunningCopy) {
  const test::RunningService service;
  EXPECT_TRUE(
      launcher::existing_kds_running("http://127.0.0.1:" + std::to_string(service.port()) + "/health"));
  EXPECT_TRUE(launcher::port_is_in_use(service.port()));
}

TEST(PortProbe, AFreePortIsNotInUse) {
  std::uint16_t port = 0;
  {
    const test::RunningService service;
    port = service.port();
  }
  EXPECT_FALSE(launcher::port_is_in_use(port));
}

// The opener's steps as one trace: F failed probe, S successful probe,
// z pause, O open.
std::string opener_trace(int succeed_at) {
  std::string trace;
  int probes = 0;
  // The steps only write letters, so no real time passes in the pauses. The trace is read as soon
  // as the call returns, so the opener must run its steps before returning.
  launcher::open_browser_when_ready(launcher::OpenerSteps{
      .probe =
          [&] {
            // Only the probe with this number succeeds: 3 gives "FzFzSO", while 31 lies beyond the
            // last probe, so each one fails.
            const bool ok = ++probes == succeed_at;
            trace += ok ? 'S' : 'F';
            return ok;
          },
      .open = [&] { trace += 'O'; },
      .pause = [&] { trace += 'z'; },
  });
  return trace;
}

std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

TEST(BrowserOpener, OpensOnceAtTheFirstSuccessAndGivesUpAfterThirtyProbes) {
  struct Row {
    int succeed_at;
    std::string trace;
  };
  const std::vector<Row> rows = {
      {1, "SO"},
      {3, "FzFzSO"},
      {30, repeat("Fz", 29) + "SO"},
      {31, repeat("Fz", 30)},  // never within the limit: a pause after the 30th too, no open
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.succeed_at);
    EXPECT_EQ(opener_trace(row.succeed_at), row.trace);
  }
}

}  // namespace
}  // namespace mirevo
