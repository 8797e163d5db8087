// Secrets audit: two whole connect -> refresh -> disconnect cycles against the
// fake Square, with its failures on the way. No token, code or verifier is in
// any reply, in standard output or error, or in clear in any file; every SQL
// statement binds its values; and no value that reaches a redirect or a
// repeated header can add a header of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "service/square_test_support.h"
#include "support/output_capture.h"
#include "support/raw_socket.h"
#include "text/utc_time.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Every statement text the database layer is given, from any thread.
class StatementLog {
 public:
  StatementLog() {
    db::set_statement_observer([texts = texts_](std::string_view sql) {
      const std::lock_guard lock(texts->mutex);
      texts->list.emplace_back(sql);
    });
  }
  ~StatementLog() { db::set_statement_observer({}); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // What was seen since the last take.
  [[nodiscard]] std::vector<std::string> take() {
    const std::lock_guard lock(texts_->mutex);
    return std::exchange(texts_->list, {});
  }

 private:
  struct Texts {
    std::mutex mutex;
    std::vector<std::string> list;
  };
  std::shared_ptr<Texts> texts_ = std::make_shared<Texts>();
};

// What one cycle uses; the state and verifier are learnt on the way.
struct Cycle {
  explicit Cycle(int n) {
    const std::string tag = "AUDIT" + std::to_string(n);
    merchant = "MERCHANT-" + tag;
    code = "CODE-" + tag + "-sq0cgb";
    access = {"EAAA-" + tag + "-first-access", "EAAA-" + tag + "-second-access"};
    refresh = {"EQAA-" + tag + "-first-refresh", "EQAA-" + tag + "-second-refresh"};
    location = "LOC-" + tag + "-A";
    other_location = "LOC-" + tag + "-B";
    location_name = "Kitchen " + tag;
  }
  std::string merchant, code, location, other_location, location_name, state, verifier;
  std::vector<std::string> access, refresh;

  // What must never leave the service: in no reply, no output, no file.
  [[nodiscard]] std::vector<std::string> secrets() const {
    return {access[0], access[1], refresh[0], refresh[1], code, verifier};
  }
  // What no statement text may hold: every value the cycle sent or stored.
  [[nodiscard]] std::vector<std::string> values() const {
    std::vector<std::string> all = secrets();
    for (const std::string& v : {merchant, location, other_location, location_name, state}) all.push_back(v);
    return all;
  }
};

std::string token_json(const Cycle& c, int which, std::chrono::hours valid_for) {
  return token_reply(c.merchant, c.access[which], utc_timestamp_text(system_now() + valid_for),
                     c.refresh[which]);
}

std::string young_order() {
  json order{{"id", "o1"}, {"state", "OPEN"}, {"created_at", utc_timestamp_text(system_now() - 2min)}};
  return json{{"orders", json::array({order})}}.dump();
}

class SecretsAudit : public SquareBackendFixture {
 protected:
  void SetUp() override {
    // Before the service starts, so that all it writes is captured.
    capture_ = std::make_unique<OutputCapture>(capture_dir_.path());
    SquareBackendFixture::SetUp();
  }
  void TearDown() override {
    SquareServiceFixture::TearDown();
    capture_.reset();
  }

  void script_square(const Cycle& c) {
    sandbox.clear();
    // The code's tokens are due within days, so the first poll refreshes them.
    sandbox.script("POST", "/oauth2/token", std::vector<FakeReply>{
        FakeReply::json(200, token_json(c, 0, 24h)), FakeReply::json(200, token_json(c, 1, 60 * 24h))});
    const std::string listed = locations_reply(
        {{c.location.c_str(), c.location_name.c_str(), "ACTIVE"}, {c.other_location.c_str(), "Bar", "ACTIVE"}});
    sandbox.script("GET", "/v2/locations", std::vector<FakeReply>{
        FakeReply::json(200, listed), FakeReply::json(200, listed),
        FakeReply::square_error(500, "API_ERROR", "INTERNAL_SERVER_ERROR", "try later")});
    sandbox.script("GET", "/v2/locations/" + c.location,
                   FakeReply::json(200, json{{"location", {{"id", c.location}, {"name", c.location_name},
                                                           {"status", "ACTIVE"}}}}.dump()));
    sandbox.script("POST", "/v2/orders/search", std::vector<FakeReply>{
        FakeReply::json(200, young_order()),
        FakeReply::square_error(401, "AUTHENTICATION_ERROR", "UNAUTHORIZED", "token revoked")});
  }

