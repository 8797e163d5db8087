// The state file's text changed entry by entry against the whole rewrite, its
// reference: the same bytes for every kind of place a changed entry can take,
// with either line ending (the Windows one tested here through the writer's
// line-ending parameter).
#include "kds/state_file_text.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/local_file.h"

namespace mirevo {
namespace {

using Json = nlohmann::json;

Json entry(const char* status) { return Json{{"status", status}, {"updated_at", "T"}}; }

// Around `orders`, members whose values have lines of the same indents as
// entries, so that the entries are told from them only by where they sit.
const Json BASE = Json::parse(R"({
  "aaa": {"square:x": {"status": "completed"}, "list": [1, {"k": "v"}]},
  "orders": {
    "square:b": {"item_statuses": {"i": {"status": "completed", "updated_at": "T"}},
                 "status": "active", "updated_at": "T"},
    "square:d": 7,
    "square:f": {},
    "square:h": {"note": [1, 2.5, null, "x\"y"], "status": "completed"}
  },
  "zzz": {"orders": {"square:a": {}}, "n": -0.0}
})");

struct Case {
  const char* name;
  Json start;
  std::map<std::string, Json> changed;
};

std::vector<Case> cases() {
  const Json empty_orders = {{"orders", Json::object()}, {"x", 1}};
  return {
      {"the first entry", BASE, {{"square:b", entry("completed")}}},
      {"the last entry", BASE, {{"square:h", entry("active")}}},
      {"an entry that was not an object", BASE, {{"square:d", entry("active")}}},
      {"an empty entry", BASE, {{"square:f", entry("active")}}},
      {"new, before all", BASE, {{"square:a", entry("active")}}},
      {"new, after all", BASE, {{"square:z", entry("active")}}},
      {"new, between two", BASE, {{"square:c", entry("active")}}},
      {"new, sorting by code point (capitals first)", BASE, {{"SQUARE:b", entry("active")}}},
      {"a key that needs escapes", BASE, {{"square:\"q\"\\/\n\t\x01", entry("active")}}},
      {"non-ASCII keys, one above U+FFFF", BASE,
       {{"square:caf\xC3\xA9", entry("active")}, {"square:\xF0\x9F\x8D\x94", entry("active")}}},
      {"many at once, new and replaced, side by side", BASE,
       {{"square:a", entry("active")},
        {"square:b", Json{{"item_statuses", Json::object()}, {"status", "active"}}},
        {"square:c", entry("completed")},
        {"square:e", entry("completed")},
        {"square:h", entry("completed")},
        {"square:i", entry("active")}}},
      {"into empty orders", empty_orders, {{"square:a", entry("active")}}},
      {"into empty orders, two", empty_orders,
       {{"square:a", entry("active")}, {"square:b", entry("active")}}},
      {"orders alone", Json{{"orders", {{"square:m", entry("active")}}}},
       {{"square:a", entry("active")}, {"square:z", entry("active")}}},
  };
}

TEST(StateFileText, ChangedEntriesGiveTheBytesOfTheWholeRewrite) {
  for (const std::string line_end : {"\n", "\r\n"}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string{c.name} + (line_end == "\n" ? ", LF" : ", CR LF"));
      StateFileText text{c.start, line_end};
      ASSERT_TRUE(text.indexed());
      ASSERT_EQ(text.text(), files::local_file_text(c.start, line_end));
      Json after = c.start;
      for (const auto& [key, value] : c.changed) after["orders"][key] = value;
      text.put(c.changed);
      EXPECT_EQ(text.text(), files::local_file_text(after, line_end));
      EXPECT_EQ(text.entry_count(), after["orders"].size());
      // The places are right too: every entry reads back, and the next
      // change lands where it should.
      for (const auto& [key, value] : after["orders"].items()) EXPECT_EQ(text.entry(key), value) << key;
      EXPECT_FALSE(text.entry("square:none").has_value());
      text.put({{"square:b", entry("completed")}, {"square:zz", entry("active")}});
      after["orders"]["square:b"] = entry("completed");
      after["orders"]["square:zz"] = entry("active");
      EXPECT_EQ(text.text(), files::local_file_text(after, line_end));
    }
  }
}

TEST(StateFileText, ATextThatCannotBeWrittenChangesNothing) {
  StateFileText text{BASE, "\n"};
  const std::string before = text.text();
  EXPECT_THROW(text.put({{"square:a", entry("active")}, {"square:\xff", entry("active")}}),
               Json::type_error);
  EXPECT_EQ(text.text(), before);
  EXPECT_EQ(text.entry("square:a"), std::nullopt);
}

}  // namespace
}  // namespace mirevo
