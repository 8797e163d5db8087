// Form encoding, the cross-origin rule and asset path confinement.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "http/cors.h"
#include "http/static_files.h"
#include "text/form.h"

namespace mirevo::http {
namespace {
namespace fs = std::filesystem;
using namespace mirevo::text;

// Checks request text and file rules, mostly by table: form encoding and decoding, the origin rule
// and the replies built on it, asset validators, path resolution and content types. Most tests
// loop over a local Case array, with SCOPED_TRACE naming the failing row, so a new rule is usually
// one more row. The AssetPaths tests share a temporary folder tree that SetUp builds before each
// test and TearDown removes. The other tests build their input in place and need no files.
TEST(FormEncoding, EncodesPairsInOrder) {
  struct Case {
    FormPairs pairs;
    std::string expected;
  };
  // Pairs keep the caller's order, so z stays before a. A space becomes + while a literal +
  // becomes %2B, which keeps the two apart after decoding. Separators inside a value are escaped
  // too: a&b=c+d gives a%26b%3Dc%2Bd, still one value.
  const Case cases[] = {
      {{}, ""},
      {{{"a", "b"}}, "a=b"},
      {{{"scope", "ORDERS_READ MERCHANT_PROFILE_READ"}}, "scope=ORDERS_READ+MERCHANT_PROFILE_READ"},
      {{{"redirect_uri", "http://127.0.0.1:8003/square/oauth/callback"}},
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A8003%2Fsquare%2Foauth%2Fcallback"},
      {{{"keep", "AZaz09_.-~"}, {"amp", "a&b=c+d"}}, "keep=AZaz09_.-~&amp=a%26b%3Dc%2Bd"},
      {{{"utf8", "caf\xc3\xa9"}}, "utf8=caf%C3%A9"},
      {{{"z", "1"}, {"a", "2"}}, "z=1&a=2"},
      {{{"crlf", "x\r\nSet-Cookie: y"}}, "crlf=x%0D%0ASet-Cookie%3A+y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(form_encode(c.pairs), c.expected);
  }
}

TEST(FormEncoding, SegmentEncodingKeepsOneSegment) {
  // In a path segment a space is %20, since + means a space only in form text. The slash and the
  // question mark are escaped because either would end the segment.
  EXPECT_EQ(percent_encode_segment("L1/2?x y"), "L1%2F2%3Fx%20y");
  EXPECT_EQ(percent_encode_segment("LOC_abc-1.2~"), "LOC_abc-1.2~");
  // Dots are unreserved and pass through the plain segment encoder, as the line above shows. The
  // opaque variant escapes them, or an id of two dots would read as a step to the parent path.
  EXPECT_EQ(percent_encode_opaque_segment(".."), "%2E%2E");
}

TEST(FormDecoding, ParsesQueriesLeniently) {
  struct Case {
    std::string query;
    FormPairs expected;
  };
  // Nothing here is rejected. An empty piece between two & is skipped, a name without = gets an
  // empty value, only the first = splits, and repeated names stay as separate pairs in order. A
  // malformed escape such as %zz stays as written, while %FF becomes its raw byte although that is
  // not valid UTF-8.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=x+y&c=%C3%A9%20z", {{"a", "1"}, {"b", "x y"}, {"c", "\xc3\xa9 z"}}},
      {"a=1&&e", {{"a", "1"}, {"e", ""}}},
      {"data={\"a\":1}", {{"data", "{\"a\":1}"}}},
      {"bad=%zz%4&x=%FF", {{"bad", "%zz%4"}, {"x", "\xff"}}},
      {"q=first&q=second", {{"q", "first"}, {"q", "second"}}},
      {"k=a=b", {{"k", "a=b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_query(c.query), c.expected);
  }
}

TEST(FormDecoding, PathDecodingKeepsPlus) {
  EXPECT_EQ(percent_decode_path("caf%C3%A9/a+b%20c"), "caf\xc3\xa9/a+b c");
  EXPECT_EQ(percent_decode_path("100%"), "100%");
  // Decoding only turns escapes into characters; it resolves neither dots nor doubled slashes. A
  // check on the path must therefore look at the decoded text.
  EXPECT_EQ(percent_decode_path("%2e%2E/%2F"), "..//");
  // Only escapes of unreserved characters are undone, so %6F becomes o. %2F stays, because
  // decoding it would add a segment, and the remaining escapes keep their letter case.
  EXPECT_EQ(normalize_unreserved_escapes("/kds/%6Frders%2F%c3%a9"), "/kds/orders%2F%c3%a9");
}

TEST(Cors, OriginRuleMatchesTheWholeValue) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://192.168.1.20:8003", true},
      {"http://172.31.0.9:80", true},
      {"http://localhost:80", true},
      {"http://127.0.0.1:5173", true},
      {"http://10.0.0.5:80", true},
      {"http://172.16.0.1:1", true},
      {"http://999.168.1.1:80", false},
      {"http://192.168.999.999:80", true},  // numbers are not range-checked
      {"http://192.168.1.20", false},        // no port
      {"https://localhost:8003", false},
      {"http://172.32.0.1:80", false},
      {"http://172.15.0.1:80", false},
      {"http://10.0.0.5:80/", false},
      {"http://localhost:80 ", false},
      {"http://LOCALHOST:80", false},
      {"http://localhost.evil.com:80", false},
      {"http://evil.com/http://localhost:80", false},
      {"http://localhost:\xd9\xa3", false},  // a non-ASCII digit
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(cors_origin_allowed(c.origin), c.allowed);
  }
}

// The method being asked about travels in Access-Control-Request-Method, since the request's own
// method is OPTIONS.
Request preflight(const std::string& origin, const std::string& method = "PATCH") {
  Request r;
  r.method = "OPTIONS";
  r.path = "/kds/complete";
  r.headers = {{"Origin", origin},
               {"Access-Control-Request-Method", method},
               {"Access-Control-Request-Headers", "X-Kitchen-Station, content-type"}};
  return r;
}

TEST(Cors, PreflightFromAllowedOriginRepeatsWhatWasAsked) {
  // A change only for a page the guard found to be the service's own; a
  // read for any origin the rule allows.
  for (const auto& [method, may_change_state] : {std::pair{"PATCH", true}, std::pair{"GET", false}}) {
    SCOPED_TRACE(method);
    const Response r = preflight_reply(preflight("http://192.168.1.20:8003", method), may_change_state);
    EXPECT_EQ(r.status, 200);
    // ASSERT ends the test here if the header is absent, because the next line dereferences the
    // pointer.
    ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "http://192.168.1.20:8003");
    EXPECT_EQ(*r.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(*r.header("Access-Control-Allow-Methods"), method);
    EXPECT_EQ(*r.header("Access-Control-Allow-Headers"), "X-Kitchen-Station, content-type");
    // The reply differs by origin, so a cache must not hand one origin's permission to another.
    EXPECT_EQ(*r.header("Vary"), "Origin");
  }
}

TEST(Cors, PreflightFromOtherOriginOrForAForeignChangeIsRefused) {
  struct Case {
    const char* origin;
    const char* method;
    bool may_change_state;
  };
  // The first row has a refused origin with the flag set, so the flag cannot override the origin
  // rule. The other three have allowed origins and fail only because they ask for a change without
  // the flag; put in lower case counts as a change too.
  const Case cases[] = {
      {"https://evil.example:443", "GET", true},
      {"http://192.168.1.20:8000", "POST", false},
      {"http://localhost:1", "DELETE", false},
      {"http://10.1.2.3:80", "put", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string{c.origin} + " " + c.method);
    const Response r = preflight_reply(preflight(c.origin, c.method), c.may_change_state);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), nullptr);
  }
}

TEST(Cors, OrdinaryRepliesCarryPermissionOnlyForAllowedOrigins) {
  Request from_lan;
  // The lower-case name checks that the header is found whatever its case.
  from_lan.headers = {{"origin", "http://10.1.2.3:8003"}};
  Response allowed;
  apply_cors(from_lan, allowed);
  EXPECT_EQ(*allowed.header("Access-Control-Allow-Origin"), "http://10.1.2.3:8003");
  EXPECT_EQ(*allowed.header("Vary"), "Origin");

  Request from_elsewhere;
  from_elsewhere.headers = {{"Origin", "http://example.com:80"}};
  Response refused;
  apply_cors(from_elsewhere, refused);
  EXPECT_TRUE(refused.headers.empty());

  Response untouched;
  apply_cors(Request{}, untouched);
  EXPECT_TRUE(untouched.headers.empty());
}

// Holds an assets folder with a secret file beside it and two symbolic links, one leading to the
// secret and one staying inside. Tests use root_, the canonical folder; base_ exists for building
// and removing the tree.
class AssetPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    base_ = fs::temp_directory_path() / ("mirevo-assets-" + std::to_string(::getpid()));
    // Clears anything left under the same name, since create_symlink fails when the link already
    // exists.
    fs::remove_all(base_);
    fs::create_directories(base_ / "assets" / "sub");
    write(base_ / "assets" / "app.js", "js");
    write(base_ / "assets" / "sub" / "a b+c.css", "css");
    write(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", base_ / "assets" / "link-out.txt");
    fs::create_symlink(base_ / "assets" / "app.js", base_ / "assets" / "link-in.js");
    // The temporary directory may itself be reached through a link, so the root is made canonical
    // before resolved paths are compared with it.
    root_ = fs::canonical(base_ / "assets");
  }
  void TearDown() override { fs::remove_all(base_); }
  // The temporary stream closes at the end of the statement, so the file has its full size when
  // the next line runs.
  static void write(const fs::path& p, const std::string& text) { std::ofstream{p} << text; }

