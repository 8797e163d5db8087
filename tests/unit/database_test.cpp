// The database layer against both backends: a SQLite file per test, and a
// PostgreSQL schema per test on the server of MIREVO_TEST_DATABASE_URL
// (scripts/with-test-postgres provides one).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "db/database.h"
#include "square/connection.h"
#include "support/pg_schema.h"

namespace mirevo::db {
void PrintTo(Backend backend, std::ostream* os) {
  *os << (backend == Backend::sqlite ? "sqlite" : "postgresql");
}
}  // namespace mirevo::db

namespace mirevo {
namespace {

using db::Backend;
using db::Rows;
using db::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return std::to_string(random() % 1000000) + "_" + std::to_string(++counter);
}

// An empty database of the test's own: a new SQLite file, or a new schema
// that the URL puts first on the search path.
class TestDatabase {
 public:
  explicit TestDatabase(Backend backend) {
    if (backend == Backend::sqlite) {
      dir_ = fs::temp_directory_path() / ("mirevo-db-test-" + unique_suffix());
      fs::create_directories(dir_);
      url_ = "sqlite:///" + (dir_ / "kds.db").generic_string();
      return;
    }
    pg_ = std::make_unique<test::PgSchema>();
    url_ = pg_->url();
  }
  ~TestDatabase() {
    try {
      pg_.reset();
      if (!dir_.empty()) fs::remove_all(dir_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "test database not cleaned up: " << e.what();
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  [[nodiscard]] bool available() const { return !url_.empty(); }
  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  fs::path dir_;
  std::unique_ptr<test::PgSchema> pg_;
  std::string url_;
};

class DatabaseBackend : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    test_db_ = std::make_unique<TestDatabase>(GetParam());
    if (!test_db_->available()) {
      GTEST_SKIP() << "MIREVO_TEST_DATABASE_URL is not set; run the tests through "
                      "scripts/with-test-postgres to include PostgreSQL";
    }
    engine_ = std::make_unique<db::Database>(test_db_->url());
  }
  void TearDown() override {
    engine_.reset();  // closes the connections before the schema goes
    test_db_.reset();
  }

  [[nodiscard]] bool sqlite() const { return GetParam() == Backend::sqlite; }

  Rows select(const std::string& sql, const std::vector<Value>& params = {}) {
    auto session = engine_->session();
    return session.query(sql, params);
  }

  void make_table() {
    auto session = engine_->session();
    session.exec(sqlite() ? "CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT, flag BOOLEAN, "
                            "at DATETIME)"
                          : "CREATE TABLE t (id SERIAL PRIMARY KEY, note TEXT, flag BOOLEAN, "
                            "at TIMESTAMP WITH TIME ZONE)");
    session.commit();
  }

  Rows notes() { return select("SELECT note FROM t ORDER BY id"); }

  std::unique_ptr<TestDatabase> test_db_;
  std::unique_ptr<db::Database> engine_;
};

// Column name, declared type, NOT NULL, as each backend reports them.
struct ColumnInfo {
  std::string name;
  std::string type;
  bool not_null;
  bool operator==(const ColumnInfo&) const = default;
};

void PrintTo(const ColumnInfo& c, std::ostream* os) {
  *os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "");
}

std::vector<ColumnInfo> expected_columns(Backend backend) {
  const bool lite = backend == Backend::sqlite;
  const std::string stamp = lite ? "DATETIME" : "timestamp with time zone";
  const std::string v100 = lite ? "VARCHAR(100)" : "character varying(100)";
  return {
      {"id", lite ? "INTEGER" : "integer", true},
      {"merchant_id", v100, true},
      {"access_token", lite ? "TEXT" : "text", true},
      {"refresh_token", lite ? "TEXT" : "text", true},
      {"token_expires_at", stamp, false},
      {"location_id", v100, false},
      {"location_name", lite ? "VARCHAR(200)" : "character varying(200)", false},
      {"environment", lite ? "VARCHAR(20)" : "character varying(20)", true},
      {"is_active", lite ? "BOOLEAN" : "boolean", true},
      {"created_at", stamp, true},
      {"updated_at", stamp, true},
  };
}

TEST_P(DatabaseBackend, CreatesTheConnectionsTableWithItsColumnsAndIndexes) {
  create_square_connections_table(*engine_);

  std::vector<ColumnInfo> columns;
  std::vector<Value> defaults;
  const Rows rows =
      sqlite() ? select("SELECT name, type, \"notnull\", dflt_value FROM "
                        "pragma_table_info('square_connections') ORDER BY cid")
               : select("SELECT column_name, CASE WHEN character_maximum_length IS NULL "
                        "THEN data_type ELSE data_type || '(' || character_maximum_length || ')' "
                        "END, CASE is_nullable WHEN 'NO' THEN '1' ELSE '0' END, column_default "
                        "FROM information_schema.columns WHERE table_name = 'square_connections' "
                        "AND table_schema = current_schema() ORDER BY ordinal_position");
  for (const auto& row : rows) {
    columns.push_back({*row[0], *row[1], db::as_bool(row[2])});
    defaults.push_back(row[3]);
  }
  EXPECT_EQ(columns, expected_columns(GetParam()));
  // The service supplies every value; only PostgreSQL's SERIAL id has a default.
  for (std::size_t i = 1; i < defaults.size(); ++i) {
    EXPECT_EQ(defaults[i], std::nullopt) << columns[i].name;
  }

  const Rows indexes =
      sqlite() ? select("SELECT name, \"unique\" FROM pragma_index_list('square_connections') "
                        "WHERE name LIKE 'ix_%' ORDER BY name")
               : select("SELECT indexname, CASE WHEN indexdef LIKE 'CREATE UNIQUE%' THEN '1' "
                        "ELSE '0' END FROM pg_indexes WHERE tablename = 'square_connections' "
                        "AND schemaname = current_schema() AND indexname LIKE 'ix_%' "
                        "ORDER BY indexname");
  const Rows expected_indexes{{"ix_square_connections_is_active", "0"},
                              {"ix_square_connections_location_id", "0"},
                              {"ix_square_connections_merchant_id", "1"}};
  EXPECT_EQ(indexes, expected_indexes);
}

TEST_P(DatabaseBackend, CreatingTheTableAgainKeepsItsRows) {
  create_square_connections_table(*engine_);
  {
    auto session = engine_->session();
    const std::string now = to_db_timestamp(GetParam(), std::chrono::system_clock::now());
    const Rows ids = session.query(
        "INSERT INTO square_connections (merchant_id, access_token, refresh_token, environment, "
        "is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
        {"M1", "a", "r", "sandbox", db::bool_value(true), now, now});
    ASSERT_EQ(ids, (Rows{{"1"}}));
    session.commit();
  }
  create_square_connections_table(*engine_);
  EXPECT_EQ(select("SELECT merchant_id FROM square_connections"), (Rows{{"M1"}}));
}

TEST_P(DatabaseBackend, LeavesAnExistingTableOfAnotherShapeAlone) {
  {
    auto session = engine_->session();
    session.exec("CREATE TABLE square_connections (id INTEGER PRIMARY KEY, note TEXT)");
    session.commit();
  }
  create_square_connections_table(*engine_);

  const Rows columns =
      sqlite() ? select("SELECT name FROM pragma_table_info('square_connections') ORDER BY cid")
               : select("SELECT column_name FROM information_schema.columns WHERE table_name = "
                        "'square_connections' AND table_schema = current_schema() "
                        "ORDER BY ordinal_position");
  EXPECT_EQ(columns, (Rows{{"id"}, {"note"}}));
  const Rows indexes =
      sqlite() ? select("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'ix_%'")
               : select("SELECT indexname FROM pg_indexes WHERE indexname LIKE 'ix_%' "
                        "AND schemaname = current_schema()");
  EXPECT_TRUE(indexes.empty());
}

TEST_P(DatabaseBackend, AWriteIsSeenByOtherSessionsOnlyOnceCommitted) {
  make_table();
  auto writer = engine_->session();
  (void)writer.query("SELECT count(*) FROM t");
  EXPECT_FALSE(writer.in_transaction()) << "a read needs no transaction";

  writer.exec("INSERT INTO t (note) VALUES (?)", {"first"});
  EXPECT_TRUE(writer.in_transaction()) << "a write begins one by itself";
  EXPECT_TRUE(notes().empty()) << "nothing is committed by itself";

  writer.commit();
  EXPECT_EQ(notes(), (Rows{{"first"}}));
}

// Every way out of a session gives its connection back: with a pool of one,
// a lost connection would make the next session wait and fail.
TEST_P(DatabaseBackend, EveryWayOutOfASessionRollsBackAndReturnsTheConnection) {
  make_table();
  engine_ = std::make_unique<db::Database>(test_db_->url(), db::PoolOptions{1, 2s});
  struct Path {
    const char* name;
    void (*leave)(db::Session&);
  };
  const Path paths[] = {
      {"scope end", [](db::Session&) {}},
      {"explicit rollback", [](db::Session& s) { s.rollback(); }},
      {"exception", [](db::Session&) { throw std::runtime_error("handler failed"); }},
      {"failing statement",
       [](db::Session& s) { s.exec("INSERT INTO t (id, note) VALUES (NULL, 'x', 'too many')"); }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    try {
      auto session = engine_->session();
      session.exec("INSERT INTO t (note) VALUES (?)", {"discarded"});
      path.leave(session);
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(notes().empty());
  }
  auto session = engine_->session();
  session.exec("INSERT INTO t (note) VALUES (?)", {"kept"});
  session.commit();
  EXPECT_EQ(notes(), (Rows{{"kept"}})) << "the session is usable after its commit";
}

// A caller that goes on after a failed statement: SQLite undid only that
// statement, while PostgreSQL would turn the COMMIT into a ROLLBACK that
// reports success, so there the commit must fail.
TEST_P(DatabaseBackend, ACommitAfterAFailedStatementNeverClaimsWhatWasNotStored) {
  make_table();
  auto session = engine_->session();
  session.exec("INSERT INTO t (note) VALUES (?)", {"first"});
  EXPECT_THROW(session.exec("INSERT INTO t (id, note) VALUES (1, 'duplicate id')"), db::DbError);
  if (sqlite()) {
    session.commit();
    EXPECT_EQ(notes(), (Rows{{"first"}}));
  } else {
    EXPECT_THROW(session.commit(), db::DbError);
    EXPECT_TRUE(notes().empty());
  }
}

// One pooled connection runs the same statement texts again: after one of
// them failed half way, and after the table was dropped and made anew with
// its columns in another order. A statement kept from an earlier run must
// neither fail nor read the old table.
TEST_P(DatabaseBackend, TheSameStatementRunsAgainAfterAFailureAndATableChange) {
  make_table();
  engine_ = std::make_unique<db::Database>(test_db_->url(), db::PoolOptions{1, 2s});
  const std::string insert = "INSERT INTO t (id, note) VALUES (?, ?)";
  const std::string read = "SELECT note FROM t WHERE id = ?";
  {
    auto session = engine_->session();
    session.exec(insert, {"1", "first"});
    session.commit();
  }
  {
    auto session = engine_->session();
    EXPECT_THROW(session.exec(insert, {"1", "same id"}), db::DbError);
  }
  {
    auto session = engine_->session();
    session.exec(insert, {"2", "second"});
    session.commit();
    EXPECT_EQ(session.query(read, {"2"}), (Rows{{"second"}}));
    EXPECT_EQ(session.query(read, {"9"}), Rows{}) << "nothing is left bound from the last run";
  }
  {
    auto session = engine_->session();
    session.exec("DROP TABLE t");
    session.exec("CREATE TABLE t (note TEXT, flag BOOLEAN, id INTEGER PRIMARY KEY)");
    session.commit();
  }
  auto session = engine_->session();
  session.exec(insert, {"1", "new table"});
  session.commit();
  EXPECT_EQ(session.query(read, {"1"}), (Rows{{"new table"}}));
  EXPECT_EQ(session.query(read, {"2"}), Rows{}) << "the old table's row is gone";
}

TEST_P(DatabaseBackend, NullEmptyTextAndBooleansRoundTrip) {
  make_table();
  auto session = engine_->session();
  const std::string insert = "INSERT INTO t (id, note, flag) VALUES (?, ?, ?)";
  session.exec(insert, {"1", std::nullopt, db::bool_value(true)});
  session.exec(insert, {"2", "", db::bool_value(false)});
  session.exec(insert, {"3", "é ' ? \"", std::nullopt});
  session.commit();

  const Rows rows = select("SELECT note, flag FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], std::nullopt);
  EXPECT_EQ(rows[1][0], "") << "empty text is not NULL";
  EXPECT_EQ(rows[2][0], "é ' ? \"");
  EXPECT_TRUE(db::as_bool(rows[0][1]));
  EXPECT_FALSE(db::as_bool(rows[1][1]));
  EXPECT_EQ(rows[2][1], std::nullopt);
  EXPECT_EQ(select("SELECT id FROM t WHERE flag = ?", {db::bool_value(true)}), (Rows{{"1"}}));
}

TEST_P(DatabaseBackend, TimestampsRoundTripAsUtcInstants) {
  make_table();
  using namespace std::chrono;
  const auto base = sys_days{2026y / January / 2} + 3h + 4min + 5s;
  const system_clock::time_point instants[] = {base + 123456us, base, base + 500ms};
  auto session = engine_->session();
  for (int i = 0; i < 3; ++i) {
    session.exec("INSERT INTO t (id, at) VALUES (?, ?)",
                 {std::to_string(i), to_db_timestamp(GetParam(), instants[i])});
  }
  // Written without an offset: both backends take it as UTC.
  session.exec("INSERT INTO t (id, at) VALUES (3, '2026-01-02 10:00:00')");
  session.commit();

  const Rows rows = select("SELECT at FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(*rows[i][0]);
    EXPECT_EQ(parse_db_timestamp(*rows[i][0]), instants[i]);
  }
  EXPECT_EQ(rows[0][0], sqlite() ? "2026-01-02 03:04:05.123456" : "2026-01-02 03:04:05.123456+00");
  const system_clock::time_point ten_utc = sys_days{2026y / January / 2} + 10h;
  EXPECT_EQ(parse_db_timestamp(*rows[3][0]), ten_utc);
}

TEST_P(DatabaseBackend, AUniqueViolationFailsWithoutQuotingTheValues) {
  create_square_connections_table(*engine_);
  const std::string merchant = "merchant-SECRET-value";
  const std::string token = "token-SECRET-value";
  const std::string now = to_db_timestamp(GetParam(), std::chrono::system_clock::now());
  const std::string insert =
      "INSERT INTO square_connections (merchant_id, access_token, refresh_token, environment, "
      "is_active, created_at, updated_at) VALUES (?, ?, ?, 'sandbox', ?, ?, ?)";
  auto session = engine_->session();
  session.exec(insert, {merchant, token, token, db::bool_value(true), now, now});
  try {
    session.exec(insert, {merchant, token, token, db::bool_value(true), now, now});
    FAIL() << "the unique index let a second row for the merchant in";
  } catch (const db::DbError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    if (!sqlite()) {
      EXPECT_EQ(e.sqlstate(), "23505");
    }
  }
}

TEST_P(DatabaseBackend, PlaceholdersAreCountedAndQuotedMarksLeftAlone) {
  EXPECT_EQ(select("SELECT '?', ?", {"x"}), (Rows{{"?", "x"}}));
  EXPECT_THROW((void)select("SELECT ?, ?", {"x"}), db::DbError);
  EXPECT_THROW((void)select("SELECT 1; SELECT 2"), db::DbError);
}

// Read-modify-write from several threads at once: BEGIN IMMEDIATE and the
// busy timeout let every SQLite writer through (a deferred BEGIN fails at
// once when two readers both try to write); PostgreSQL locks the row.
TEST_P(DatabaseBackend, ConcurrentReadModifyWriteTransactionsAllSucceed) {
  {
    auto session = engine_->session();
    session.exec("CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
    session.exec("INSERT INTO counter (id, n) VALUES (1, 0)");
    session.commit();
  }
  const std::string read = std::string("SELECT n FROM counter WHERE id = 1") +
                           (sqlite() ? "" : " FOR UPDATE");
  constexpr int threads = 4;
  constexpr int rounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        try {
          auto session = engine_->session();
          session.begin();
          const int n = std::stoi(*session.query(read)[0][0]);
          std::this_thread::sleep_for(1ms);  // widens the window between read and write
          session.exec("UPDATE counter SET n = ? WHERE id = 1", {std::to_string(n + 1)});
          session.commit();
        } catch (const db::DbError& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(select("SELECT n FROM counter"), (Rows{{std::to_string(threads * rounds)}}));
}

INSTANTIATE_TEST_SUITE_P(Database, DatabaseBackend,
                         ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::sqlite ? "sqlite" : "postgresql";
                         });

}  // namespace
}  // namespace mirevo
