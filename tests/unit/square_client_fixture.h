// A Square API client on a SQLite file of its own, with two fake Square
// servers as its sandbox and production hosts and a clock that stands still.
// Shared by the client's test files.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/document.h"
#include "square/client.h"
#include "square/orders.h"
#include "support/fake_square.h"
#include "support/service_fixture.h"

namespace mirevo::test {

inline const TimePoint START =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours{18};
inline constexpr std::chrono::hours DAY{24};

// The receipt number the fetch found for an order, as JSON text or null.
inline nlohmann::json receipt_of(const SquareOrder& order) {
  return order.receipt_number ? nlohmann::json(*order.receipt_number) : nlohmann::json(nullptr);
}

// A row as a test stores it; the defaults make a fresh, usable connection.
struct Stored {
  std::string merchant_id = "M1";
  std::string access_token = "EAAA-stored";
  std::string refresh_token = "EQAA-stored";
  std::optional<TimePoint> token_expires_at = START + 30 * DAY;
  std::optional<std::string> location_id = "L1";
  std::string environment = "sandbox";
  bool active = true;
};

// The message of the SquareError that `call` raises.
template <class Call>
std::string square_error_of(Call&& call) {
  try {
    call();
  } catch (const SquareError& e) {
    return e.what();
  }
  return "<no SquareError>";
}

class SquareClientTest : public ::testing::Test {
 protected:
  SquareClientTest() : dir_("mirevo-square-client") {}

  void SetUp() override {
    clear_square_settings();
    reset_database();
  }
  void TearDown() override {
    client_.reset();
    engine_.reset();
    for (const char* name : SETTINGS) ::unsetenv(name);
  }

  // Every SQUARE_* setting unset but the two hosts and the application ID.
  void clear_square_settings() {
    for (const char* name : SETTINGS) ::unsetenv(name);
    ::setenv("SQUARE_SANDBOX_BASE_URL", sandbox_.base_url().c_str(), 1);
    ::setenv("SQUARE_PRODUCTION_BASE_URL", production_.base_url().c_str(), 1);
    ::setenv("SQUARE_APPLICATION_ID", "app-id", 1);
  }
  static void use_settings_credentials() {
    ::setenv("SQUARE_ACCESS_TOKEN", "tok", 1);
    ::setenv("SQUARE_LOCATION_ID", "L1", 1);
  }

  // A new, empty database file and a client on it.
  void reset_database() {
    client_.reset();
    engine_.reset();
    std::filesystem::remove(dir_.path() / "kds.db");
    engine_ =
        std::make_unique<db::Database>("sqlite:///" + (dir_.path() / "kds.db").generic_string());
    create_square_connections_table(*engine_);
    client_ = std::make_unique<SquareClient>(*engine_, dir_.path(), [this] { return now_; });
  }

  SquareConnection store(const Stored& row) {
    db::Session session = engine_->session();
    const SquareConnections& records = client_->connections();
    const SquareConnection inserted =
        records.insert(session, {row.merchant_id, row.access_token, row.refresh_token,
                                 row.token_expires_at, row.environment, row.active});
    records.set_location(session, inserted.id, row.location_id, std::nullopt);
    session.commit();
    return reread(inserted.id);
  }
  SquareConnection reread(std::int64_t id) {
    db::Session session = engine_->session();
    return client_->connections().find_by_id(session, id).value();
  }
  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    db::Session session = engine_->session();
    session.exec(sql, params);
    session.commit();
  }

  // What the client chose to send, without the HTTP client's own headers.
  static FakeHeaders square_headers(const RecordedRequest& request) {
    FakeHeaders chosen;
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower != "host" && lower != "accept" && lower != "content-length") {
        chosen.emplace_back(name, value);
      }
    }
    return chosen;
  }

  [[nodiscard]] SquareClient& client() { return *client_; }
  [[nodiscard]] FakeSquare& sandbox() { return sandbox_; }
  [[nodiscard]] FakeSquare& production() { return production_; }
  [[nodiscard]] const std::filesystem::path& data_dir() const { return dir_.path(); }

 private:
  static constexpr const char* SETTINGS[] = {
      "SQUARE_ACCESS_TOKEN",   "SQUARE_LOCATION_ID",      "SQUARE_ENVIRONMENT",
      "SQUARE_APPLICATION_ID", "SQUARE_SANDBOX_BASE_URL", "SQUARE_PRODUCTION_BASE_URL"};

  TempDir dir_;
  FakeSquare sandbox_;
  FakeSquare production_;
  TimePoint now_ = START;
  std::unique_ptr<db::Database> engine_;
  std::unique_ptr<SquareClient> client_;
};

}  // namespace mirevo::test
