// The fast state-file reader must give exactly what a whole nlohmann parse
// followed by picking gives, and refuse what it cannot decide.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files/local_file.h"
#include "http/errors.h"
#include "http/fields.h"
#include "json/guard.h"
#include "kds/state_file_reader.h"
#include "kds/state_store.h"
#include "launcher/probes.h"
#include "support/service_fixture.h"

namespace mirevo {
namespace {
using Json = nlohmann::json;

std::optional<Json> fast_read(const std::string& text,
                              const std::unordered_set<std::string_view>& wanted) {
  ParserLease parser = lease_state_parser();
  return fast_wanted_orders(parser, text, wanted);
}

// What the store's slow path gives: parse everything, then pick.
std::optional<Json> reference(const std::string& text,
                              const std::unordered_set<std::string_view>& wanted) {
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  Json picked = Json::object();
  if (!document.is_object()) return picked;
  const auto orders = document.find("orders");
  if (orders == document.end() || !orders->is_object()) return picked;
  for (const auto& [key, value] : orders->items()) {
    if (wanted.contains(key)) picked[key] = value;
  }
  return picked;
}

TEST(StateFileReader, AgreesWithAWholeParse) {
  const std::unordered_set<std::string_view> wanted{"square:A", "square:B", "square:\xc3\xa9"};
  const std::string cases[] = {
      R"({"orders":{"square:A":{"status":"completed","updated_at":"2026-01-02T03:04:05+00:00"}}})",
      R"({"orders":{"square:A":{"status":"active"},"square:Z":{"status":"completed"}}})",
      R"({"orders":{"square:A":{"v":1},"square:A":{"v":2}}})",               // last duplicate wins
      R"({"orders":{"square:A":{"v":1}},"orders":{"square:B":{"v":2}}})",    // last "orders" wins
      R"({"orders":{"square:A":1},"orders":[]})",
      R"({"orders":[]})",
      R"({"other":{"square:A":{}}})",
      R"([{"orders":{"square:A":{}}}])",
      R"("text")",
      R"(42)",
      R"({"orders":{"square:A":{"n":[0,-1,18446744073709551615,9223372036854775808,1.5,-0.0,1e300,true,false,null]}}})",
      R"({"orders":{"square:A":{"items":{"z":{"s":"b"},"a":{"s":"a"}}}}})",
      R"({"orders":{"square:\u00e9":{"name":"caf\u00e9 \ud83c\udf54 \"q\" \\ \/ \n"}}})",
      R"({"orders":{"square:B":{"deep":[[[[[[{"x":[]}]]]]]]}}, "kept": {"a": 1}})",
      "{\"orders\":{\"square:A\":{\"raw\":\"\xc3\xa9\xe2\x82\xac\"}}}",
      R"(  {"orders" : { "square:B" : { } } }  )",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto fast = fast_read(text, wanted);
    const auto slow = reference(text, wanted);
    ASSERT_TRUE(fast.has_value());
    ASSERT_TRUE(slow.has_value());
    EXPECT_EQ(*fast, *slow);
    EXPECT_EQ(fast->dump(), slow->dump());
  }
}

// Keys that a quick look-up could confuse: the same length and the same
// last eight bytes, longer and shorter than those eight, and the empty key.
TEST(StateFileReader, PicksExactlyTheWantedKeysAmongLookAlikes) {
  const std::unordered_set<std::string_view> wanted{"one:same-tail", "two:same-tail", "", "ab", "ba-x"};
  const std::string text = R"({"orders":{)"
                           R"("one:same-tail":{"v":1},"six:same-tail":{"v":2},"two:same-tail":{"v":3},)"
                           R"("ten:same-tail":{"v":4},"":{"v":5},"a":{"v":6},"ab":{"v":7},"ba":{"v":8},)"
                           R"("abc":{"v":9},"ba-x":{"v":10},"ab-x":{"v":11},"same-tail":{"v":12}}})";
  const auto fast = fast_read(text, wanted);
  ASSERT_TRUE(fast.has_value());
  const auto slow = reference(text, wanted);
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(*fast, *slow);
  EXPECT_EQ(fast->size(), 5u) << fast->dump();
}

