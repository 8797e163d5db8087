// Typed body and query readers: the 422 detail list and the schemas.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/errors.h"
#include "http/fields.h"
#include "text/utf8.h"

namespace mirevo::http {
namespace {
using text::form_encode_component;
using nlohmann::ordered_json;

struct OrderAction { std::string order_id; };
// `order_id` is inherited, so `&ItemAction::order_id` has the type of a pointer to a member of
// `OrderAction`. The builder has to accept members of a base as well as those of the type itself.
struct ItemAction : OrderAction { std::string item_id; std::string status; };
// The order of these calls is the order of entries in the error list and of properties in the
// schema, so moving a line changes output that the tests below compare as text.
const auto ITEM_BODY =
    Body<ItemAction>("KdsItemStatusAction")
        .text("order_id", &ItemAction::order_id, {.min_length = 1, .max_length = 200})
        .text("item_id", &ItemAction::item_id, {.min_length = 1, .max_length = 200})
        .one_of("status", &ItemAction::status, {"active", "completed"});

struct SettingsUpdate { std::string brand; std::optional<std::string> title; };
// `brand` falls back to a fixed text and can be a plain string. `title` has no default, so it is
// an optional, which keeps "absent" apart from "sent empty".
const auto SETTINGS_BODY = Body<SettingsUpdate>("KdsSettingsUpdate")
                               .optional_text("brand", &SettingsUpdate::brand, "KDS")
                               .optional_text("title", &SettingsUpdate::title);

// The numbers start at -1, which is neither default, so a default that was not applied shows up in
// the result.
struct Numbers { std::int64_t count = -1; std::int64_t any = -1; bool flag = false; };
// `any` has no bounds of its own, which leaves the range of a 64-bit integer as its only limit.
const auto NUMBERS_BODY = Body<Numbers>("Numbers")
                              .integer("count", &Numbers::count, 7, {.ge = 1, .le = 100})
                              .integer("any", &Numbers::any, 0, {})
                              .boolean("flag", &Numbers::flag, false);

struct OrdersQuery {
  std::int64_t first = 0, max_age_hours = 0;
  // Both flags start at the opposite of the defaults given to the reader below, so a default that
  // was skipped can't pass for one that was applied.
  bool include_completed = false, pos_only = true;
};
// Bounds are inclusive at both ends: `first` takes 1 and 100 and refuses 0 and 101.
const auto ORDERS_QUERY =
    Query<OrdersQuery>()
        .integer("first", &OrdersQuery::first, 50, {.ge = 1, .le = 100})
        .integer("max_age_hours", &OrdersQuery::max_age_hours, 12, {.ge = 1, .le = 168})
        .boolean("include_completed", &OrdersQuery::include_completed, true)
        .boolean("pos_only", &OrdersQuery::pos_only, false);

struct LocationQuery { std::string location_id; std::optional<std::string> data; };
const auto LOCATION_QUERY = Query<LocationQuery>()
                                .text("location_id", &LocationQuery::location_id, {.min_length = 1})
                                .optional_text("data", &LocationQuery::data);

// The detail list of a refused read, or null when the read succeeded.
template <class Reader>
ordered_json detail_of(const Reader& reader, std::string_view input) {
  // Only a validation error is turned into a detail list. Any other exception leaves the function
  // and fails the test that called it.
  try {
    (void)reader.read(input);
  } catch (const ValidationError& e) {
    // nlohmann's `dump` throws on invalid UTF-8 by default. Checking it here covers every refused
    // input in the file, including those whose bad bytes are echoed back.
    EXPECT_NO_THROW((void)e.detail().dump()) << "the reply must dump with strict UTF-8";
    return e.detail();
  }
  // Becomes JSON null, which callers can tell from an empty list with `is_null()`.
  return nullptr;
}

// Counts pieces, not bytes: a two-byte piece repeated 200 times gives 400 bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(FieldsBody, ReadsValidBodyAndIgnoresUnknownMembers) {
  // The members arrive in the reverse of the declared order, so they must be found by name and not
  // by position.
  const auto action = ITEM_BODY.read(
      R"({"extra":[1,{"x":null}],"status":"completed","item_id":"i 1 ","order_id":"square:A"})");
  EXPECT_EQ(action.order_id, "square:A");
  EXPECT_EQ(action.item_id, "i 1 ");  // taken as sent, not trimmed
  EXPECT_EQ(action.status, "completed");
  // Reading from a request takes the JSON from its body and gives the same result as reading the
  // text directly.
  Request request;
  request.body = R"({"order_id":"o","item_id":"i","status":"active"})";
  EXPECT_EQ(ITEM_BODY.read(request).status, "active");
}

TEST(FieldsBody, RefusesWithOneEntry) {
  using namespace std::string_literals;
  struct Case { std::string body, expected; };  // the detail list's one entry
  // An empty body counts as missing, while a single space is JSON that does not parse. The `s`
  // suffix keeps the bytes after an embedded NUL; without it `{"brand":"a"}` plus NUL and `x`
  // would shrink to its valid first part and the row would test nothing.
  const Case cases[] = {
      {"", R"({"type":"missing","loc":["body"],"msg":"Field required"})"},
      {"\xEF\xBB\xBF{}",
       R"({"type":"json_invalid","loc":["body"],"msg":"JSON decode error","ctx":{"error":"Unexpected UTF-8 BOM"}})"},
      {"{", R"({"type":"json_invalid","loc":["body"],"msg":"JSON decode error"})"},
      {" ", R"({"type":"json_invalid","loc":["body"],"msg":"JSON decode error"})"},
      {R"({"brand":"a",})", R"({"type":"json_invalid","loc":["body"],"msg":"JSON decode error"})"},
      {"{\"brand\":\"\xFF\"}", R"({"type":"json_invalid","loc":["body"],"msg":"JSON decode error"})"},
      {R"({"brand":"\ud800"})", R"({"type":"json_invalid","loc":["body"],"msg":"JSON decode error"})"},
      // The reader would stop at a raw NUL and take what precedes it.
      {"{\"brand\":\"a\"}\0x"s,
       R"({"type":"json_invalid","loc":["body"],"msg":"JSON decode error"})"},
      {"{\"brand\":\"a\0\"}"s,
       R"({"type":"json_invalid","loc":["body"],"msg":"JSON decode error"})"},
      {"[1]",
       R"({"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]})"},
      {"null",
       R"({"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":null})"},
      {R"("x")",
       R"({"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"x"})"},
      {R"({"brand":null})",
       R"({"type":"string_type","loc":["body","brand"],"msg":"Input should be a valid string","input":null})"},
      {R"({"brand":5})",
       R"({"type":"string_type","loc":["body","brand"],"msg":"Input should be a valid string","input":5})"},
      {R"({"title":["t"]})",
       R"({"type":"string_type","loc":["body","title"],"msg":"Input should be a valid string","input":["t"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Comparing the dumped text of an ordered JSON value fixes the order of the keys as well as
    // their values.
    EXPECT_EQ(detail_of(SETTINGS_BODY, c.body).dump(), "[" + c.expected + "]");
  }
}