  fs::path base_;
  fs::path root_;
};

// Validators of a file: its write time as an HTTP date, and a tag that
// changes with the file; which request headers say the copy is current.
TEST_F(AssetPaths, ValidatorsAndWhenTheCopyIsCurrent) {
  const fs::path file = root_ / "app.js";
  // Sunday 6 November 1994, 08:49:37 UTC, the HTTP date of the standard's example.
  const auto at = std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + std::chrono::hours{8} +
                  std::chrono::minutes{49} + std::chrono::seconds{37};
  fs::last_write_time(file, std::chrono::file_clock::from_sys(at));
  const Validators v = file_validators(file);
  EXPECT_EQ(v.last_modified, "Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_FALSE(v.etag.empty());
  write(file, "js, changed");
  // Writing moved the file's time, so it is set back. Only the size now differs, 2 bytes before
  // and 11 after, and the tag has to change on that alone.
  fs::last_write_time(file, std::chrono::file_clock::from_sys(at));
  EXPECT_NE(file_validators(file).etag, v.etag) << "the size is part of the tag";
  EXPECT_TRUE(file_validators(root_ / "missing.js").etag.empty());

  // Read again after the rewrite: now describes the current file, while v keeps the old tag and
  // serves below as a stale one.
  const Validators now = file_validators(file);
  struct Case {
    const char* name;
    std::string value;
    bool current;
  };
  // A tag matches inside a list and with the weak prefix W/. A date is current when it equals the
  // write time or is later; one second earlier is not. A date in another format, or an impossible
  // one such as 31 February or hour 25, counts as not current.
  const Case cases[] = {
      {"If-None-Match", now.etag, true},
      {"If-None-Match", "\"x\" , W/" + now.etag, true},
      {"If-None-Match", "*", true},
      {"If-None-Match", v.etag, false},
      {"If-None-Match", "", false},
      {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"If-Modified-Since", "Mon, 07 Nov 1994 00:00:00 GMT", true},
      {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT", false},
      {"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT", false},
      {"If-Modified-Since", "Sun, 31 Feb 1994 08:49:37 GMT", false},
      {"If-Modified-Since", "Sun, 06 Nov 1994 25:49:37 GMT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string{c.name} + ": " + c.value);
    Request request;
    request.headers = {{c.name, c.value}};
    EXPECT_EQ(not_modified(request, now), c.current);
  }
  Request both;
  both.headers = {{"If-None-Match", "\"x\""}, {"If-Modified-Since", now.last_modified}};
  EXPECT_FALSE(not_modified(both, now)) << "tags decide when both are sent";
}

TEST_F(AssetPaths, ServesOnlyFilesInsideTheFolder) {
  struct Case {
    const char* relative;
    const char* expected;  // file name inside the folder, or nullptr
  };
  // Escapes are decoded before the check, so %2e%2e and ..%2F fail like their plain forms. A
  // decoded leading slash matters because joining an absolute path replaces the root. Links are
  // judged by their target: link-in.js resolves to app.js, link-out.txt to nothing. A folder is
  // not a file and gives nothing.
  const Case cases[] = {
      {"app.js", "app.js"},
      {"sub/a%20b+c.css", "sub/a b+c.css"},
      {"./app.js", "app.js"},
      {"link-in.js", "app.js"},
      {"", nullptr},
      {"sub", nullptr},
      {"sub/", nullptr},
      {"missing.js", nullptr},
      {"../secret.txt", nullptr},
      {"sub/../../secret.txt", nullptr},
      {"%2e%2e/secret.txt", nullptr},
      {"..%2Fsecret.txt", nullptr},
      {"%2E%2E%2fsecret.txt", nullptr},
      {"..%5Csecret.txt", nullptr},
      {"sub\\..\\..\\secret.txt", nullptr},
      {"link-out.txt", nullptr},
      {"%2Fetc%2Fpasswd", nullptr},
      {"app.js%00.png", nullptr},
      {"C:secret.txt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const auto maybe_file = resolve_asset(root_, c.relative);
    if (c.expected == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when a value
      // exists to dereference.
      EXPECT_FALSE(maybe_file.has_value()) << maybe_file->string();
    } else {
      ASSERT_TRUE(maybe_file.has_value());
      EXPECT_EQ(*maybe_file, fs::canonical(root_ / c.expected));
    }
  }
}

TEST(ContentTypes, ComeFromTheExtension) {
  EXPECT_EQ(content_type_for("a/index-commercial.html"), "text/html; charset=utf-8");
  // The extension is compared without regard to case; a name without one, as in the last check,
  // falls back to plain bytes.
  EXPECT_EQ(content_type_for("app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("icons.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("blob"), "application/octet-stream");
}

}  // namespace
}  // namespace mirevo::http
