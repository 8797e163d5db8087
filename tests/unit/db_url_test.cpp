// The pure parts of the database layer: URLs, their redaction, booleans and
// the stored timestamp forms.
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "platform/platform.h"
#include "square/connection.h"

namespace mirevo {
namespace {

using db::Backend;
using namespace std::chrono;
namespace fs = std::filesystem;

std::string in_working_dir(const std::string& relative) {
  return (fs::current_path() / relative).generic_string();
}

TEST(DatabaseUrl, SupportedUrlsNameTheirBackendAndPlace) {
  struct Case {
    std::string url;
    Backend backend;
    std::string location;
  };
  const Case cases[] = {
      {"sqlite:///kds.db", Backend::sqlite, in_working_dir("kds.db")},
      {"sqlite:///data/kds.db", Backend::sqlite, in_working_dir("data/kds.db")},
      {"sqlite:////srv/mirevo/kds.db", Backend::sqlite, "/srv/mirevo/kds.db"},
      {"sqlite+pysqlite:////srv/kds.db", Backend::sqlite, "/srv/kds.db"},
      // Taken as written: no percent-decoding of a file path.
      {"sqlite:////srv/100%25/kds.db", Backend::sqlite, "/srv/100%25/kds.db"},
      {"postgresql://kds:p%40ss@127.0.0.1:5432/kds", Backend::postgresql,
       "postgresql://kds:p%40ss@127.0.0.1:5432/kds"},
      {"postgres://kds@db.local/kds", Backend::postgresql, "postgres://kds@db.local/kds"},
      {"postgresql+psycopg2://kds:pw@db.local/kds?sslmode=require", Backend::postgresql,
       "postgresql://kds:pw@db.local/kds?sslmode=require"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Where paths carry drive letters, such a path is absolute as written.
  if (platform::path_from_utf8("C:/Data").has_root_name()) {
    all.push_back({"sqlite:///C:/Data/Mirevo/kds.db", Backend::sqlite, "C:/Data/Mirevo/kds.db"});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.url);
    const db::DatabaseTarget target = db::parse_database_url(c.url);
    EXPECT_EQ(target.backend, c.backend);
    EXPECT_EQ(target.location, c.location);
  }
}

TEST(DatabaseUrl, OtherUrlsAreRefusedWithoutShowingThePassword) {
  const std::string refused[] = {
      "mysql://kds:SECRETpw@db.local/kds",
      "mssql+pyodbc://kds:SECRETpw@dsn",
      "nonsense",
      "",
      "Sqlite:///kds.db",  // the prefix test is case-sensitive
      "sqlite://",
      "sqlite:///",
      "sqlite:kds.db",
      "sqlite:///:memory:",
      "postgresql://kds:SECRETpw@db.local:notaport/kds",
      "postgresql://kds:SECRET%zzpw@db.local/kds",
      "postgresql+psycopg://kds:SECRETpw@[::1/kds",  // libpq quotes the whole URL
      "postgresql://kds@db.local/kds?password=SECRETpw&bogus_option=1",
      "host=db.local password=SECRETpw",
  };
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    try {
      db::Database engine(url);
      ADD_FAILURE() << "accepted";
    } catch (const db::DatabaseConfigError& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
}

TEST(DatabaseUrl, RedactionHidesEveryFormOfPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://kds:pw@h/db", "postgresql://kds:***@h/db"},
      {"postgresql://kds:p/w@x@h:5/db", "postgresql://kds:***@h:5/db"},
      {"postgresql://kds@h/db?password=pw&sslmode=require",
       "postgresql://kds@h/db?password=***&sslmode=require"},
      {"postgresql://kds:pw@h/db?password=pw", "postgresql://kds:***@h/db?password=***"},
      {"postgresql://h/db", "postgresql://h/db"},
      {"host=h password=pw dbname=db", "host=h password=*** dbname=db"},
  };
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(db::redact_url(url), shown);
  }
}

TEST(DatabaseValue, BooleansReadFromEitherBackend) {
  const std::pair<db::Value, bool> cases[] = {
      {"1", true}, {"t", true}, {"true", true}, {"0", false}, {"f", false}, {"false", false}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(*text);
    EXPECT_EQ(db::as_bool(text), expected);
  }
  EXPECT_THROW((void)db::as_bool(std::nullopt), db::DbError);
  EXPECT_THROW((void)db::as_bool(std::string("yes")), db::DbError);
}

constexpr auto BASE = sys_days{2026y / January / 2} + 3h + 4min + 5s;

TEST(DatabaseTimestamp, WritesSixDigitsAndAnExplicitOffsetForPostgres) {
  EXPECT_EQ(to_db_timestamp(Backend::sqlite, BASE + 123456789ns), "2026-01-02 03:04:05.123456");
  EXPECT_EQ(to_db_timestamp(Backend::sqlite, BASE), "2026-01-02 03:04:05.000000");
  EXPECT_EQ(to_db_timestamp(Backend::postgresql, BASE + 5us),
            "2026-01-02 03:04:05.000005+00:00");
  EXPECT_EQ(to_db_timestamp_or_null(Backend::sqlite, std::nullopt), std::nullopt);
  EXPECT_EQ(to_db_timestamp_or_null(Backend::sqlite, BASE), "2026-01-02 03:04:05.000000");
}

TEST(DatabaseTimestamp, ReadsTheFormsBothBackendsGive) {
  const std::pair<std::string, system_clock::time_point> cases[] = {
      {"2026-01-02 03:04:05.123456", BASE + 123456us},  // SQLite, no offset: UTC
      {"2026-01-02 03:04:05", BASE},
      {"2026-01-02 03:04:05.5+00", BASE + 500ms},  // PostgreSQL drops trailing zeros
      {"2026-01-02 03:04:05+00", BASE},
      {"2026-01-02T03:04:05.123456+00:00", BASE + 123456us},
      {"2026-01-02T03:04:05Z", BASE},
      {"2026-01-02 05:34:05+02:30", BASE},
      {"2026-01-01 22:04:05-05", BASE},
      {"2024-02-29 00:00:00", sys_days{2024y / February / 29}},
  };
  for (const auto& [text, instant] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_db_timestamp(text), instant);
  }
}

TEST(DatabaseTimestamp, RefusesMalformedText) {
  const std::string cases[] = {
      "",
      "2026-01-02",
      "2026-01-02 03:04",
      "2026-01-02 03:04:05.",
      "2026-01-02 03:04:05.1234567",
      "2026-01-02 03:04:05 +00",
      "2026-01-02 03:04:05+0",
      "2026-01-02 03:04:05+0000",
      "2026-01-02 03:04:05+00:",
      "2026-01-02 03:04:05Zx",
      "2026-13-02 03:04:05",
      "2025-02-29 03:04:05",
      "2026-01-02 24:00:00",
      "2026-01-02 03:60:05",
      "2026/01/02 03:04:05",
      "2026-1-02 03:04:05",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_db_timestamp(text), std::nullopt);
  }
}

}  // namespace
}  // namespace mirevo