TEST(FieldsBody, CountsLengthsInCodePoints) {
  struct Case { std::string order_id; bool accepted; };
  const Case cases[] = {
      {"a", true},
      {repeat("a", 200), true},
      {repeat("a", 201), false},
      {repeat("\xC3\xA9", 200), true},  // 400 bytes
      {repeat("\xC3\xA9", 201), false},
      {repeat("\xF0\x9F\x8D\x94", 200), true},  // 800 bytes
      {repeat("\\u00e9", 200), true},           // escaped in the JSON text
  };
  for (const auto& c : cases) {
    // Twelve bytes keep the trace short and never split a piece, as the pieces are 1, 2, 4 or 6
    // bytes long.
    SCOPED_TRACE(c.order_id.substr(0, 12) + " x" + std::to_string(c.order_id.size()));
    const auto detail = detail_of(
        ITEM_BODY, R"({"order_id":")" + c.order_id + R"(","item_id":"i","status":"active"})");
    EXPECT_EQ(detail.is_null(), c.accepted) << detail.dump();
  }
  const std::string too_long = repeat("\xC3\xA9", 201);
  // The echoed input is the whole value that was sent, not a version cut to the limit.
  EXPECT_EQ(detail_of(ITEM_BODY, R"({"order_id":"o","status":"active","item_id":")" + too_long + "\"}")
                .dump(),
            R"([{"type":"string_too_long","loc":["body","item_id"],"msg":"String should have at most 200 characters","input":")" +
                too_long + R"(","ctx":{"max_length":200}}])");
}

