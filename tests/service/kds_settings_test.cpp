// The display settings through the running service: defaults, the update
// rule (no merge), colours, validation, what loads from a hand-edited file,
// and the file's exact bytes.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/service_fixture.h"
#include "platform/platform.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;

// Replies are compared with this text byte for byte, so member order and the absence of spaces
// matter.
constexpr const char* DEFAULTS =
    R"({"ok":true,"brand":"KDS","title":"KITCHEN DISPLAY","primary_color":"#FF2EA6",)"
    R"("accent_color":"#111118"})";

// Turns each newline of an expected text into the platform's line end, so file contents can be
// written here as ordinary raw strings. Where the line end is CR LF, "{\n}" becomes "{\r\n}".
std::string platform_text(std::string text) {
  const std::string_view line_end = platform::line_end();
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string{line_end} : std::string{c};
  return out;
}

// Builds the expected reply with ordered_json, which keeps members in the order given. The plain
// json type would sort them and put accent_color first, and the byte comparison would fail. The
// colours are passed as the service should return them, already upper-cased.
std::string reply(const char* brand, const char* title, const char* primary, const char* accent) {
  return nlohmann::ordered_json{{"ok", true},          {"brand", brand},
                                {"title", title},      {"primary_color", primary},
                                {"accent_color", accent}}
      .dump();
}

// The send_body flag is set on every call, including the one whose body is an empty string.
HttpResult put(const RunningService& s, const std::string& body) {
  return s.call({.method = "PUT",
                 .target = "/kds-settings",
                 .headers = {"Content-Type: application/json"},
                 .body = body,
                 .send_body = true});
}

// Each test gets a new fixture object and with it its own service, so settings stored by one test
// are not seen by the next.
class KdsSettingsTest : public ::testing::Test {
 protected:
  RunningService s;
  // Initialised from s, so it has to stay declared after it.
  fs::path file = s.data_dir() / "kds_settings.json";
};

TEST_F(KdsSettingsTest, WithoutAFileTheDefaultsAndNoFile) {
  const HttpResult r = s.get("/kds-settings");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, DEFAULTS);
  // Reading must not create the file; only an update does.
  EXPECT_FALSE(fs::exists(file));
  // The trailing slash makes it another path, which gets the not-found reply and no redirect to
  // the settings.
  EXPECT_EQ(s.get("/kds-settings/").body, R"({"detail":"Not Found"})");
}

