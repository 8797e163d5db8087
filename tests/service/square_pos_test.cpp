// The point-of-sale hand-off through the running service: what the front end
// is told, and the redirect of the app's return, from iOS (`data`) and from
// Android (separate parameters).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "square_test_support.h"
#include "support/scoped_env.h"

namespace mirevo::test {
namespace {

// Drives two endpoints of a running service over HTTP. The config reply depends on the active
// connection row, which the tests write straight into the service's database. The callback
// redirect depends only on the query and the settings, so most callback tests seed nothing.
// Settings change only through a restart, which keeps the database. This constant is the redirect
// target expected while no front-end URL is configured.
constexpr const char* RESULT = "http://127.0.0.1:8003/square-payment-result";

class SquarePosTest : public SquareServiceFixture {
 protected:
  // start() is false only for PostgreSQL without a server, so with the default SQLite a false is a
  // failure, not a skip. It must run before restart(), which works on the service it creates. The
  // restart swaps the fixture's "sq0idp-test" for an ID of this suite's own.
  void SetUp() override {
    ASSERT_TRUE(start());
    restart(with_application_id("sq0idp-pos"));
  }

  // Works on a copy of the fixture's settings, so the fake Square hosts and the sandbox choice
  // stay the same and only the ID differs.
  [[nodiscard]] config::Settings with_application_id(const char* application_id) const {
    config::Settings configured = settings();
    configured.square_application_id = application_id;
    return configured;
  }

  // The only active connection, with this environment and location.
  void seed(const std::string& environment, const std::optional<std::string>& location_id,
            const std::optional<std::string>& location_name) {
    auto session = engine().session();
    // Earlier rows stay in the table but are switched off, so a test can seed repeatedly and the
    // service finds just the newest.
    session.exec("UPDATE square_connections SET is_active = ?", {db::bool_value(false)});
    NewSquareConnection values;
    // Keeps the merchants of one test apart: production with no location gives "M-productionnone",
    // with an empty one "M-production".
    values.merchant_id = "M-" + environment + location_id.value_or("none");
    values.access_token = "token";
    values.refresh_token = "refresh";
    values.environment = environment;
    const SquareConnection row = connections().insert(session, values);
    // The location is not among the inserted values, so it is set afterwards by the new row's ID.
    // Both steps and the deactivation share one commit, before which the service's own sessions
    // cannot see them.
    connections().set_location(session, row.id, location_id, location_name);
    session.commit();
  }

  std::string target_for(const text::FormPairs& query) const {
    // Encoding lets blanks, "&", quotes and even a NUL byte reach the service as part of a value.
    // The redirect is not followed, so nothing has to listen at the target.
    const HttpResult r = s().get("/square/pos-callback?" + text::form_encode(query));
    EXPECT_EQ(r.status, 307);
    return r.header("location");
  }
};

TEST_F(SquarePosTest, ConfigNeedsAConnectionWithALocation) {
  // Must come before the first seed: with no connection at all the answer is 404, while a
  // connection lacking a location gives 400.
  const HttpResult none = s().get("/square/pos-config");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"detail":"Square is not connected."})");
  for (const std::optional<std::string>& location :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    // A null and an empty location ID count alike as no location, even though a location name is
    // present.
    seed("production", location, "Grant Park");
    const HttpResult r = s().get("/square/pos-config");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"detail":"Square does not have an active location selected."})");
  }
}

