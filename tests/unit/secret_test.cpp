// The secret text type: what each way of handing one on leaves behind, and
// how it compares. Whether freed bytes are zero cannot be read without
// undefined behaviour, so only the values are checked.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "text/secret.h"

namespace mirevo::text {
namespace {

// Longer than any small-string buffer, so the heap paths are taken too.
const std::string LONG = "EAAA-" + std::string(80, 'x');

TEST(SecretTest, EveryHandOverLeavesTheSourceEmptyOrUnchanged) {
  for (const std::string& value : {std::string{"EQAA-short"}, LONG}) {
    SCOPED_TRACE(value.size());
    Secret moved_from{value};
    const Secret moved{std::move(moved_from)};
    EXPECT_EQ(moved, value);
    EXPECT_TRUE(moved_from.empty());  // NOLINT(bugprone-use-after-move): the point of the test

    Secret assigned_from{value};
    Secret target{LONG + "-old"};
    target = std::move(assigned_from);
    EXPECT_EQ(target, value);
    EXPECT_TRUE(assigned_from.empty());  // NOLINT(bugprone-use-after-move)

    const Secret original{value};
    Secret copy{"old"};
    copy = original;
    EXPECT_EQ(copy, original);
    EXPECT_EQ(original, value);

    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.size(), 0u);

    std::string plain = value;
    const Secret from_plain{std::move(plain)};
    EXPECT_EQ(from_plain.view(), value);
  }
}

TEST(SecretTest, ComparesWithTextAndSecretsWithoutConversion) {
  const Secret token{"EAAA-1"};
  EXPECT_EQ(token, "EAAA-1");
  EXPECT_EQ(token, std::string{"EAAA-1"});
  EXPECT_EQ(token, Secret{"EAAA-1"});
  EXPECT_NE(token, "EAAA-2");
  EXPECT_NE(token, Secret{});
  EXPECT_EQ(std::optional<Secret>{token}, "EAAA-1");
  EXPECT_EQ(token.str(), "EAAA-1");
}

TEST(SecretTest, WipingAStringEmptiesItAndKeepsItsBuffer) {
  std::string text = LONG;
  const std::size_t capacity = text.capacity();
  secure_wipe(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.capacity(), capacity);  // overwritten in place, not reallocated
}

}  // namespace
}  // namespace mirevo::text