  // One cycle; every reply it got, for the audit.
  std::vector<HttpResult> run(Cycle& c) {
    script_square(c);
    std::vector<HttpResult> replies;
    const auto expect = [&](HttpResult r, long status) {
      EXPECT_EQ(r.status, status) << r.body;
      replies.push_back(std::move(r));
    };
    c.state = connect().state;
    const text::FormPairs callback_query{{"code", c.code}, {"state", c.state}};
    expect(callback(callback_query), 307);
    expect(callback(callback_query), 400);  // the state is spent
    expect(s().get("/square/connection"), 200);
    expect(s().get("/square/locations"), 200);
    expect(post("/square/location?location_id=" + c.location), 200);
    expect(s().get("/square/pos-config"), 200);
    expect(s().get("/kds/orders"), 200);  // refreshes first
    expect(s().get("/kds/orders"), 502);  // Square refuses the token
    expect(s().get("/square/locations"), 502);
    expect(post("/square/disconnect"), 200);
    expect(s().get("/square/connection"), 200);
    expect(s().get("/kds/orders"), 200);

    const auto tokens = sandbox.requests_to("POST", "/oauth2/token");
    EXPECT_EQ(tokens.size(), 2u) << "the code exchange and one refresh";
    if (!tokens.empty()) c.verifier = json::parse(tokens[0].body).value("code_verifier", "");
    EXPECT_EQ(c.verifier.size(), 86u);
    if (tokens.size() == 2) EXPECT_EQ(json::parse(tokens[1].body).value("refresh_token", ""), c.refresh[0]);
    const auto searches = sandbox.requests_to("POST", "/v2/orders/search");
    EXPECT_FALSE(searches.empty());
    if (!searches.empty()) EXPECT_EQ(*searches[0].header("Authorization"), "Bearer " + c.access[1]);
    return replies;
  }

  TempDir capture_dir_{"mirevo-capture"};
  std::unique_ptr<OutputCapture> capture_;
  StatementLog statements_;
};

// Transaction control, connection set-up and the table's existence check of
// both database kinds; CREATE statements come on top at the start.
const std::set<std::string> KNOWN_OTHER_STATEMENTS = {
    "BEGIN", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK", "SET TIME ZONE 'UTC'",
    "PRAGMA journal_mode", "PRAGMA journal_mode=WAL",
    "LOCK TABLE square_connections IN SHARE ROW EXCLUSIVE MODE",
    "SELECT count(*) > 0 FROM sqlite_master WHERE type = 'table' AND name = ?",
    "SELECT to_regclass(?) IS NOT NULL"};

bool on_the_table(const std::string& sql) {
  return sql.starts_with("INSERT INTO square_connections ") ||
         sql.starts_with("UPDATE square_connections ") ||
         (sql.starts_with("SELECT ") && sql.find(" FROM square_connections ") != std::string::npos);
}

std::set<std::string> table_statements(const std::vector<std::string>& texts) {
  std::set<std::string> out;
  for (const std::string& sql : texts) {
    if (on_the_table(sql)) out.insert(sql);
  }
  return out;
}

void expect_absent(const std::string& where, const std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " found in " << where;
  }
}

TEST_P(SecretsAudit, NoSecretLeavesAndEveryStatementBindsItsValues) {
  const std::vector<std::string> at_start = statements_.take();
  Cycle first(1), second(2);
  const std::vector<HttpResult> replies_1 = run(first);
  const std::vector<std::string> statements_1 = statements_.take();
  const std::vector<HttpResult> replies_2 = run(second);
  const std::vector<std::string> statements_2 = statements_.take();

  std::vector<std::string> secrets = first.secrets();
  for (const std::string& s : second.secrets()) secrets.push_back(s);
  for (const auto* replies : {&replies_1, &replies_2}) {
    for (const HttpResult& r : *replies) {
      std::string whole = r.body;
      for (const auto& [name, value] : r.headers) whole += "\n" + name + ": " + value;
      expect_absent("a reply", whole, secrets);
    }
  }
  expect_absent("standard output or error", capture_->text(), secrets);
  for (const auto& entry : fs::recursive_directory_iterator(s().root())) {
    if (entry.is_regular_file()) expect_absent(entry.path().string(), read_file(entry.path()), secrets);
  }

  // No statement holds a value of either cycle; those that touch the table
  // hold no text literal at all; and the same calls with other values give
  // the same texts, so no text depends on a value.
  std::vector<std::string> values = first.values();
  for (const std::string& v : second.values()) values.push_back(v);
  for (const auto* texts : {&at_start, &statements_1, &statements_2}) {
    for (const std::string& sql : *texts) {
      expect_absent("SQL " + sql, sql, values);
      if (on_the_table(sql)) EXPECT_EQ(sql.find('\''), std::string::npos) << sql;
      // The catalog's tables and the kitchen's record hold no secret; their
      // statements are checked for values above like every other.
      else EXPECT_TRUE(KNOWN_OTHER_STATEMENTS.contains(sql) || sql.starts_with("CREATE ") ||
                       sql.find(" square_catalog_") != std::string::npos ||
                       sql.find(" kds_events") != std::string::npos) << sql;
    }
  }
  EXPECT_EQ(table_statements(statements_1), table_statements(statements_2));
  EXPECT_GE(table_statements(statements_1).size(), 6u) << "the observer saw the cycle";
  EXPECT_LE(table_statements(statements_1).size(), 12u) << "a small, fixed set of statements";

  // The tokens are stored, but only in protected form.
  auto session = engine().session();
  const db::Rows rows = session.query("SELECT access_token, refresh_token FROM square_connections");
  ASSERT_EQ(rows.size(), 2u);
  for (const db::Row& row : rows) {
    for (const db::Value& stored : row) {
      ASSERT_TRUE(stored.has_value());
      expect_absent("a stored token column", *stored, secrets);
    }
  }
}

