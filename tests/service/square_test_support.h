// What the /square service tests share: a running service with two fake
// Squares (production and sandbox) on SQLite or on a PostgreSQL schema of
// its own, direct access to the connection records, and the OAuth steps.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "app/service.h"
#include "config/config.h"
#include "db/database.h"
#include "square/connection.h"
#include "square/pkce.h"
#include "support/fake_square.h"
#include "support/pg_schema.h"
#include "support/service_fixture.h"
#include "support/test_settings.h"
#include "text/form.h"

namespace mirevo::db {
inline void PrintTo(Backend backend, std::ostream* os) {
  *os << (backend == Backend::sqlite ? "sqlite" : "postgresql");
}
}  // namespace mirevo::db

namespace mirevo::test {

inline constexpr const char* SQUARE_CONNECTED = "http://127.0.0.1:8003/kds?square_connected=1";
inline constexpr const char* SQUARE_LOCATION_REQUIRED =
    "http://127.0.0.1:8003/connections?square_connected=1&location_required=1";
inline constexpr const char* SQUARE_STATE_INVALID =
    R"({"detail":"Square OAuth state validation failed or the authorization session expired."})";

// A token reply of Square's for a code; the refresh token is "refresh-" +
// access unless given.
inline std::string token_reply(const std::string& merchant, const std::string& access,
                               std::optional<nlohmann::ordered_json> expires_at =
                                   nlohmann::ordered_json("2026-08-01T10:00:00Z"),
                               const std::optional<std::string>& refresh = std::nullopt) {
  nlohmann::ordered_json body;
  body["access_token"] = access;
  body["token_type"] = "bearer";
  if (expires_at) body["expires_at"] = *expires_at;
  body["merchant_id"] = merchant;
  body["refresh_token"] = refresh.value_or("refresh-" + access);
  return body.dump();
}

struct Loc {
  const char* id;
  const char* name;
  const char* status;
};

inline std::string locations_reply(const std::vector<Loc>& locations) {
  auto list = nlohmann::ordered_json::array();
  for (const Loc& l : locations) {
    list.push_back({{"id", l.id}, {"name", l.name}, {"status", l.status}});
  }
  return nlohmann::ordered_json{{"locations", list}}.dump();
}

// The decoded value of a query parameter of a URL; "" when absent.
inline std::string url_param(const std::string& url, const std::string& name) {
  for (const auto& [key, value] : text::parse_query(url.substr(url.find('?') + 1))) {
    if (key == name) return value;
  }
  return {};
}

class SquareServiceFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    engine_.reset();
    service_.reset();
    pg_.reset();
  }

  // Both fakes as Square's hosts, the sandbox chosen, a test application ID.
  [[nodiscard]] config::Settings settings() const {
    config::Settings settings = fake_square_settings(sandbox, &production, "sq0idp-test");
    settings.square_environment = "sandbox";
    return settings;
  }
  // The service started again on the same database with other settings
  // (nullopt: read from the environment after both .env files).
  void restart(std::optional<config::Settings> settings) { service_->restart(std::move(settings)); }
  [[nodiscard]] std::filesystem::path data_dir() const { return service_->data_dir(); }

  // False when PostgreSQL is asked for but no server is given: skip then.
  [[nodiscard]] bool start(db::Backend backend = db::Backend::sqlite) {
    ServiceOptions options;
    options.settings = settings();
    if (backend == db::Backend::postgresql) {
      pg_ = std::make_unique<PgSchema>();
      if (pg_->url().empty()) return false;
      options.database_url = pg_->url();
    }
    service_ = std::make_unique<RunningService>(options);
    engine_ = std::make_unique<db::Database>(options.database_url.value_or(
        config::sqlite_url_for_file((service_->data_dir() / "kds.db").string())));
    connections_ = std::make_unique<SquareConnections>(service_->data_dir());
    return true;
  }

  [[nodiscard]] const RunningService& s() const { return *service_; }
  [[nodiscard]] HttpResult post(const std::string& target) const {
    return s().call({.method = "POST", .target = target});
  }
  [[nodiscard]] PendingPkce& pending() { return *service_->service().context().pending_pkce; }
  // One request straight to the dispatch, as from `peer` (a device on the network).
  [[nodiscard]] http::Response handle(http::Request request) {
    return service_->service().app().handle(std::move(request));
  }

  // GET /square/connect and what its redirect carries.
  struct Start {
    std::string location, state, challenge;
  };
  Start connect() {
    const HttpResult r = s().get("/square/connect");
    EXPECT_EQ(r.status, 307);
    const std::string location = r.header("location");
    return {location, url_param(location, "state"), url_param(location, "code_challenge")};
  }
  [[nodiscard]] HttpResult callback(const text::FormPairs& query) const {
    return s().get("/square/oauth/callback?" + text::form_encode(query));
  }
  // A whole connection with these replies of the sandbox fake.
  HttpResult complete(const FakeReply& token, const FakeReply& locations) {
    sandbox.script("POST", "/oauth2/token", token);
    sandbox.script("GET", "/v2/locations", locations);
    return callback({{"code", "code-1"}, {"state", connect().state}});
  }
  HttpResult connect_merchant(const std::string& merchant, const std::string& access,
                              const std::vector<Loc>& locations) {
    return complete(FakeReply::json(200, token_reply(merchant, access)),
                    FakeReply::json(200, locations_reply(locations)));
  }

  [[nodiscard]] db::Database& engine() { return *engine_; }
  [[nodiscard]] const SquareConnections& connections() const { return *connections_; }
  std::optional<SquareConnection> row_of(const std::string& merchant) {
    auto session = engine_->session();
    return connections_->find_by_merchant(session, merchant);
  }
  std::optional<SquareConnection> row_by_id(std::int64_t id) {
    auto session = engine_->session();
    return connections_->find_by_id(session, id);
  }
  std::optional<SquareConnection> active() {
    auto session = engine_->session();
    return connections_->find_active(session);
  }
  long row_count() {
    auto session = engine_->session();
    return std::stol(session.query("SELECT count(*) FROM square_connections").at(0).at(0).value());
  }
  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto session = engine_->session();
    session.exec(sql, params);
    session.commit();
  }

  FakeSquare production;
  FakeSquare sandbox;

 private:
  std::unique_ptr<PgSchema> pg_;
  std::unique_ptr<RunningService> service_;
  std::unique_ptr<db::Database> engine_;
  std::unique_ptr<SquareConnections> connections_;
};

// For the suites that run on both backends; PostgreSQL skips without a server.
class SquareBackendFixture : public SquareServiceFixture,
                             public ::testing::WithParamInterface<db::Backend> {
 protected:
  void SetUp() override {
    if (!start(GetParam())) {
      GTEST_SKIP() << "MIREVO_TEST_DATABASE_URL is not set; run the tests through "
                      "scripts/with-test-postgres to include PostgreSQL";
    }
  }
};

inline const auto SQUARE_BACKENDS = ::testing::Values(db::Backend::sqlite, db::Backend::postgresql);
inline std::string backend_name(const ::testing::TestParamInfo<db::Backend>& info) {
  return info.param == db::Backend::sqlite ? "sqlite" : "postgresql";
}

}  // namespace mirevo::test