TEST(FieldsBody, CollectsEveryFailureInDeclaredOrder) {
  // Three different failures in one body: `status` is wrong only in its capital letter, `order_id`
  // is empty and `item_id` is absent. Although `status` is sent first, its entry comes last.
  const auto detail = detail_of(ITEM_BODY, R"({"status":"Completed","order_id":""})");
  EXPECT_EQ(
      detail.dump(),
      R"([{"type":"string_too_short","loc":["body","order_id"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}},)"
      R"({"type":"missing","loc":["body","item_id"],"msg":"Field required"},)"
      R"({"type":"literal_error","loc":["body","status"],"msg":"Input should be 'active' or 'completed'","input":"Completed","ctx":{"expected":"'active' or 'completed'"}}])");
  EXPECT_EQ(detail_of(ITEM_BODY, "{}").size(), 3u);
}

TEST(FieldsBody, WordsLiteralsLikePydantic) {
  struct One { std::string v; };
  struct Case { std::vector<std::string> allowed; std::string msg; };
  const Case cases[] = {
      {{"a"}, "Input should be 'a'"},
      {{"a", "b"}, "Input should be 'a' or 'b'"},
      {{"a", "b", "c"}, "Input should be 'a', 'b' or 'c'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    // A reader is built for each list, since the wording depends on how many values are allowed:
    // commas between them, and "or" before the last.
    const auto body = Body<One>("One").one_of("v", &One::v, c.allowed);
    // Null and a number give the same literal error as a wrong string, not a type error, so a
    // client sees the allowed values in each case.
    for (const char* input : {R"({"v":"A"})", R"({"v":null})", R"({"v":1})"}) {
      const auto detail = detail_of(body, input);
      ASSERT_EQ(detail.size(), 1u) << input;
      EXPECT_EQ(detail[0]["type"], "literal_error");
      EXPECT_EQ(detail[0]["msg"], c.msg);
    }
    // "a" is in each of the lists, so one input serves as the accepted case for them all.
    EXPECT_EQ(body.read(R"({"v":"a"})").v, "a");
  }
}

TEST(FieldsBody, ReadsOptionalMembers) {
  const auto empty = SETTINGS_BODY.read("{}");
  EXPECT_EQ(empty.brand, "KDS");
  EXPECT_EQ(empty.title, std::nullopt);
  // Defaults stand in for absent members only. Blanks and an empty string are values the client
  // sent and are kept.
  const auto full = SETTINGS_BODY.read(R"({"brand":"  ","title":""})");
  EXPECT_EQ(full.brand, "  ");
  // An optional without a value does not equal "", so this also proves that the title is present.
  EXPECT_EQ(full.title, "");
  const auto defaults = NUMBERS_BODY.read("{}");
  EXPECT_EQ(defaults.count, 7);
  EXPECT_EQ(defaults.any, 0);
  EXPECT_FALSE(defaults.flag);
}

TEST(FieldsBody, ReadsBooleansStrictly) {
  EXPECT_TRUE(NUMBERS_BODY.read(R"({"flag":true})").flag);
  EXPECT_FALSE(NUMBERS_BODY.read(R"({"flag":false})").flag);
  // In a body only JSON true and false count. The number 1 and the text "true" are refused here,
  // though the query reader further down accepts both forms.
  for (const char* body :
       {R"({"flag":1})", R"({"flag":0})", R"({"flag":"true"})", R"({"flag":null})"}) {
    SCOPED_TRACE(body);
    const auto detail = detail_of(NUMBERS_BODY, body);
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0]["type"], "bool_type");
    EXPECT_EQ(detail[0]["msg"], "Input should be a valid boolean");
  }
}

