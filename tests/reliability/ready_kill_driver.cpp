// The built program killed with SIGKILL while it tells Square an order is
// ready: during the grace, and while Square drops replies and answers 500.
// After each restart on the same data folder and database, every step is
// applied at the fake Square exactly once: never lost, never doubled.
//
// Run through driver_test.sh (a network namespace of its own for port
// 8003); MIREVO_PROGRAM names the program.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "reliability/load_process.h"
#include "support/fake_square.h"
#include "support/http_client.h"
#include "support/service_fixture.h"
#include "text/utc_time.h"

namespace mirevo::test {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::uint16_t PORT = 8003;
constexpr int ROUNDS = 5;

Json pickup_order(const std::string& id) {
  return fake_pickup_order(id, utc_timestamp_text(system_now() - 1min));
}

template <class Done>
bool eventually(Done done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void kill_now(load::ServiceProcess& program) {
  ::kill(program.pid(), SIGKILL);
  while (program.running()) std::this_thread::sleep_for(1ms);
}

TEST(KillWhileTellingSquare, EveryStepIsAppliedOnceAfterTheRestart) {
  const char* program = std::getenv("MIREVO_PROGRAM");
  ASSERT_NE(program, nullptr) << "run through driver_test.sh, which names the program";
  ASSERT_EQ(http_get(PORT, "/health").status, 0)
      << "port 8003 answers already: run in a network namespace of its own";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A second of the grace and the retries lasts 20 ms.
  ::setenv("MIREVO_TEST_READY_SECOND_MS", "20", 1);
  std::mt19937 random{std::random_device{}()};

  FakeSquare fake;
  TempDir root{"mirevo-ready-kill"};
  const load::ServiceLaunch launch{program, root.path(), fake.base_url(), std::nullopt};
  auto mirevo = std::make_unique<load::ServiceProcess>(launch);
  ASSERT_TRUE(load::wait_until_serving(mirevo->pid(), PORT, 30s)) << mirevo->log_tail();
  // 10 "seconds" of grace: 200 ms.
  ASSERT_EQ(http_call(PORT, json_call("PUT", "/kds/square-sync",
                                      R"({"mark_ready":true,"grace_seconds":10})"))
                .status,
            200);

  std::vector<std::string> orders;
  for (int round = 0; round < ROUNDS; ++round) {
    for (const bool retries : {false, true}) {
      const std::string id = (retries ? "retry-" : "grace-") + std::to_string(round);
      SCOPED_TRACE(id);
      orders.push_back(id);
      fake.put_order(pickup_order(id));
      if (retries) fake.fail_writes({{.drop_reply = true}, {.status = 500}, {.status = 500}});
      ASSERT_EQ(http_get(PORT, "/kds/orders").status, 200);
      ASSERT_EQ(http_call(PORT, post_json("/kds/complete", Json{{"order_id", "square:" + id}}.dump()))
                    .status,
                200);
      if (retries) {
        // After the grace, while the first step meets the dropped reply and the 500s.
        ASSERT_TRUE(eventually([&] { return !fake.requests_to("PUT", "/v2/orders/" + id).empty(); }, 10s));
        std::this_thread::sleep_for(std::chrono::milliseconds(
            std::uniform_int_distribution<int>{0, 150}(random)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(
            std::uniform_int_distribution<int>{0, 100}(random)));
      }
      kill_now(*mirevo);
      mirevo = std::make_unique<load::ServiceProcess>(launch);
      ASSERT_TRUE(load::wait_until_serving(mirevo->pid(), PORT, 30s)) << mirevo->log_tail();
    }
  }
  std::map<std::string, int> applied;
  const auto count = [&] {
    applied.clear();
    for (const auto& write : fake.applied_writes()) ++applied[write.order_id + " " + write.state];
    return applied.size() == orders.size() * 2;
  };
  ASSERT_TRUE(eventually(count, 60s)) << applied.size() << " steps applied of " << orders.size() * 2;
  std::this_thread::sleep_for(300ms);  // a doubled write would come by now
  (void)count();
  for (const std::string& id : orders) {
    EXPECT_EQ(applied[id + " RESERVED"], 1) << id;
    EXPECT_EQ(applied[id + " PREPARED"], 1) << id;
  }
  std::cout << orders.size() << " orders over " << orders.size() << " kills: every step applied once"
            << std::endl;
}

}  // namespace
}  // namespace mirevo::test
