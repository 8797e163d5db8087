// The assembled service over real sockets: health, the route table's order,
// the front-end hosting and its edge cases.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/raw_socket.h"
#include "support/service_fixture.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;

// Starts the assembled service afresh in each test and judges it by the status, headers and bodies
// it sends back. The constants are the replies that recur: the front-end page, the detail for an
// unknown path, and the answer when no page has been built. expect_replies() plays a table of
// requests against one running service, while other tests change files under it to see what is
// read per request and what is settled at start. An unknown path under a reserved prefix answers
// 200 with the Not Found detail; a missing asset answers a real 404.
constexpr const char* PAGE = "<!doctype html><title>Mirevo test page</title>";
constexpr const char* NOT_FOUND = R"({"detail":"Not Found"})";
constexpr const char* NO_BUILD = R"({"ok":false,"detail":"Commercial frontend build not found."})";

// One request, sent without extra headers or a body, and its expected reply. The body is compared
// whole, not searched.
struct Case {
  const char* method;
  const char* target;
  long status;
  const char* body;
};

void expect_replies(const RunningService& s, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    // Names the request in a failure message; the checks below do not stop the loop, so one run
    // reports every row that differs.
    SCOPED_TRACE(std::string{c.method} + " " + c.target);
    const HttpResult r = s.call({.method = c.method, .target = c.target});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Shell, HealthNamesTheProduct) {
  RunningService s;
  const HttpResult r = s.get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"product":"Mirevo","version":"1.1.0"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST(Shell, CatchAllAndReservedPrefixes) {
  RunningService s;
  // The trailing slash matters: /kds is a page of the front end, while /kds/ belongs to the API
  // and is not found. Some prefixes also match without a slash, so /healthz and /kds-settingsx are
  // reserved too. A query string plays no part in the choice, and a malformed escape such as %zz
  // still gets the page. A known path with the wrong method gives 405, as does any POST that only
  // the page route would match.
  expect_replies(s, {
      {"GET", "/", 200, PAGE},
      {"GET", "/kds", 200, PAGE},
      {"GET", "/kds/", 200, NOT_FOUND},
      {"GET", "/kds/complete", 200, NOT_FOUND},
      {"GET", "/kds/unknown/deeper", 200, NOT_FOUND},
      {"GET", "/kds%2Funknown", 200, NOT_FOUND},  // decoded before the prefix test
      {"GET", "/%6Bds/", 200, NOT_FOUND},
      {"GET", "/healthz", 200, NOT_FOUND},
      {"GET", "/Health", 200, PAGE},  // the prefix test is case-sensitive
      {"GET", "/kds-settings/extra", 200, NOT_FOUND},
      {"GET", "/kds-settingsx", 200, NOT_FOUND},
      {"GET", "/square/", 200, NOT_FOUND},
      {"GET", "/square", 200, PAGE},
      {"GET", "/square-payment-result?transaction_id=T1", 200, PAGE},
      {"GET", "/connections", 200, PAGE},
      {"GET", "/reports?from=2027-01-01&to=2027-01-03", 200, PAGE},
      {"GET", "/docs/extra", 200, NOT_FOUND},
      {"GET", "/openapi.json.bak", 200, NOT_FOUND},
      {"GET", "/favicon.svg", 200, PAGE},
      {"GET", "/icons.svg", 200, PAGE},
      {"GET", "/a+b%20c", 200, PAGE},
      {"GET", "/bad%zz", 200, PAGE},
      {"POST", "/connections", 405, R"({"detail":"Method Not Allowed"})"},
      {"POST", "/", 405, R"({"detail":"Method Not Allowed"})"},
      {"PUT", "/health", 405, R"({"detail":"Method Not Allowed"})"},
      {"DELETE", "/kds/orders", 405, R"({"detail":"Method Not Allowed"})"},
  });
}

TEST(Shell, PageIsHtmlAndReadAfreshAtEachRequest) {
  RunningService s;
  HttpResult r = s.get("/connections");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  // The service keeps running while the file is replaced and then removed; a page held in memory
  // from the first request would fail both checks that follow.
  write_file(s.frontend_dir() / "index-commercial.html", "<p>new build</p>");
  EXPECT_EQ(s.get("/kds").body, "<p>new build</p>");
  fs::remove(s.frontend_dir() / "index-commercial.html");
  EXPECT_EQ(s.get("/kds").body, NO_BUILD);
}

TEST(Shell, WithoutABuildTheApiStillWorks) {
  RunningService s{{.with_index = false}};
  for (const char* target : {"/", "/connections", "/kds"}) {
    SCOPED_TRACE(target);
    const HttpResult r = s.get(target);
    // The missing build is told in the body by "ok":false; the status stays 200.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, NO_BUILD);
  }
  EXPECT_EQ(s.get("/health").status, 200);
  // The reserved prefix is tested before the page is looked for, so the reply is Not Found and not
  // the missing build.
  EXPECT_EQ(s.get("/kds/").body, NOT_FOUND);
}

TEST(Shell, AssetsAreServedFromTheirFolderOnly) {
  RunningService s;
  // A file outside the assets folder with the name the escaping targets below ask for. They try to
  // climb out with plain dots, encoded dots, encoded slashes and encoded backslashes, and each
  // must end in the same 404 as a file that does not exist.
  write_file(s.root() / "program" / "secret.txt", "secret");
  // A vendored library keeps its own folder.
  write_file(s.frontend_dir() / "assets" / "vendor" / "lib-1.0" / "lib.min.css", "a{}");
  expect_replies(s, {
      {"GET", "/assets/app.js", 200, "export const ok = 1;\n"},
      {"GET", "/assets/vendor/lib-1.0/lib.min.css", 200, "a{}"},
      {"GET", "/assets/missing.js", 404, NOT_FOUND},
      {"GET", "/assets/", 404, NOT_FOUND},
      {"GET", "/assets/../../secret.txt", 404, NOT_FOUND},
      {"GET", "/assets/%2e%2e/%2e%2e/secret.txt", 404, NOT_FOUND},
      {"GET", "/assets/..%2F..%2Fsecret.txt", 404, NOT_FOUND},
      {"GET", "/assets/..%5C..%5Csecret.txt", 404, NOT_FOUND},
      {"POST", "/assets/app.js", 405, R"({"detail":"Method Not Allowed"})"},
      {"GET", "/assets", 200, PAGE},
  });
  const HttpResult js = s.get("/assets/app.js");
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");

  const HttpResult head = s.call({.method = "HEAD", .target = "/assets/app.js"});
  EXPECT_EQ(head.status, 200);
  // The length GET would send: "export const ok = 1;" is 20 bytes and the newline makes 21.
  EXPECT_EQ(head.header("content-length"), "21");
  EXPECT_TRUE(head.body.empty());
}

TEST(Shell, HeadNeverCarriesABody) {
  RunningService s;
  // Read from a bare socket, because an HTTP client does not look for a body after HEAD and could
  // hide one.
  const std::string raw = raw_exchange(
      s.port(), "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  // 48 is the length of the health JSON, so the header still describes the GET reply. The text has
  // to end with the blank line that closes the headers, which proves that no body follows.
  EXPECT_NE(raw.find("Content-Length: 48"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
}

TEST(Shell, AssetsFolderIsLookedAtOnlyAtStart) {
  RunningService s{{.with_assets = false}};
  // Written after the start, when the service has already found no assets folder. The path then
  // falls through to the catch-all, which answers with the page although the file now exists.
  write_file(s.frontend_dir() / "assets" / "app.js", "late");
  const HttpResult r = s.get("/assets/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, PAGE);
}

TEST(Shell, ApiDescriptionAndDocsComeFirst) {
  RunningService s;
  const HttpResult api = s.get("/openapi.json");
  ASSERT_EQ(api.status, 200);
  const auto doc = nlohmann::json::parse(api.body);
  EXPECT_EQ(doc["info"]["title"], "Mirevo API");
  EXPECT_EQ(doc["info"]["version"], "1.1.0");
  std::vector<std::string> tags;
  for (const auto& t : doc["tags"]) tags.push_back(t["name"]);
  // Compared as a list, so the order of the tags counts as well as their names.
  EXPECT_EQ(tags, (std::vector<std::string>{"Kitchen Display", "KDS Settings", "Square", "Pairing"}));
  EXPECT_TRUE(doc["paths"].contains("/health"));

  const HttpResult docs = s.get("/docs");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(docs.body.find("/openapi.json"), std::string::npos);
}

TEST(Shell, CrossOriginOverTheWire) {
  RunningService s;
  // Asks as a browser does before a cross-origin call: may this origin use this method and send
  // the X-Station header?
  const auto preflight = [&s](const std::string& origin, const std::string& method) {
    return s.call({.method = "OPTIONS",
                   .target = "/kds/complete",
                   .headers = {"Origin: " + origin, "Access-Control-Request-Method: " + method,
                               "Access-Control-Request-Headers: X-Station"}});
  };
  // Another device's page may read; only the service's own page may change.
  const std::string own = "http://localhost:" + std::to_string(s.port());
  for (const auto& [origin, method] : {std::pair{std::string{"http://192.168.1.20:8003"}, "GET"},
                                       std::pair{own, "PATCH"}}) {
    SCOPED_TRACE(origin + " " + method);
    const HttpResult pre = preflight(origin, method);
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.header("access-control-allow-origin"), origin);
    // The reply grants just the one method that was asked for, not a list of all that are allowed.
    EXPECT_EQ(pre.header("access-control-allow-methods"), method);
    EXPECT_EQ(pre.header("access-control-allow-headers"), "X-Station");
    EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
  }
  // The origin that was allowed to GET above is refused once it asks for PATCH: the answer depends
  // on the method as well as on the origin.
  EXPECT_EQ(preflight("http://192.168.1.20:8003", "PATCH").status, 400);

  const HttpResult refused = s.call({.method = "OPTIONS",
                                     .target = "/kds/complete",
                                     .headers = {"Origin: http://192.168.1.20",
                                                 "Access-Control-Request-Method: POST"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(refused.has_header("access-control-allow-origin"));

  // An ordinary request, not a preflight. Vary tells caches that the reply differs by origin, so
  // one stored for this page is not handed to another.
  const HttpResult page = s.call({.target = "/health", .headers = {"Origin: http://localhost:80"}});
  EXPECT_EQ(page.header("access-control-allow-origin"), "http://localhost:80");
  EXPECT_EQ(page.header("vary"), "Origin");
  const HttpResult foreign = s.call({.target = "/health", .headers = {"Origin: https://localhost:8003"}});
  // A foreign origin still gets its reply; without the allow-origin header the browser keeps it
  // from the page that asked.
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.has_header("access-control-allow-origin"));
}

// Said with 413 and a short detail, not just cut: whether the body was sent
// or only declared (then the reply comes before any of it is read).
TEST(Shell, OversizedBodiesAreRefusedAndServiceGoesOn) {
  RunningService s;
  // One byte over 1 MiB: 1,048,577 bytes, all of them really sent.
  const HttpResult big = s.call({.method = "POST",
                                 .target = "/kds/complete",
                                 .headers = {"Content-Type: application/json"},
                                 .body = std::string(1024 * 1024 + 1, 'x')});
  EXPECT_EQ(big.status, 413) << "an oversized body must not be processed";
  EXPECT_EQ(big.body, R"({"detail":"Request body is too large"})");
  // Declares 24 MiB but sends a single byte. A service that waited for the rest before answering
  // would never get to its 413.
  const RawReply claimed = raw_send(
      s.port(), "POST /kds/complete HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 25165824\r\n\r\n{");
  EXPECT_EQ(claimed.status(), 413) << claimed.bytes;
  // The declared body was never read, so bytes arriving later on this connection could be taken
  // for a new request if it stayed open.
  EXPECT_TRUE(claimed.closed) << "the connection closes after the reply";
  EXPECT_EQ(s.get("/health").status, 200);
}

TEST(Shell, AssemblyCreatesDataFolderAndDatabase) {
  RunningService s;
  // No request has been made yet: starting the service is enough to create both.
  EXPECT_TRUE(fs::is_directory(s.data_dir()));
  EXPECT_TRUE(fs::is_regular_file(s.data_dir() / "kds.db"));
}

TEST(Shell, UnusableDatabaseUrlStopsTheAssembly) {
  // One is a well-formed URL for another kind of database, the other no URL at all; both must
  // throw while the service is being constructed.
  for (const char* url : {"mysql://u:p@127.0.0.1/db", "not a url"}) {
    SCOPED_TRACE(url);
    EXPECT_ANY_THROW(RunningService({.database_url = url}));
  }
}

}  // namespace
}  // namespace mirevo::test
