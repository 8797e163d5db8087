// The running service against a Square that misbehaves: a scripted fake as
// the sandbox, an active connection with a chosen location stored directly,
// and helpers that time calls made on threads of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "square/client.h"
#include "support/fake_square.h"
#include "support/service_fixture.h"
#include "support/test_settings.h"
#include "text/utc_time.h"

namespace mirevo::test {

// Never in a reply, whatever Square does.
inline constexpr const char* FAULTS_ACCESS_TOKEN = "EAAAfaults-access-secret";
inline constexpr const char* FAULTS_REFRESH_TOKEN = "EQAAfaults-refresh-secret";
// A location of the fake's default replies.
inline constexpr const char* FAULTS_LOCATION = "18YC4JDH91E1H";

struct TimedResult {
  HttpResult result;
  std::chrono::steady_clock::duration took{};
};

class SquareFaultsTest : public ::testing::Test {
 protected:
  SquareFaultsTest() {
    service = std::make_unique<RunningService>(
        ServiceOptions{.settings = fake_square_settings(fake, &fake)});
    SquareClient& client = *service->service().context().square_client;
    db::Session session = client.engine().session();
    const SquareConnection row =
        client.connections().insert(session, {.merchant_id = "M1",
                                              .access_token = FAULTS_ACCESS_TOKEN,
                                              .refresh_token = FAULTS_REFRESH_TOKEN});
    client.connections().set_location(session, row.id, FAULTS_LOCATION, "Grant Park");
    session.commit();
    connection_id = row.id;
  }
  ~SquareFaultsTest() override { service.reset(); }

  // The settings are read once, at start-up: the service starts again on the
  // same database with Square's production host at `base_url`, and the
  // stored connection moves to production, so its next calls go there. The
  // sandbox stays the sound fake.
  void point_square_at(const std::string& base_url) {
    config::Settings settings = fake_square_settings(fake, &fake);
    settings.square_production_base_url = base_url;
    service->restart(settings);
    set_environment("production");
  }
  // Back to the sound fake without a restart: the connection's environment
  // picks the host at each call.
  void use_sound_square() const { set_environment("sandbox"); }
  void set_environment(const std::string& environment) const {
    SquareClient& client = *service->service().context().square_client;
    db::Session session = client.engine().session();
    session.exec("UPDATE square_connections SET environment = ? WHERE id = ?",
                 {environment, std::to_string(connection_id)});
    session.commit();
  }

  [[nodiscard]] static HttpCall get_call(const std::string& target) {
    return {.method = "GET", .target = target};
  }
  [[nodiscard]] TimedResult timed(const HttpCall& c) const {
    const auto started = std::chrono::steady_clock::now();
    HttpResult r = service->call(c);
    return {std::move(r), std::chrono::steady_clock::now() - started};
  }
  [[nodiscard]] std::future<TimedResult> start(const HttpCall& c) const {
    return std::async(std::launch::async, [this, c] { return timed(c); });
  }

  // The reply is a 502 whose detail starts with `prefix` and goes on, and
  // it names no token.
  static void expect_failure(const HttpResult& r, long status, const std::string& prefix) {
    EXPECT_EQ(r.status, status) << r.body;
    const auto reply = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply["detail"].is_string()) << r.body;
    const std::string detail = reply["detail"];
    EXPECT_TRUE(detail.starts_with(prefix) && detail.size() > prefix.size()) << detail;
    expect_no_token(r);
  }
  static void expect_no_token(const HttpResult& r) {
    EXPECT_EQ(r.body.find("faults-access-secret"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("faults-refresh-secret"), std::string::npos) << r.body;
  }

  // The stored connection's tokens with an expiry that makes the next fetch
  // refresh them first.
  void make_refresh_due() const {
    SquareClient& client = *service->service().context().square_client;
    db::Session session = client.engine().session();
    client.connections().replace_tokens(session, connection_id, FAULTS_ACCESS_TOKEN,
                                        FAULTS_REFRESH_TOKEN, system_now() + std::chrono::hours(1));
    session.commit();
  }

  FakeSquare fake;
  std::unique_ptr<RunningService> service;
  std::int64_t connection_id = 0;
};

}  // namespace mirevo::test
