// A PostgreSQL schema of a test's own on MIREVO_TEST_DATABASE_URL's server,
// first on the search path of url(), dropped at the end; url() is empty
// without a server. Keeps the database tests apart under ctest -j.
#pragma once

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>

#include "db/database.h"

namespace mirevo::test {

class PgSchema {
 public:
  explicit PgSchema(const std::string& prefix = "mirevo_test") {
    const char* base = std::getenv("MIREVO_TEST_DATABASE_URL");
    if (base == nullptr || *base == '\0') return;
    static std::atomic<unsigned> counter{0};
    base_ = base;
    schema_ = prefix + "_" + std::to_string(std::random_device{}() % 1000000) + "_" +
              std::to_string(++counter);
    admin("CREATE SCHEMA " + schema_);
    url_ = base_ + (base_.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema_;
  }
  ~PgSchema() {
    if (!schema_.empty()) admin("DROP SCHEMA " + schema_ + " CASCADE");
  }
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }

  // A statement on the server outside the test's schema (as the base URL).
  void admin(const std::string& sql) const {
    db::Database engine(base_);
    auto session = engine.session();
    session.exec(sql);
    session.commit();
  }

 private:
  std::string base_, schema_, url_;
};

}  // namespace mirevo::test
