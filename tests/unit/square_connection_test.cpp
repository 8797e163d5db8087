// The Square connection record's operations against both backends: a SQLite
// file per test, and a PostgreSQL schema per test on the server of
// MIREVO_TEST_DATABASE_URL (scripts/with-test-postgres provides one).
#include "square/connection.h"
#include "support/pg_schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace mirevo {
namespace {

using db::Backend;
using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The odd microseconds matter: the timestamps are later compared for equality after a round trip,
// which fails if a backend rounds to milliseconds or seconds.
const TimePoint START = sys_days{2026y / March / 14} + 18h + 30min + 15s + 123456us;

// The random part keeps apart test processes that share the temporary folder, and the atomic
// counter keeps apart calls within one process, also from several threads.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return std::to_string(random() % 1000000) + "_" + std::to_string(++counter);
}

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// string, not an error.
std::string file_bytes(const fs::path& file) {
  std::ifstream in{file, std::ios::binary};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A data folder, and an empty database of the test's own in it (SQLite) or
// in a new schema first on the search path (PostgreSQL).
class RecordTest : public ::testing::TestWithParam<Backend> {
 protected:
  // The folder is made for both backends, since SquareConnections takes it even when the rows are
  // in PostgreSQL. A skipped test returns before the engine and the records exist; TearDown()
  // still runs then and copes with the empty pointers.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mirevo-records-" + unique_suffix());
    fs::create_directories(dir_);
    std::string url = "sqlite:///" + (dir_ / "kds.db").generic_string();
    if (!sqlite()) {
      const char* base = std::getenv("MIREVO_TEST_DATABASE_URL");
      // An empty variable counts as unset, so both skip the PostgreSQL tests and do not fail them.
      if (base == nullptr || *base == '\0') {
        GTEST_SKIP() << "MIREVO_TEST_DATABASE_URL is not set; run the tests through "
                        "scripts/with-test-postgres to include PostgreSQL";
      }
      pg_ = std::make_unique<test::PgSchema>("mirevo_records");
      url = pg_->url();
    }
    engine_ = std::make_unique<db::Database>(url);
    create_square_connections_table(*engine_);
    // The records ask now() for the time at each use, so advance() changes the timestamps of later
    // writes without building the object again.
    records_ = std::make_unique<SquareConnections>(dir_, [this] { return now(); });
  }

  void TearDown() override {
    // The order counts: the records go first, then the engine with its connections, and only then
    // the schema and the folder those connections use.
    records_.reset();
    engine_.reset();
    pg_.reset();
    std::error_code ec;
    // The error_code form does not throw, so a file that cannot be removed does not fail the test.
    fs::remove_all(dir_, ec);
  }

  [[nodiscard]] bool sqlite() const { return GetParam() == Backend::sqlite; }
  [[nodiscard]] TimePoint now() const {
    // The lock is needed because the concurrent test lets several threads store rows, and so read
    // the clock, at the same time.
    const std::lock_guard hold{clock_mutex_};
    return now_;
  }
  void advance(microseconds by) {
    const std::lock_guard hold{clock_mutex_};
    now_ += by;
  }

  // How a connection is stored after an authorisation: one session.
  SquareConnection store(const std::string& merchant, const std::string& access,
                         const std::optional<std::string>& only_location = std::nullopt) {
    db::Session session = engine_->session();
    // Deactivating comes first, in the same session as the rest, so the commit shows other
    // sessions the old active row going and the new one coming as one step.
    records_->deactivate_all(session);
    // The lookup follows the deactivation, so it has to find inactive rows too; otherwise a
    // returning merchant would be inserted a second time.
    std::optional<SquareConnection> row = records_->find_by_merchant(session, merchant);
    std::int64_t id = 0;
    if (!row) {
      id = records_
               ->insert(session, {merchant, access, "refresh-" + access, START + 30 * 24h,
                                  "production", true})
               .id;
    } else {
      id = row->id;
      records_->replace_tokens(session, id, access, "refresh-" + access, START + 30 * 24h);
      // Replacing the tokens does not undo the deactivation above, so a reused row is activated in
      // a step of its own. A new row is inserted as active.
      records_->reactivate(session, id, "production");
    }
    // Without a location the call is left out altogether, which is how a reused row keeps the
    // location it had.
    if (only_location) records_->set_location(session, id, only_location, "Main");
    session.commit();
    // Read back after the commit in another session, so callers see what the database holds and
    // not the values passed in.
    return reread(id);
  }

  SquareConnection reread(std::int64_t id) {
    db::Session session = engine_->session();
    auto row = records_->find_by_id(session, id);
    // Throws instead of using a test assertion, because the function must return a value; the
    // concurrent test also counts exceptions from its threads.
    if (!row) throw std::runtime_error("row vanished");
    return *row;
  }

  std::optional<SquareConnection> active() {
    db::Session session = engine_->session();
    return records_->find_active(session);
  }

  db::Rows select(const std::string& sql) {
    db::Session session = engine_->session();
    return session.query(sql);
  }

  fs::path dir_;
  std::unique_ptr<db::Database> engine_;
  std::unique_ptr<SquareConnections> records_;

 private:
  // Mutable so that now(), which is const, can lock it.
  mutable std::mutex clock_mutex_;
  TimePoint now_ = START;
  std::unique_ptr<test::PgSchema> pg_;
};

