// What only the PostgreSQL half does: replacing dead pooled connections,
// pinning the session time zone, keeping NOTICEs quiet, failing fast on a
// server that is not there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "db/database.h"
#include "square/connection.h"

namespace mirevo {
namespace {

using db::Rows;
using namespace std::chrono_literals;

class DatabasePostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("MIREVO_TEST_DATABASE_URL");
    if (url == nullptr || *url == '\0') {
      GTEST_SKIP() << "MIREVO_TEST_DATABASE_URL is not set; run the tests through "
                      "scripts/with-test-postgres to include PostgreSQL";
    }
    url_ = url;
  }

  [[nodiscard]] std::string with_option(const std::string& option) const {
    return url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "options=" + option;
  }

  static std::string backend_pid(db::Database& engine) {
    auto session = engine.session();
    return *session.query("SELECT pg_backend_pid()")[0][0];
  }

  std::string url_;
};

TEST_F(DatabasePostgres, ADeadPooledConnectionIsReplacedBeforeItIsHandedOut) {
  // One connection, so the next session is offered the one that died.
  db::Database engine(url_, db::PoolOptions{1, 5s});
  const std::string first = backend_pid(engine);
  {
    db::Database admin(url_);
    auto session = admin.session();
    ASSERT_EQ(session.query("SELECT pg_terminate_backend(?::int)", {first}), (Rows{{"t"}}));
    for (int i = 0; i < 250; ++i) {
      const Rows left =
          session.query("SELECT count(*) FROM pg_stat_activity WHERE pid = ?::int", {first});
      if (left == Rows{{"0"}}) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string second;
  ASSERT_NO_THROW(second = backend_pid(engine));
  EXPECT_NE(second, first);
}

TEST_F(DatabasePostgres, EveryConnectionWorksInUtcWhateverTheUrlAsks) {
  db::Database engine(with_option("-cTimeZone%3DEurope%2FBerlin"));
  auto session = engine.session();
  EXPECT_EQ(session.query("SHOW TimeZone"), (Rows{{"UTC"}}));
  // Offset-less input is read in the session zone, so it stays UTC.
  EXPECT_EQ(session.query("SELECT CAST(? AS TIMESTAMP WITH TIME ZONE)", {"2026-01-02 10:00:00"}),
            (Rows{{"2026-01-02 10:00:00+00"}}));
}

TEST_F(DatabasePostgres, NoticesStayOffStandardError) {
  db::Database engine(url_);
  auto session = engine.session();
  (void)session.query("SELECT 1");  // connects outside the capture
  ::testing::internal::CaptureStderr();
  session.exec("DROP TABLE IF EXISTS mirevo_no_such_table");  // NOTICE: ... skipping
  session.commit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DatabasePostgres, AValueThePostgresErrorWouldQuoteIsScrubbed) {
  db::Database engine(url_);
  auto session = engine.session();
  try {
    (void)session.query("SELECT CAST(? AS TIMESTAMP WITH TIME ZONE)", {"SECRET-not-a-time"});
    FAIL() << "an invalid timestamp was accepted";
  } catch (const db::DbError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    EXPECT_EQ(e.sqlstate(), "22007");
  }
}

// Needs no server: nothing listens on port 1, so the refusal comes at once.
TEST(DatabasePostgresUnreachable, FailsAtTableCreationWithoutShowingThePassword) {
  db::Database engine("postgresql://mirevo:SECRET-pw@127.0.0.1:1/mirevo");
  try {
    create_square_connections_table(engine);
    FAIL() << "connected to a closed port";
  } catch (const db::DbError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot connect to PostgreSQL"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace mirevo