TEST(FieldsBody, ReadsWholeNumbers) {
  // "count" is 1..100, "any" unbounded; `type` is the failure when not `ok`.
  struct Case { std::string member, value; std::optional<std::int64_t> ok; std::string type; };
  // What matters is the value, not how it is written: `5.0` and `1e2` are whole and read as 5 and
  // 100, while `1.5` is refused. A number too big for 64 bits is reported against the bound it
  // breaks if the field has one. So 18446744073709551616 is "less_than_equal" for `count`, and
  // only the unbounded `any` gives "int_parsing_size".
  const Case cases[] = {
      {"count", "1", 1, ""}, {"count", "100", 100, ""},
      {"count", "5.0", 5, ""}, {"count", "1e2", 100, ""},
      {"count", "0", {}, "greater_than_equal"}, {"count", "101", {}, "less_than_equal"},
      {"count", "1.5", {}, "int_from_float"}, {"count", "\"5\"", {}, "int_type"},
      {"count", "true", {}, "int_type"}, {"count", "null", {}, "int_type"},
      {"count", "18446744073709551616", {}, "less_than_equal"},  // parsed as a double
      {"count", "-9223372036854775809", {}, "greater_than_equal"},
      {"any", "-9223372036854775808", INT64_MIN, ""},
      {"any", "9223372036854775807", INT64_MAX, ""},
      {"any", "9223372036854775808", {}, "int_parsing_size"},  // unsigned in nlohmann
      {"any", "1e300", {}, "int_parsing_size"},
  };
  for (const auto& c : cases) {
    // The value goes in without added quotes, so a row that means a string has to bring its own,
    // as `"5"` does.
    const std::string body = "{\"" + c.member + "\":" + c.value + "}";
    SCOPED_TRACE(body);
    if (c.ok) {
      const auto got = NUMBERS_BODY.read(body);
      EXPECT_EQ(c.member == "count" ? got.count : got.any, *c.ok);
    } else {
      const auto detail = detail_of(NUMBERS_BODY, body);
      ASSERT_EQ(detail.size(), 1u);
      EXPECT_EQ(detail[0]["type"], c.type);
      // Parsing the row's text the same way lets numbers, strings, booleans and null all be
      // compared with the echoed input.
      EXPECT_EQ(detail[0]["input"], ordered_json::parse(c.value));
    }
  }
  EXPECT_EQ(
      detail_of(NUMBERS_BODY, R"({"count":0})")[0].dump(),
      R"({"type":"greater_than_equal","loc":["body","count"],"msg":"Input should be greater than or equal to 1","input":0,"ctx":{"ge":1}})");
  EXPECT_EQ(detail_of(NUMBERS_BODY, R"({"count":101})")[0]["msg"],
            "Input should be less than or equal to 100");
}

