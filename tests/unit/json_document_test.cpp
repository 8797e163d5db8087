// Outside JSON read where it lies: the parse sees the whole text and no more,
// hands the text back as it was, and its values outlive the text.
#include "json/document.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace mirevo {
namespace {

std::string written(JsonValue value) {
  JsonWriter out;
  write_json(out, value);
  return std::move(out).take();
}

std::string tiny_orders(int count) {
  std::string text = R"({"orders":[)";
  for (int i = 0; i < count; ++i) text += (i ? R"(,{"id":"t)" : R"({"id":"t)") + std::to_string(i) + "\"}";
  return text + "]}";
}

// `levels` objects, one inside the other, around a string.
std::string nested(int levels) {
  std::string text = R"("x")";
  for (int i = 0; i < levels; ++i) text = R"({"a":)" + text + "}";
  return text;
}

TEST(JsonDocument, ParsesInPlaceTheWholeTextAndNoMore) {
  const std::string orders = tiny_orders(300);
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"a short object", R"({"a":[1,"b"]})", true},
      {"many blocks of orders", orders, true},
      {"the orders cut by one byte", orders.substr(0, orders.size() - 1), false},
      {"the orders cut inside a string", orders.substr(0, orders.size() - 5), false},
      {"a short text cut", R"({"a":[1,"b")", false},
      {"as deep as allowed", nested(MAX_JSON_DEPTH), true},
      {"one level deeper", "[" + nested(MAX_JSON_DEPTH) + "]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    for (const bool full : {false, true}) {
      SCOPED_TRACE(std::string{c.name} + (full ? ", no spare capacity" : ", spare capacity"));
      auto text = std::make_unique<std::string>(c.text);
      if (full) text->shrink_to_fit();
      else text->reserve(c.text.size() + 1000);
      const std::optional<JsonDocument> document = JsonDocument::parse_in_place(*text);
      EXPECT_EQ(*text, c.text) << "the text comes back as it was";
      ASSERT_EQ(document.has_value(), c.accepted);
      if (!document) continue;
      text.reset();  // the values are the document's own
      EXPECT_EQ(written(document->root()), written(JsonDocument::parse(c.text)->root()));
    }
  }
}

}  // namespace
}  // namespace mirevo