TEST(StateFileReader, RefusesWhatIsNotJson) {
  const std::unordered_set<std::string_view> wanted{"square:A"};
  const std::string cases[] = {
      "",
      "   ",
      R"({"orders":{"square:A":{}},})",
      R"({"orders":{"square:A":{"s":"\ud800"}}})",  // a lone surrogate
      "{\"orders\":{\"square:A\":{\"s\":\"\xff\"}}}",
      R"({"orders":{"square:A":{}}} trailing)",
      R"({"orders":{"square:A":{"n":01}}})",
      R"({"orders":{"square:A":{"n":NaN}}})",
      "{\"orders\":{\"square:A\":{\"s\":\"a\tb\"}}}",  // a raw control character
      std::string(2000, '[') + std::string(2000, ']'),  // deeper than the fast parser goes
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    const auto fast = fast_read(text, wanted);
    const auto slow = reference(text, wanted);
    // Refusing is always allowed (the slow path decides); accepting is
    // allowed only where a whole parse accepts and agrees.
    if (fast) {
      ASSERT_TRUE(slow.has_value());
      EXPECT_EQ(*fast, *slow);
    }
  }
  EXPECT_FALSE(fast_read(R"({"orders":{},})", wanted).has_value());
}

}  // namespace
}  // namespace mirevo

namespace mirevo {
namespace {

// The JSON reader stops at a raw NUL; a file, a body or a probe reply that
// holds one is not JSON, whatever precedes it.
TEST(RawNul, IsNeverReadAsJson) {
  const std::string nul(1, '\0');
  const std::string entry = R"("square:A":{"status":"completed"})";
  const std::string files[] = {
      R"({"orders":{)" + entry + "}}" + nul + "\xff",
      R"({"orders":{)" + entry + "}}" + nul,
      R"({"orders":{)" + entry + "," + nul + "}}",
      R"({"orders":{"square:A":{"status":"completed","note":"a)" + nul + R"(b"}}})",
  };
  const test::TempDir dir{"mirevo-nul"};
  const std::filesystem::path file = dir.path() / "state.json";
  for (const std::string& with_nul : files) {
    SCOPED_TRACE(with_nul.substr(0, 60));
    test::write_file(file, with_nul);
    EXPECT_FALSE(files::read_local_json(file).has_value());
    EXPECT_EQ(KdsStateStore{file}.get_order_state("square:A").status, "active");
  }

  struct Body { std::string order_id; };
  const auto BODY = http::Body<Body>("Body").text("order_id", &Body::order_id);
  EXPECT_THROW((void)BODY.read(std::string{R"({"order_id":"x"})"} + std::string(1, '\0') + "junk"),
               http::ValidationError);

  EXPECT_FALSE(launcher::is_mirevo_health_body(
      std::string{R"({"ok":true,"product":"Mirevo"})"} + std::string(1, '\0') + "x"));
}

// Nested deeper than 64 levels, a file is malformed like any unreadable one:
// both readers see the empty document, and a change starts afresh instead of
// recursing through the old one.
TEST(DeepStateFile, PastTheDepthLimitReadsAsEmpty) {
  const test::TempDir dir{"mirevo-deep"};
  const std::filesystem::path file = dir.path() / "state.json";
  for (const int depth : {MAX_JSON_DEPTH, MAX_JSON_DEPTH + 1, 100000}) {
    SCOPED_TRACE(depth);
    // The document, "orders" and the entry are three levels; the rest is "x".
    const int inner = depth - 3;
    const std::string text = R"({"orders":{"square:A":{"status":"completed","x":)" +
                             std::string(inner, '[') + std::string(inner, ']') + "}}}";
    test::write_file(file, text);
    const bool readable = depth <= MAX_JSON_DEPTH;
    const char* const status = readable ? "completed" : "active";
    EXPECT_EQ(files::read_local_json(file).has_value(), readable);
    KdsStateStore store{file};
    EXPECT_EQ(store.get_order_state("square:A").status, status);
    EXPECT_EQ(store.get_order_states({"square:A"}).at(0).status, status);
    (void)store.set_item_status("square:B", "1", "completed");
    EXPECT_EQ(files::read_local_json(file).value()["orders"].contains("square:A"), readable);
  }
}

}  // namespace
}  // namespace mirevo