// A value nested this deep would overflow the stack wherever it is copied,
// compared or dumped, so the body is refused whole, as JSON that does not read.
TEST(FieldsBody, RefusesBodiesNestedTooDeep) {
  // Kept as plain text and never parsed in the test itself, so only the reader has to cope with
  // 200,000 levels.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const auto levels = [](int n) { return repeat("[", n) + repeat("]", n); };
  struct Case { const char* name; std::string body; const char* type; const char* loc; };
  // The enclosing object counts as a level. 63 lists inside it make 64, which is read and then
  // refused only because `brand` is not a string; 64 lists make 65, and the whole body is refused.
  // Depth in an unknown member counts as well, although its value would be ignored.
  const Case cases[] = {
      {"a deep list", deep, "json_invalid", R"(["body"])"},
      {"a deep field", R"({"brand":)" + deep + "}", "json_invalid", R"(["body"])"},
      {"a deep unknown member", R"({"deep":)" + deep + R"(,"brand":"B"})", "json_invalid",
       R"(["body"])"},
      {"65 levels with the object", R"({"brand":)" + levels(64) + "}", "json_invalid",
       R"(["body"])"},
      {"64 levels with the object", R"({"brand":)" + levels(63) + "}", "string_type",
       R"(["body","brand"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto detail = detail_of(SETTINGS_BODY, c.body);
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0]["type"], c.type);
    EXPECT_EQ(detail[0]["loc"].dump(), c.loc);
  }
  // Within the limit the input is still echoed, every level of it.
  EXPECT_EQ(detail_of(SETTINGS_BODY, R"({"brand":)" + levels(63) + "}")[0]["input"].dump(),
            levels(63));
  // At the limit an unknown member is still skipped, and the known one beside it is read.
  EXPECT_EQ(SETTINGS_BODY.read(R"({"deep":)" + levels(63) + R"(,"brand":"B"})").brand, "B");
}

TEST(FieldsBody, DescribesItselfAsSchema) {
  // Compared as text, so the order of properties and of the `required` list is fixed to the
  // declared order.
  EXPECT_EQ(ITEM_BODY.schema().dump(),
            R"({"title":"KdsItemStatusAction","type":"object","properties":{)"
            R"("order_id":{"type":"string","minLength":1,"maxLength":200},)"
            R"("item_id":{"type":"string","minLength":1,"maxLength":200},)"
            R"("status":{"type":"string","enum":["active","completed"]}},)"
            R"("required":["order_id","item_id","status"]})");
  // With no required member the `required` key is left out altogether. `title` shows no default,
  // as its absence is itself a result.
  EXPECT_EQ(SETTINGS_BODY.schema().dump(),
            R"({"title":"KdsSettingsUpdate","type":"object","properties":{)"
            R"("brand":{"type":"string","default":"KDS"},"title":{"type":"string"}}})");
  EXPECT_EQ(NUMBERS_BODY.schema()["properties"]["count"].dump(),
            R"({"type":"integer","minimum":1,"maximum":100,"default":7})");
}

TEST(FieldsQuery, ReadsOrdersQueryWithinBounds) {
  // `first` nullopt: refused with `type`.
  struct Case { std::string query; std::optional<std::int64_t> first; std::string type = ""; };
  // Decoding comes before parsing: `%2B5` becomes "+5" and reads as 5, while a bare `+5` becomes "
  // 5" and is refused for its blank. Only the last occurrence is checked, so `first=abc&first=7`
  // gives 7 and `first=7&first=0` is refused. Numbers beyond 64 bits are reported by the bound
  // they pass: the long positive one as too large, the negative one as too small.
  const Case cases[] = {
      {"", 50}, {"first=100", 100}, {"first=1", 1}, {"first=%2B5", 5}, {"first=007", 7},
      {"first=5&first=7", 7}, {"first=abc&first=7", 7},  // the last occurrence counts
      {"first=0", {}, "greater_than_equal"}, {"first=-1", {}, "greater_than_equal"},
      {"first=101", {}, "less_than_equal"}, {"first=7&first=0", {}, "greater_than_equal"},
      {"first=99999999999999999999", {}, "less_than_equal"},
      {"first=-99999999999999999999", {}, "greater_than_equal"},
      {"first=+5", {}, "int_parsing"},  // '+' is a space
      {"first=", {}, "int_parsing"}, {"first", {}, "int_parsing"}, {"first=abc", {}, "int_parsing"},
      {"first=1.0", {}, "int_parsing"}, {"first=%205", {}, "int_parsing"},
      {"first=1_0", {}, "int_parsing"}, {"first=0x10", {}, "int_parsing"},
      {"first=%2B", {}, "int_parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    if (c.first) {
      EXPECT_EQ(ORDERS_QUERY.read(c.query).first, *c.first);
    } else {
      const auto detail = detail_of(ORDERS_QUERY, c.query);
      // One entry only, which also shows that the parameters left out fell back to their defaults
      // without an error.
      ASSERT_EQ(detail.size(), 1u);
      EXPECT_EQ(detail[0]["type"], c.type);
      EXPECT_EQ(detail[0]["loc"], ordered_json::array({"query", "first"}));
    }
  }
  const auto defaults = ORDERS_QUERY.read("");
  EXPECT_EQ(defaults.max_age_hours, 12);
  EXPECT_TRUE(defaults.include_completed);
  EXPECT_FALSE(defaults.pos_only);
  EXPECT_EQ(ORDERS_QUERY.read("max_age_hours=168").max_age_hours, 168);
  // The echoed input is the string "0", as query values are text; a body would echo the number 0.
  EXPECT_EQ(
      detail_of(ORDERS_QUERY, "max_age_hours=0").dump(),
      R"([{"type":"greater_than_equal","loc":["query","max_age_hours"],"msg":"Input should be greater than or equal to 1","input":"0","ctx":{"ge":1}}])");
  EXPECT_EQ(
      detail_of(ORDERS_QUERY, "max_age_hours=169").dump(),
      R"([{"type":"less_than_equal","loc":["query","max_age_hours"],"msg":"Input should be less than or equal to 168","input":"169","ctx":{"le":168}}])");
  EXPECT_EQ(
      detail_of(ORDERS_QUERY, "first=x").dump(),
      R"([{"type":"int_parsing","loc":["query","first"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"}])");
}