TEST_F(SquarePosTest, ConfigSupportsThePointOfSaleOnlyInProduction) {
  struct Row {
    const char* environment;
    std::optional<std::string> location_name;
    std::string body;
  };
  // Bodies are compared as text, which also fixes the key order and an explicit null for a missing
  // name. The environment is echoed as stored and matched exactly: "Production" with a capital is
  // not supported.
  const Row rows[] = {
      {"production", "Grant Park",
       R"({"ok":true,"application_id":"sq0idp-pos","location_id":"L1","location_name":"Grant Park",)"
       R"("environment":"production","pos_supported":true})"},
      {"Production", std::nullopt,
       R"({"ok":true,"application_id":"sq0idp-pos","location_id":"L1","location_name":null,)"
       R"("environment":"Production","pos_supported":false})"},
      {"sandbox", "Grant Park",
       R"({"ok":true,"application_id":"sq0idp-pos","location_id":"L1","location_name":"Grant Park",)"
       R"("environment":"sandbox","pos_supported":false})"},
      {"", "Grant Park",
       R"({"ok":true,"application_id":"sq0idp-pos","location_id":"L1","location_name":"Grant Park",)"
       R"("environment":"","pos_supported":false})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.environment);
    seed(row.environment, "L1", row.location_name);
    EXPECT_EQ(s().get("/square/pos-config").body, row.body);
  }
  // The application ID is the configured one.
  restart(with_application_id("sq0idp-other"));
  // The row seeded last is still active after the restart, so the reply is a full one and not the
  // 404.
  EXPECT_EQ(nlohmann::json::parse(s().get("/square/pos-config").body)["application_id"],
            "sq0idp-other");
}

TEST_F(SquarePosTest, CallbackRedirectsWithTheResult) {
  const std::string result = RESULT;
  // levels(2) is "[[]]". The object around it adds one level, so levels(63) makes 64, still
  // accepted, and levels(64) makes 65, refused as a failed payment.
  const auto levels = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Row {
    const char* name;
    text::FormPairs query;
    std::string target;
  };
  // Status ignores case but not blanks, whereas IDs are trimmed and left out when blank. Data that
  // is not a JSON object with an ok status becomes payment_failed unless it names its own error
  // code. The NUL is appended as a std::string because a plain literal would end there. Empty data
  // falls through to the Android parameters: there a server ID means success, a client ID alone
  // does not, and metadata alone counts as no callback.
  const Row rows[] = {
      {"no data", {}, result + "?square_error=missing_callback_data"},
      {"empty data", {{"data", ""}}, result + "?square_error=missing_callback_data"},
      {"ok in capitals, ID with blanks",
       {{"data", R"({"status":"OK","transaction_id":"  T-1 "})"}},
       result + "?transaction_id=T-1"},
      {"both IDs",
       {{"data", R"({"status":"ok","transaction_id":"T-1","client_transaction_id":"C-1"})"}},
       result + "?transaction_id=T-1&client_transaction_id=C-1"},
      {"completed without IDs",
       {{"data", R"({"status":"ok","transaction_id":" ","client_transaction_id":null})"}},
       result},
      {"ok after a blank",
       {{"data", R"({"status":" ok","transaction_id":"T-1"})"}},
       result + "?square_error=payment_failed"},
      {"error with description",
       {{"data",
         R"({"status":"error","error_code":"payment_canceled","error_description":"Canceled by buyer & co"})"}},
       result + "?square_error=payment_canceled&square_error_description=Canceled+by+buyer+%26+co"},
      {"error without code",
       {{"data", R"({"status":"error","error_description":" "})"}},
       result + "?square_error=payment_failed"},
      {"no status",
       {{"data", R"({"transaction_id":"T-1"})"}},
       result + "?square_error=payment_failed"},
      {"plain text", {{"data", "ok"}}, result + "?square_error=payment_failed"},
      {"a JSON list", {{"data", R"([{"status":"ok"}])"}}, result + "?square_error=payment_failed"},
      {"ok before a NUL",
       {{"data", R"({"status":"ok","transaction_id":"T-1"})" + std::string(1, '\0') + "x"}},
       result + "?square_error=payment_failed"},
      {"ok at 64 levels",
       {{"data", R"({"status":"ok","transaction_id":"T-1","x":)" + levels(63) + "}"}},
       result + "?transaction_id=T-1"},
      {"ok at 65 levels",
       {{"data", R"({"status":"ok","transaction_id":"T-1","x":)" + levels(64) + "}"}},
       result + "?square_error=payment_failed"},
      {"data wins over Android parameters",
       {{"data", R"({"status":"ok","transaction_id":"T-1"})"},
        {"com.squareup.pos.ERROR_CODE", "com.squareup.pos.ERROR_UNEXPECTED"}},
       result + "?transaction_id=T-1"},
      // Android sends no data, only parameters of its own.
      {"Android completed",
       {{"com.squareup.pos.CLIENT_TRANSACTION_ID", " C-9 "},
        {"com.squareup.pos.SERVER_TRANSACTION_ID", "S-9"},
        {"com.squareup.pos.REQUEST_METADATA", "ticket 12"}},
       result + "?transaction_id=S-9&client_transaction_id=C-9"},
      {"Android completed, empty data",
       {{"data", ""}, {"com.squareup.pos.SERVER_TRANSACTION_ID", "S-9"}},
       result + "?transaction_id=S-9"},
      {"Android failed",
       {{"com.squareup.pos.ERROR_CODE", "com.squareup.pos.ERROR_TRANSACTION_CANCELED"},
        {"com.squareup.pos.ERROR_DESCRIPTION", "The transaction was canceled."}},
       result + "?square_error=com.squareup.pos.ERROR_TRANSACTION_CANCELED"
                "&square_error_description=The+transaction+was+canceled."},
      {"Android failed without code",
       {{"com.squareup.pos.ERROR_DESCRIPTION", "Something"}},
       result + "?square_error=payment_failed&square_error_description=Something"},
      {"Android client ID alone",
       {{"com.squareup.pos.CLIENT_TRANSACTION_ID", "C-9"}},
       result + "?square_error=payment_failed"},
      {"only unrelated parameters",
       {{"com.squareup.pos.REQUEST_METADATA", "x"}},
       result + "?square_error=missing_callback_data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The whole URL is compared, so parameter order counts too: transaction_id comes first even
    // where the query sends the client ID first.
    EXPECT_EQ(target_for(row.query), row.target);
  }
}

TEST_F(SquarePosTest, CallbackUsesTheFrontEndUrlOfTheMoment) {
  // The blank and the slash in the ID show that it is encoded again for the redirect: "T 1/2"
  // becomes "T+1%2F2".
  const text::FormPairs ok{{"data", R"({"status":"ok","transaction_id":"T 1/2"})"}};
  struct Row {
    // Optional because unset and empty differ: unset falls back to RESULT, empty gives a target
    // without a host.
    std::optional<const char*> frontend_url;  // nullopt: unset
    std::string target;
  };
  // All trailing slashes are dropped and a path such as "/app" is kept, so joining never doubles a
  // slash. "/" shrinks to the empty case.
  const Row rows[] = {
      {std::nullopt, std::string(RESULT) + "?transaction_id=T+1%2F2"},
      {"http://192.168.1.20:5173///",
       "http://192.168.1.20:5173/square-payment-result?transaction_id=T+1%2F2"},
      {"http://kds.local/app/",
       "http://kds.local/app/square-payment-result?transaction_id=T+1%2F2"},
      {"", "/square-payment-result?transaction_id=T+1%2F2"},
      {"/", "/square-payment-result?transaction_id=T+1%2F2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frontend_url.value_or("(unset)"));
    config::Settings configured = settings();
    configured.frontend_url =
        row.frontend_url ? std::optional<std::string>{*row.frontend_url} : std::nullopt;
    restart(configured);
    EXPECT_EQ(target_for(ok), row.target);
  }
}

// The program reads its settings once, after both .env files: a value of the
// first file wins over the second's, and one only in the second is used.
TEST_F(SquarePosTest, TheSettingsAreReadAfterBothEnvFiles) {
  // The .env loader writes the process environment; put it back afterwards.
  const ScopedEnv application_id("SQUARE_APPLICATION_ID", std::nullopt);
  // Unset at first, so a value from the surrounding environment cannot stand in for the one in the
  // file.
  const ScopedEnv frontend_url("FRONTEND_URL", std::nullopt);
  // Both files must be in place before the restart, since that is when they are read.
  write_file(s().root() / "program" / ".env", "SQUARE_APPLICATION_ID=sq0idp-first\n");
  write_file(s().root() / "cwd" / ".env",
             "SQUARE_APPLICATION_ID=sq0idp-second\nFRONTEND_URL=http://kds.local/\n");
  // nullopt drops the settings given in SetUp; any settings object here would bypass the
  // environment and the files.
  restart(std::nullopt);
  // Needed for the config request alone, which would otherwise answer 404.
  seed("production", "L1", "Grant Park");
  EXPECT_EQ(nlohmann::json::parse(s().get("/square/pos-config").body)["application_id"],
            "sq0idp-first");
  // The URL comes from the second file, and its trailing slash is trimmed like that of a
  // configured one.
  EXPECT_EQ(target_for({{"data", R"({"status":"ok","transaction_id":"T-1"})"}}),
            "http://kds.local/square-payment-result?transaction_id=T-1");
}

}  // namespace
}  // namespace mirevo::test
