// The guarded JSON reader of outside input: nesting depth, raw NULs, malformed text.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/guard.h"

namespace mirevo::test {
namespace {

// Builds bracket-heavy and malformed texts with two small helpers and feeds them through tables of
// named rows. The depth check is tested first by itself, with the limit passed in; then the two
// parse functions must give the same verdict on the same text, a refusal showing as a discarded
// value. The last test dumps accepted values to compare the order of their members.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// `n` arrays, one inside the other.
std::string nested(int n) { return repeat("[", n) + repeat("]", n); }

// Depth is the highest number of brackets open at once: 32 repeats of {"a":[ open 64, and the
// inner {"b":1} makes 65. In the stray closers row a counter that fell to -4 would reach only -1
// after three openers and pass the limit of 2, so closers must not push it below zero.
TEST(JsonGuard, CountsOnlyBracketsOutsideStrings) {
  struct Row {
    const char* name;
    std::string text;
    int max_depth;
    bool within;
  };
  const Row rows[] = {
      {"a scalar", "5", 0, true},
      {"empty", "", 0, true},
      {"one level over none", "[]", 0, false},
      {"at the limit", nested(64), 64, true},
      {"one over the limit", nested(65), 64, false},
      {"objects and arrays alike", repeat(R"({"a":[)", 32) + repeat("]}", 32), 64, true},
      {"objects and arrays, one over", repeat(R"({"a":[)", 32) + R"({"b":1})" + repeat("]}", 32),
       64, false},
      {"siblings do not add up", repeat("[[]],", 40) + "[]", 2, true},
      {"brackets in a string", R"({"a":"[[[{{{"})", 1, true},
      {"brackets in a key", R"({"[[[[":1})", 1, true},
      {"an escaped quote keeps the string open", R"({"a":"\"[[[["})", 1, true},
      {"an escaped backslash ends before the quote", R"(["\\",[[]]])", 2, false},
      {"stray closers buy no depth", "]]]]" + nested(3), 2, false},
      {"an unclosed string hides the rest", R"("[[[[)", 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json_nesting_within(row.text, row.max_depth), row.within);
  }
}

TEST(JsonGuard, RefusesNulsTooDeepAndMalformed) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The s suffix keeps the bytes after a raw NUL. Without it the string would end at the NUL,
  // leaving a plain {"a":1} that parses.
  const Row rows[] = {
      {"an object", R"({"a":[1,{"b":null}]})", true},
      {"a scalar", "17", true},
      {"64 levels", nested(64), true},
      {"65 levels", nested(65), false},
      {"65 levels of objects", repeat(R"({"a":)", 65) + "1" + repeat("}", 65), false},
      {"deep brackets inside a string", R"({"a":")" + repeat("[", 1000) + R"("})", true},
      {"100,000 levels", nested(100000), false},
      {"100,000 levels unclosed", repeat("[", 100000), false},
      {"a NUL after the document", "{\"a\":1}\0{"s, false},
      {"a NUL after the document and blanks", "{\"a\":1} \0"s, false},
      {"a raw NUL inside a string", "{\"a\":\"x\0y\"}"s, false},
      {"an escaped NUL inside a string", R"({"a":"x\u0000y"})", true},
      {"not JSON", "<html>", false},
      {"empty", "", false},
      {"two documents", "{} {}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(!parse_guarded_json(row.text).is_discarded(), row.accepted);
    EXPECT_EQ(!parse_guarded_ordered_json(row.text).is_discarded(), row.accepted);
  }
}

TEST(JsonGuard, KeepsTheValueAndItsMemberOrder) {
  // The plain form sorts members by key, so b, a comes back as a, b; the ordered form keeps them
  // as read.
  EXPECT_EQ(parse_guarded_json(R"({"b":1,"a":"\u0000"})").dump(), R"({"a":"\u0000","b":1})");
  EXPECT_EQ(parse_guarded_ordered_json(R"({"b":1,"a":[]})").dump(), R"({"b":1,"a":[]})");
}

}  // namespace
}  // namespace mirevo::test
