// The server glue: inline routes answer while every worker is blocked, a
// failing handler costs only its own call.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "http/replies.h"
#include "http/server.h"
#include "support/http_client.h"

namespace mirevo::test {
namespace {
using namespace mirevo::http;

// Runs a server with two workers on loopback and calls it over HTTP, to show what a blocked or
// throwing handler does to other calls. SetUp registers an inline /health, a /slow whose handlers
// wait on a shared future, and a /boom that throws. The handlers count themselves in entered_ and
// the test polls that count, so it knows when the workers are taken; release() then fulfils the
// promise and lets them finish. The promise has to be fulfilled before the server is torn down.
class BlockingServer : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteTable table;
    Route health{IO_THREAD};
    health.methods = {"GET"};
    health.path = "/health";
    health.handler = [](const Request&) { return text_reply(200, "up"); };
    table.push_back(health);

    // The peer it waits on is the test's release.
    Route slow = route_waiting_on(std::make_shared<std::shared_future<void>>(released_),
                                  [this](const std::shared_future<void>& released, const Request&) {
                                    // Counted before the wait, so the test can see a handler that
                                    // is still blocked.
                                    ++entered_;
                                    released.wait();
                                    return text_reply(200, "slow done");
                                  });
    slow.methods = {"GET"};
    slow.path = "/slow";
    table.push_back(slow);

    Route boom{LOCAL_WORKER};
    boom.methods = {"POST"};
    boom.path = "/boom";
    boom.handler = [](const Request&) -> Response { throw std::logic_error("boom"); };
    table.push_back(boom);

    app_ = std::make_unique<App>(std::move(table));
    // Port 0 lets the system pick a free port, which the tests read back with port() once start()
    // has run.
    server_ = std::make_unique<Server>(*app_, ServerOptions{.address = "127.0.0.1", .port = 0,
                                                           .worker_threads = WORKERS});
    server_->start();
  }
  void TearDown() override {
    release();
    server_.reset();
  }
  void release() {
    // A promise throws when it is set twice; the flag lets both a test and TearDown call this.
    if (!released_flag_) {
      released_flag_ = true;
      release_.set_value();
    }
  }

  static constexpr std::size_t WORKERS = 2;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_flag_ = false;
  std::atomic<std::size_t> entered_{0};  // slow calls inside their handler
  std::unique_ptr<App> app_;
  std::unique_ptr<Server> server_;
};

TEST_F(BlockingServer, InlineRoutesAnswerWhileEveryWorkerIsBlocked) {
  ASSERT_NE(server_->port(), 0);
  std::vector<std::future<HttpResult>> slow;
  // One call more than there are workers: with 2 workers, 3 calls, of which 2 hold a worker and
  // the third finds none free.
  for (std::size_t i = 0; i < WORKERS + 1; ++i) {
    slow.push_back(std::async(std::launch::async, [this] { return http_get(server_->port(), "/slow"); }));
  }
  // Every worker holds a slow call before the inline routes are asked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (entered_ < WORKERS && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(entered_, WORKERS) << "the slow calls did not reach every worker";
  for (int i = 0; i < 5; ++i) {
    const HttpResult h = http_get(server_->port(), "/health");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "up");
  }
  for (auto& f : slow) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "slow calls finish only once released";
  }
  release();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow done");
}

TEST_F(BlockingServer, AFailingHandlerEndsOnlyItsOwnCall) {
  const HttpResult crash = http_call(server_->port(), {.method = "POST", .target = "/boom"});
  EXPECT_EQ(crash.status, 500);
  EXPECT_EQ(crash.body, "Internal Server Error");
  EXPECT_EQ(http_get(server_->port(), "/health").status, 200);
}

TEST(ServerStart, APortInUseFailsToStart) {
  App app{RouteTable{}};
  Server first{app, {.address = "127.0.0.1", .port = 0, .worker_threads = 1}};
  first.start();
  // The port the first server was given is asked for by number, so the two collide.
  Server second{app, {.address = "127.0.0.1", .port = first.port(), .worker_threads = 1}};
  EXPECT_ANY_THROW(second.start());
}

}  // namespace
}  // namespace mirevo::test