TEST_P(RecordTest, AnInsertGetsTheServiceDefaultsAndReadsBackAsStored) {
  EXPECT_EQ(active(), std::nullopt) << "an empty table has no active connection";
  db::Session session = engine_->session();
  // Expiry, environment and active flag are left out, so the checks below pin their defaults: no
  // expiry, sandbox and active.
  NewSquareConnection values{
      .merchant_id = "M1", .access_token = "EAAA-access-one", .refresh_token = "EQAA-refresh-one"};
  const SquareConnection inserted = records_->insert(session, values);
  session.commit();

  const SquareConnection row = reread(inserted.id);
  EXPECT_EQ(row.id, inserted.id);
  EXPECT_EQ(row.merchant_id, "M1");
  EXPECT_EQ(row.access_token, "EAAA-access-one");
  EXPECT_EQ(row.refresh_token, "EQAA-refresh-one");
  EXPECT_EQ(row.token_expires_at, std::nullopt);
  EXPECT_EQ(row.location_id, std::nullopt);
  EXPECT_EQ(row.location_name, std::nullopt);
  EXPECT_EQ(row.environment, "sandbox");
  EXPECT_TRUE(row.is_active);
  EXPECT_EQ(row.created_at, START);
  EXPECT_EQ(row.updated_at, START);
  EXPECT_EQ(active()->id, inserted.id);
}

TEST_P(RecordTest, ConnectingAnotherMerchantKeepsTheFirstRowInactiveWithItsTokens) {
  // MA gets a location here and none when it reconnects below, which shows that the first one is
  // kept.
  const SquareConnection a = store("MA", "token-a", "LA");
  advance(1s);
  const SquareConnection b = store("MB", "token-b");

  const SquareConnection a_after = reread(a.id);
  EXPECT_FALSE(a_after.is_active);
  EXPECT_EQ(a_after.access_token, "token-a");
  EXPECT_EQ(a_after.updated_at, a.updated_at) << "deactivating all leaves updated_at alone";
  EXPECT_TRUE(b.is_active);
  EXPECT_EQ(active()->merchant_id, "MB");

  // Reconnecting A reuses its row, keeps its location unless one is reported.
  advance(1s);
  const SquareConnection again = store("MA", "token-a2");
  EXPECT_EQ(again.id, a.id);
  EXPECT_EQ(again.created_at, a.created_at);
  // The clock was advanced twice by one second, so reactivating sets updated_at to START + 2s
  // while created_at stays at its first value.
  EXPECT_EQ(again.updated_at, START + 2s);
  EXPECT_EQ(again.access_token, "token-a2");
  EXPECT_EQ(again.location_id, "LA");
  EXPECT_TRUE(again.is_active);
  EXPECT_FALSE(reread(b.id).is_active);
  EXPECT_EQ(select("SELECT count(*) FROM square_connections"), (db::Rows{{"2"}}));
}

