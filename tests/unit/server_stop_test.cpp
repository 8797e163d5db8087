// Ending Server::run_until_signal() from another thread, as the Windows icon's
// Quit and the end of a Windows session do.
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "http/app.h"
#include "http/replies.h"
#include "http/server.h"
#include "support/http_client.h"

namespace mirevo::http {
namespace {

using namespace std::chrono_literals;

App hello_app() {
  Route hello{IO_THREAD};
  hello.methods = {"GET"};
  hello.path = "/hello";
  hello.handler = [](const Request&) { return text_reply(200, "hello"); };
  RouteTable table;
  table.push_back(std::move(hello));
  return App{std::move(table)};
}

// When the run has not ended in time it is ended by a signal, so that a
// failure does not hang the suite.
bool ends_in_time(std::future<void>& run) {
  if (run.wait_for(10s) == std::future_status::ready) return true;
  std::raise(SIGINT);
  return false;
}

ServerOptions loopback() { return {.address = "127.0.0.1", .port = 0, .io_threads = 1, .worker_threads = 1}; }

TEST(ServerStop, ARequestEndsTheRunOnceItServesAndAfterItIsANoOp) {
  const App app = hello_app();
  auto server = std::make_unique<Server>(app, loopback());
  const std::function<void()> request_stop = server->stop_requester();
  auto run = std::async(std::launch::async, [&] { server->run_until_signal(); });
  for (int i = 0; i < 500 && server->port() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(server->port(), 0);
  EXPECT_EQ(test::http_get(server->port(), "/hello").body, "hello");
  EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout) << "the run ended by itself";

  std::thread([request_stop] { request_stop(); }).join();
  ASSERT_TRUE(ends_in_time(run)) << "the request did not end the run";
  run.get();
  EXPECT_EQ(test::http_get(server->port(), "/hello").status, 0) << "still serving";

  request_stop();  // once more, then with the server gone: nothing happens
  server.reset();
  request_stop();
}

TEST(ServerStop, ARequestMadeBeforeTheRunEndsItRightAfterItStarts) {
  const App app = hello_app();
  Server server{app, loopback()};
  server.stop_requester()();
  auto run = std::async(std::launch::async, [&] { server.run_until_signal(); });
  ASSERT_TRUE(ends_in_time(run)) << "the request made before was lost";
  run.get();
  EXPECT_NE(server.port(), 0) << "the run never started";
}

}  // namespace
}  // namespace mirevo::http