TEST(FieldsQuery, ReadsBooleanForms) {
  struct Case { std::string value; std::optional<bool> expected; };  // nullopt: refused
  // Letter case is ignored, but the word must match whole: "true " with its blank and "10" are
  // refused, though "true" and "1" are accepted.
  const Case cases[] = {
      {"true", true}, {"TRUE", true}, {"True", true}, {"1", true},      {"yes", true},
      {"On", true},   {"t", true},    {"Y", true},    {"false", false}, {"FALSE", false},
      {"0", false},   {"no", false},  {"off", false}, {"F", false},     {"n", false},
      {"", {}},       {"2", {}},      {"maybe", {}},  {"true ", {}},    {"10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    // Encoding the value first makes the trailing blank of "true " arrive as part of the value.
    const std::string query = "pos_only=" + form_encode_component(c.value);
    if (c.expected) {
      EXPECT_EQ(ORDERS_QUERY.read(query).pos_only, *c.expected);
    } else {
      EXPECT_EQ(
          detail_of(ORDERS_QUERY, query).dump(),
          R"([{"type":"bool_parsing","loc":["query","pos_only"],"msg":"Input should be a valid boolean, unable to interpret input","input":)" +
              ordered_json(c.value).dump() + "}]");
    }
  }
}

TEST(FieldsQuery, CollectsEveryFailureInDeclaredOrder) {
  // The query names the parameters in reverse, yet the entries follow the declared order.
  // `pos_only=1` is valid and adds none, and the unknown `other` is ignored in spite of its
  // invalid byte.
  const auto detail = detail_of(
      ORDERS_QUERY, "pos_only=1&include_completed=maybe&max_age_hours=x&first=0&other=%FF");
  ASSERT_EQ(detail.size(), 3u);
  EXPECT_EQ(detail[0]["loc"][1], "first");
  EXPECT_EQ(detail[1]["loc"][1], "max_age_hours");
  EXPECT_EQ(detail[2]["loc"][1], "include_completed");
}

TEST(FieldsQuery, ReadsTexts) {
  // An absent parameter is "missing"; one sent with an empty value is present and fails on its
  // length instead.
  EXPECT_EQ(detail_of(LOCATION_QUERY, "").dump(),
            R"([{"type":"missing","loc":["query","location_id"],"msg":"Field required"}])");
  EXPECT_EQ(
      detail_of(LOCATION_QUERY, "location_id=").dump(),
      R"([{"type":"string_too_short","loc":["query","location_id"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}}])");
  EXPECT_EQ(detail_of(LOCATION_QUERY, "location_id").size(), 1u);
  const auto read = LOCATION_QUERY.read("location_id=L1&data=");
  EXPECT_EQ(read.location_id, "L1");
  // Sent empty, so the optional holds "". The next line shows that it stays without a value when
  // the name is absent.
  EXPECT_EQ(read.data, "");
  EXPECT_EQ(LOCATION_QUERY.read("location_id=L1").data, std::nullopt);
  EXPECT_EQ(LOCATION_QUERY.read("location_id=a&location_id=b").location_id, "b");
}

TEST(FieldsQuery, MakesDecodedValuesValidUtf8) {
  struct Case { std::string query; std::string location_id; };
  // Percent escapes are decoded first and the resulting bytes repaired after that. `a%E2%82`
  // leaves the start of a three-byte character, which turns into a single U+FFFD, the replacement
  // character. `%00` is kept as a real NUL.
  const Case cases[] = {
      {"location_id=caf%C3%A9+1", "caf\xC3\xA9 1"},
      {"location_id=%FF", "\xEF\xBF\xBD"},
      {"location_id=a%E2%82", "a\xEF\xBF\xBD"},
      {"location_id=%zz%4", "%zz%4"},  // invalid escapes stay as they are
      {"location_id=%00", std::string(1, '\0')},
      {"location_id=\xC3\xA9", "\xC3\xA9"},  // raw bytes in the query
      {"location_id=\xC3", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(LOCATION_QUERY.read(c.query).location_id, c.location_id);
  }
  const auto detail = detail_of(ORDERS_QUERY, "first=%FF%FE");
  ASSERT_EQ(detail.size(), 1u);
  // Each bad byte became its own replacement character before the integer check, so the error
  // echoes the repaired text and can be dumped as strict UTF-8.
  EXPECT_EQ(detail[0]["input"], "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Repair, ReplacesEachMaximalBadSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case { std::string input; std::string expected; };
  // Bytes that could still begin a valid character are replaced together: E2 82 gives one mark.
  // Where the second byte can't follow the first, as in E0 80 80, the lead is replaced alone and
  // each stray continuation after it gets its own, three in all. A broken character does not
  // swallow the next one: after F0 9F 8D, the pair C3 A9 survives.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8D\x94", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8D\x94"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xFF", R}, {"\x80z", R + "z"},
      {"\xC0\xAF", R + R},                  // overlong
      {"\xE0\x80\x80", R + R + R},          // overlong
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82", R}, {"\xE2\x82z", R + "z"}, {"\xF0\x9F\x8D", R},
      {"\xF0\x9F\x8D\xC3\xA9", R + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // Traces the expected text rather than the input, because the input may be invalid UTF-8 and
    // dumping it would throw.
    SCOPED_TRACE(ordered_json(c.expected).dump());
    EXPECT_EQ(replace_invalid_utf8(c.input), c.expected);
  }
}

TEST(FieldsQuery, DescribesParameters) {
  const auto params = ORDERS_QUERY.params();
  // Stops on a wrong count, since the lines below index into the list.
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0].name, "first");
  EXPECT_EQ(params[0].in, "query");
  // A parameter with a default is not required, and the default appears in its schema instead.
  EXPECT_FALSE(params[0].required);
  EXPECT_EQ(params[0].schema.dump(), R"({"type":"integer","minimum":1,"maximum":100,"default":50})");
  EXPECT_EQ(params[3].schema.dump(), R"({"type":"boolean","default":false})");
  const auto location = LOCATION_QUERY.params();
  EXPECT_TRUE(location[0].required);
  EXPECT_EQ(location[0].schema.dump(), R"({"type":"string","minLength":1})");
  // Optional even without a default: leaving it out gives nullopt, not an error.
  EXPECT_FALSE(location[1].required);
}

}  // namespace
}  // namespace mirevo::http