TEST_P(RecordTest, EveryChangeButDeactivateAllSetsUpdatedAt) {
  // Plain function pointers: the lambdas capture nothing, so the records, the session and the row
  // ID are passed to them.
  struct Case {
    const char* name;
    void (*change)(const SquareConnections&, db::Session&, std::int64_t);
    void (*check)(const SquareConnection&);
  };
  const Case cases[] = {
      {"replace the tokens, expiry to null",
       [](const SquareConnections& r, db::Session& s, std::int64_t id) {
         r.replace_tokens(s, id, "new-access", "new-refresh", std::nullopt);
       },
       [](const SquareConnection& c) {
         EXPECT_EQ(c.access_token, "new-access");
         EXPECT_EQ(c.refresh_token, "new-refresh");
         EXPECT_EQ(c.token_expires_at, std::nullopt);
       }},
      {"set the location",
       [](const SquareConnections& r, db::Session& s, std::int64_t id) {
         r.set_location(s, id, "L9", "Grant Park");
       },
       [](const SquareConnection& c) {
         EXPECT_EQ(c.location_id, "L9");
         EXPECT_EQ(c.location_name, "Grant Park");
       }},
      {"mark inactive",
       [](const SquareConnections& r, db::Session& s, std::int64_t id) { r.mark_inactive(s, id); },
       [](const SquareConnection& c) { EXPECT_FALSE(c.is_active); }},
  };
  // One row goes through all the cases in turn. The last one marks it inactive, which the check
  // after the loop relies on.
  const SquareConnection row = store("M1", "token");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moving the clock before each change keeps an updated_at left by the previous case from
    // passing: the third case, for instance, must read START + 3min.
    advance(1min);
    db::Session session = engine_->session();
    c.change(*records_, session, row.id);
    session.commit();
    const SquareConnection after = reread(row.id);
    c.check(after);
    EXPECT_EQ(after.updated_at, now());
    EXPECT_EQ(after.created_at, START);
  }
  EXPECT_EQ(active(), std::nullopt) << "a row marked inactive is not found as active";
}

TEST_P(RecordTest, AnExpiryIsStoredAsUtcAndReadBackAsTheSameInstant) {
  const TimePoint ten_utc = sys_days{2026y / April / 1} + 10h;
  const SquareConnection row = store("M1", "token");
  db::Session session = engine_->session();
  records_->replace_tokens(session, row.id, "a", "r", ten_utc);
  session.commit();
  EXPECT_EQ(reread(row.id).token_expires_at, ten_utc);
  // Reads the column as raw text, past the conversion in SquareConnections. SQLite holds text with
  // six decimals and no zone, which is taken as UTC; PostgreSQL prints the instant with its
  // offset, +00.
  const db::Rows raw = select("SELECT token_expires_at FROM square_connections");
  EXPECT_EQ(raw, (db::Rows{{sqlite() ? "2026-04-01 10:00:00.000000" : "2026-04-01 10:00:00+00"}}));
}

