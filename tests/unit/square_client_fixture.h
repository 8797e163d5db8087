// A Square API client on a SQLite file of its own, with two fake Square
// servers as its sandbox and production hosts and a clock that stands still.
// Shared by the client's test files.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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
#include "support/test_settings.h"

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

// The SquareError that `call` raises: its message ("<no SquareError>"
// without one) and its kind.
struct RaisedSquareError {
  std::string message = "<no SquareError>";
  std::optional<SquareFailure> kind;
};
template <class Call>
RaisedSquareError square_error_raised(Call&& call) {
  try {
    call();
  } catch (const SquareError& e) {
    return {e.what(), e.kind()};
  }
  return {};
}
template <class Call>
std::string square_error_of(Call&& call) {
  return square_error_raised(std::forward<Call>(call)).message;
}
template <class Call>
std::optional<SquareFailure> square_failure_of(Call&& call) {
  return square_error_raised(std::forward<Call>(call)).kind;
}

class SquareClientTest : public ::testing::Test {
 protected:
  SquareClientTest() : dir_("mirevo-square-client") {}

  void SetUp() override { reset_database(); }
  void TearDown() override {
    client_.reset();
    engine_.reset();
  }

  // No Square setting but the two hosts and the application ID.
  [[nodiscard]] config::Settings base_settings() const {
    return fake_square_settings(sandbox_, &production_);
  }
  // A client with these settings on the same database.
  void configure(config::Settings settings) {
    settings_ = std::move(settings);
    client_ = std::make_unique<SquareClient>(*engine_, dir_.path(), settings_,
                                             [this] { return now_; });
  }
  void use_settings_credentials() { configure(with_configured_credentials(base_settings())); }

  // A new, empty database file and a client on it with base_settings().
  void reset_database() {
    client_.reset();
    engine_.reset();
    std::filesystem::remove(dir_.path() / "kds.db");
    engine_ =
        std::make_unique<db::Database>("sqlite:///" + (dir_.path() / "kds.db").generic_string());
    create_square_connections_table(*engine_);
    configure(base_settings());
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
  [[nodiscard]] const config::Settings& settings() const { return settings_; }
  [[nodiscard]] FakeSquare& sandbox() { return sandbox_; }
  [[nodiscard]] FakeSquare& production() { return production_; }
  [[nodiscard]] const std::filesystem::path& data_dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  FakeSquare sandbox_;
  FakeSquare production_;
  TimePoint now_ = START;
  config::Settings settings_;
  std::unique_ptr<db::Database> engine_;
  std::unique_ptr<SquareClient> client_;
};

}  // namespace mirevo::test