// A failing write of a connection: the failure's text names no value of it,
// even where the driver's own message would quote the row.
TEST_P(SecretsAudit, DatabaseFailuresNameNoValue) {
  const std::string access = "EAAA-failing-write-access";
  const std::string refresh = "EQAA-failing-write-refresh";
  const std::string merchant = "MERCHANT-FAILING-WRITE";
  struct Case {
    const char* name;
    std::string merchant;
  };
  const Case cases[] = {
      {"a second row for the merchant", merchant},
      {"a merchant ID over its length", merchant + std::string(100, 'M')},  // PostgreSQL only
  };
  {
    auto session = engine().session();
    (void)connections().insert(session, {.merchant_id = merchant, .access_token = access, .refresh_token = refresh});
    session.commit();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto session = engine().session();
      (void)connections().insert(session, {.merchant_id = c.merchant, .access_token = access, .refresh_token = refresh});
      session.commit();
      EXPECT_EQ(GetParam(), db::Backend::sqlite) << "PostgreSQL stored it";
    } catch (const db::DbError& e) {
      expect_absent("the failure's text", e.what(), {access, refresh, merchant});
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
  expect_absent("standard output or error", capture_->text(), {access, refresh});
}

INSTANTIATE_TEST_SUITE_P(Backends, SecretsAudit, SQUARE_BACKENDS, backend_name);

using RedirectInjection = SquareServiceFixture;

// CR, LF or both in a setting or a query value that ends up in a redirect, or
// in a failure's detail, never start a header of their own.
TEST_F(RedirectInjection, NoValueCanAddAHeader) {
  ASSERT_TRUE(start());
  const std::string evil = "\r\nSet-Cookie: session=stolen";
  const std::string data_with_crlf = text::form_encode(
      {{"data", R"({"status":"failed","error_code":"x\r\nSet-Cookie: a=b","error_description":")" +
                    std::string("y\r\nSet-Cookie: c=d") + R"("})"}});
  struct Case {
    const char* name;
    std::optional<std::string> config::Settings::*setting;  // nullptr: none changed
    std::string value;
    std::string target;
    int status;
  };
  const std::string pos_callback = "/square/pos-callback?data=%7B%22status%22%3A%22ok%22%7D";
  const Case cases[] = {
      {"FRONTEND_URL with CR LF", &config::Settings::frontend_url, "http://127.0.0.1:8003" + evil, pos_callback, 307},
      {"FRONTEND_URL with LF", &config::Settings::frontend_url, "http://127.0.0.1:8003\nSet-Cookie: a=b/", pos_callback, 307},
      {"FRONTEND_URL with CR", &config::Settings::frontend_url, "http://127.0.0.1:8003\rSet-Cookie: a=b", pos_callback, 307},
      {"CR LF in the payment result", nullptr, "", "/square/pos-callback?" + data_with_crlf, 307},
      {"CR LF encoded in the query", nullptr, "",
       "/square/pos-callback?data=%0D%0ASet-Cookie:%20a=b", 307},
      {"a redirect URI with CR LF", &config::Settings::square_oauth_redirect_uri, "http://localhost:8003/cb" + evil,
       "/square/connect", 307},
      {"an application ID with CR LF", &config::Settings::square_application_id, "sq0idp" + evil, "/square/connect", 307},
      {"a base URL with CR LF", &config::Settings::square_sandbox_base_url, "http://127.0.0.1:9" + evil, "/square/connect",
       307},
      {"CR LF in Square's error", nullptr, "",
       "/square/oauth/callback?error=x%0D%0ASet-Cookie:%20a=b&error_description=%0D%0AX-A:%201", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings configured = settings();
    if (c.setting != nullptr) configured.*c.setting = c.value;
    restart(configured);
    const RawReply r = raw_send(s().port(), "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status(), c.status) << r.bytes;
    const std::vector<std::string> lines = r.header_lines();
    EXPECT_EQ(count_header(lines, "Set-Cookie"), 0u) << r.bytes;
    EXPECT_EQ(count_header(lines, "X-A"), 0u) << r.bytes;
    EXPECT_EQ(count_header(lines, "Location"), c.status == 307 ? 1u : 0u) << r.bytes;
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "a bare CR or LF inside: " << line;
    }
  }
}

}  // namespace
}  // namespace mirevo::test