TEST_F(KdsSettingsTest, UpdatesReplaceAllFourSettings) {
  struct Case {
    const char* body;
    std::string answer;
  };
  // The cases run in order against one service. That matters for the lone title: it follows the
  // update that stored "Joe" and black, so a merge would still show them. A colour counts only if,
  // once trimmed, it is "#" and six hex digits; "#abc", a missing "#", eight digits or a "G" give
  // the default and still answer 200.
  const Case cases[] = {
      {R"({})", DEFAULTS},
      {R"({"brand":"Joe","title":"Grill","primary_color":"#000000","accent_color":"#FFFFFF"})",
       reply("Joe", "Grill", "#000000", "#FFFFFF")},
      // No merge with what is stored: the rest goes back to the defaults.
      {R"({"title":"Grill"})", reply("KDS", "Grill", "#FF2EA6", "#111118")},
      {R"({"brand":"   ","title":"\t"})", DEFAULTS},
      {R"({"brand":"  Joe's  ","title":" Line 2 ","extra":[1]})",
       reply("Joe's", "Line 2", "#FF2EA6", "#111118")},
      {R"({"primary_color":"  #ff2ea6 ","accent_color":"#a1b2c3"})",
       reply("KDS", "KITCHEN DISPLAY", "#FF2EA6", "#A1B2C3")},
      {R"({"primary_color":"#abc","accent_color":"A1B2C3"})", DEFAULTS},
      {R"({"primary_color":"#A1B2C3FF","accent_color":"#12345G"})", DEFAULTS},
      {R"({"primary_color":"","accent_color":"# A1B2C"})", DEFAULTS},
      // Upper-cased by the Unicode rules: the ligature U+FB00 is "FF".
      {R"({"accent_color":"#\ufb0000aa"})", reply("KDS", "KITCHEN DISPLAY", "#FF2EA6", "#FF00AA")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResult r = put(s, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    // A second read shows that the answer was really stored and not merely echoed.
    EXPECT_EQ(s.get("/kds-settings").body, c.answer);
  }
}

TEST_F(KdsSettingsTest, FileBytesInTableOrderWithAsciiEscapes) {
  const HttpResult r =
      put(s, "{\"brand\":\"Caf\xC3\xA9 \xF0\x9F\x8D\x94\",\"title\":\"a\\\"b\\\\c/d\\u007f\"}");
  EXPECT_EQ(r.body, "{\"ok\":true,\"brand\":\"Caf\xC3\xA9 \xF0\x9F\x8D\x94\","
                    "\"title\":\"a\\\"b\\\\c/d\x7f\",\"primary_color\":\"#FF2EA6\","
                    "\"accent_color\":\"#111118\"}");
  // The whole file is compared: two-space indent, the platform's line ends and no newline after
  // the closing brace.
  EXPECT_EQ(read_file(file), platform_text(R"({
  "brand": "Caf\u00e9 \ud83c\udf54",
  "title": "a\"b\\c/d\u007f",
  "primary_color": "#FF2EA6",
  "accent_color": "#111118"
})"));
  // Reading the file back must decode the escapes to the very text that the update answered with.
  EXPECT_EQ(s.get("/kds-settings").body, r.body);
}

TEST_F(KdsSettingsTest, InvalidBodiesAnswer422AndWriteNothing) {
  // Stores a brand other than the default first, so that a refused update which reset or rewrote
  // the file would change its bytes.
  ASSERT_EQ(put(s, R"({"brand":"Kept"})").status, 200);
  const std::string before = read_file(file);
  // Members of a wrong type, bodies that are no object, an empty body, cut-off JSON and a leading
  // byte-order mark. An unusable colour string is not among them, since it falls back to the
  // default instead.
  const char* bodies[] = {
      R"({"brand":null})",   R"({"brand":5})", R"({"title":["x"]})", R"({"accent_color":true})",
      R"({"primary_color":{}})", R"([])",    R"("brand")",         "",
      R"({"brand":)",        "\xEF\xBB\xBF{}",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const HttpResult r = put(s, body);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(nlohmann::json::parse(r.body)["detail"].is_array()) << r.body;
    EXPECT_EQ(read_file(file), before);
  }
  // Both bad members are reported in one reply, brand before title, so checking does not stop at
  // the first error.
  const auto detail = nlohmann::json::parse(put(s, R"({"brand":null,"title":1})").body)["detail"];
  // Has to be fatal: indexing a const array past its end is undefined in this JSON library.
  ASSERT_EQ(detail.size(), 2U);
  EXPECT_EQ(detail[0]["loc"], nlohmann::json::parse(R"(["body","brand"])"));
  EXPECT_EQ(detail[1]["loc"], nlohmann::json::parse(R"(["body","title"])"));
}

// Loading is more lenient than updating: a null or a number is refused with 422 in a request but
// takes the default here. Text that is not valid JSON loses the whole file, while a bad member
// loses only itself. A blank brand differs too: "   " is not empty, so it loads and is trimmed to
// "", whereas an update turns it into "KDS".
TEST_F(KdsSettingsTest, WhatLoadsFromTheFile) {
  struct Case {
    const char* name;
    std::string content;
    std::string answer;
  };
  const Case cases[] = {
      {"array", "[1]", DEFAULTS},
      {"invalid json", R"({"brand": "A")", DEFAULTS},
      {"not utf-8", "{\"brand\": \"\xff\"}", DEFAULTS},
      {"byte-order mark", "\xEF\xBB\xBF{\"brand\": \"A\"}", DEFAULTS},
      {"empty", "", DEFAULTS},
      {"each member falls back alone", R"({"brand": "Mine", "primary_color": 5})",
       reply("Mine", "KITCHEN DISPLAY", "#FF2EA6", "#111118")},
      {"blank brand loads empty", R"({"brand": "   ", "title": "  T  "})",
       reply("", "T", "#FF2EA6", "#111118")},
      {"empty, null or other types take the default",
       R"({"brand": "", "title": null, "accent_color": ["#000000"]})", DEFAULTS},
      {"colours trimmed and upper-cased", R"({"primary_color": " #abcdef ", "accent_color": "#0a0B0c"})",
       reply("KDS", "KITCHEN DISPLAY", "#ABCDEF", "#0A0B0C")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written while the service runs, so the next read has to pick up the new content without a
    // restart.
    write_file(file, c.content);
    EXPECT_EQ(s.get("/kds-settings").body, c.answer);
    EXPECT_EQ(read_file(file), c.content);  // loading never writes
  }
}

TEST_F(KdsSettingsTest, AFileThatCannotBeWrittenFailsTheUpdate) {
  // Puts a directory where the file belongs. The entry inside keeps it from being removed as an
  // empty folder to make room.
  fs::create_directories(file / "blocked");
  const HttpResult r = put(s, R"({"brand":"X"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  // The refused brand must not survive in memory, and a directory in place of the file reads as
  // the defaults.
  EXPECT_EQ(s.get("/kds-settings").body, DEFAULTS);
}

TEST_F(KdsSettingsTest, DescribedUnderItsTag) {
  const auto doc = nlohmann::json::parse(s.get("/openapi.json").body);
  const auto& path = doc["paths"]["/kds-settings"];
  EXPECT_EQ(path["get"]["tags"], nlohmann::json::array({"KDS Settings"}));
  EXPECT_EQ(path["get"]["operationId"], "get_kds_settings");
  EXPECT_EQ(path["put"]["operationId"], "update_kds_settings");
  const auto& schema = path["put"]["requestBody"]["content"]["application/json"]["schema"];
  EXPECT_EQ(schema["title"], "KdsSettingsUpdate");
  // No member is required, which agrees with the update accepting {}.
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_EQ(schema["properties"]["brand"]["default"], "KDS");
  EXPECT_EQ(schema["properties"]["accent_color"]["type"], "string");
}

}  // namespace
}  // namespace mirevo::test