TEST_P(RecordTest, TokensAreStoredProtectedAndAnUnreadableOneReadsAsEmpty) {
  // store() derives the refresh token by putting "refresh-" before the access token, so both
  // contain "secret" and the loop below tests both columns.
  const SquareConnection row = store("M1", "EAAA-very-secret-access");
  const db::Rows stored = select("SELECT access_token, refresh_token FROM square_connections");
  ASSERT_EQ(stored.size(), 1u);
  for (const db::Value& value : stored[0]) {
    EXPECT_EQ(value->find("secret"), std::string::npos) << "a token is stored in clear";
  }
  if (sqlite()) {
    // Searches every file in the folder, not just the database, so a journal or any other file
    // beside it may not hold the token either.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      SCOPED_TRACE(entry.path().filename().string());
      EXPECT_EQ(file_bytes(entry.path()).find("very-secret"), std::string::npos);
    }
  }

  // A value from elsewhere (another user's key, a copied database, tampering).
  {
    // Plain SQL bypasses the protection that SquareConnections applies on writing. One value has a
    // prefix and one has none; both must read as empty strings, and the row itself must still be
    // found.
    db::Session session = engine_->session();
    session.exec("UPDATE square_connections SET access_token = ?, refresh_token = ?",
                 {"v1:not-a-protected-value", "EQAA-plain-refresh"});
    session.commit();
  }
  const SquareConnection unreadable = reread(row.id);
  EXPECT_EQ(unreadable.access_token, "");
  EXPECT_EQ(unreadable.refresh_token, "");
}

TEST_P(RecordTest, AFailedStoreLeavesEveryRowAsItWas) {
  const SquareConnection a = store("MA", "token-a");
  {
    db::Session session = engine_->session();
    // Done before the failing insert on purpose: the session already holds a change to MA's row,
    // which must disappear with it. MA is stored already, so the second insert of that merchant is
    // refused.
    records_->deactivate_all(session);
    EXPECT_THROW(
        records_->insert(session, {.merchant_id = "MA", .access_token = "x", .refresh_token = "y"}),
        db::DbError);
  }  // the session ends without a commit
  // Being active again proves that leaving the block without a commit undid the deactivation.
  EXPECT_EQ(active()->id, a.id);
}

TEST_P(RecordTest, TextLongerThanItsColumnFailsOnPostgresqlOnly) {
  // With 101 characters the ID is too long for the PostgreSQL column, while SQLite does not
  // enforce a declared text length and stores it whole.
  const std::string long_id(101, 'L');
  const SquareConnection row = store("M1", "token");
  db::Session session = engine_->session();
  if (sqlite()) {
    records_->set_location(session, row.id, long_id, std::nullopt);
    session.commit();
    EXPECT_EQ(reread(row.id).location_id, long_id);
  } else {
    // PostgreSQL refuses the UPDATE itself, so the error comes from set_location() and not from a
    // later commit.
    EXPECT_THROW(records_->set_location(session, row.id, long_id, std::nullopt), db::DbError);
  }
}

// Each storing deactivates every row and activates its own in one
// transaction; run at the same time they must still leave exactly one active.
TEST_P(RecordTest, ConcurrentConnectionsLeaveExactlyOneRowActive) {
  constexpr int merchants = 6;
  // Holds every thread until all six have arrived, so that the transactions really overlap and do
  // not run one after another as the threads start.
  std::barrier start{merchants};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < merchants; ++i) {
    // The index is captured by value, because the loop changes it while the threads run; the rest
    // is shared by reference and outlives them through the joins below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        (void)store("M" + std::to_string(i), "token-" + std::to_string(i));
      } catch (const std::exception&) {
        // An exception leaving a thread would end the whole program, so it is counted here and
        // checked after the joins.
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(select("SELECT count(*) FROM square_connections"),
            (db::Rows{{std::to_string(merchants)}}));
  // The flag is a number in SQLite and a boolean in PostgreSQL, which does not accept comparing a
  // boolean with 1.
  const db::Rows active_rows =
      select(sqlite() ? "SELECT count(*) FROM square_connections WHERE is_active = 1"
                      : "SELECT count(*) FROM square_connections WHERE is_active");
  EXPECT_EQ(active_rows, (db::Rows{{"1"}}));
}

// Runs each test once per backend. The last argument names the instances, so that results and
// filters show the backend and not an index.
INSTANTIATE_TEST_SUITE_P(Backends, RecordTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const auto& info) {
                           return std::string(info.param == Backend::sqlite ? "sqlite"
                                                                            : "postgresql");
                         });

}  // namespace
}  // namespace mirevo
