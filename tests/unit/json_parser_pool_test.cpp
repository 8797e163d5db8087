#include "json/parser_pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mirevo {
namespace {

// A lease's buffer travels with its parser and is not cleared, so a mark
// written into it tells which kept parser a later lease got.
ParserLease marked(JsonParserPool& pool, const std::string& mark) {
  ParserLease lease = pool.lease();
  lease.buffer() = mark;
  return lease;
}

std::string mark_of_next(JsonParserPool& pool) { return pool.lease().buffer(); }

// Parsers returned while others are out are kept for the next overlapping
// reads; when the last comes back the pool shrinks to its quiet size,
// keeping the most recently returned.
TEST(JsonParserPool, KeepsWhileLeasesOverlapAndShrinksWhenNoneIsOut) {
  JsonParserPool pool{64, {.most = 8, .largest = 1 << 20, .quiet = 1, .quiet_budget = 0}};
  {
    std::optional<ParserLease> a{marked(pool, "a")};
    std::optional<ParserLease> b{marked(pool, "b")};
    const ParserLease c = marked(pool, "c");
    a.reset();
    b.reset();  // a and b back, c still out
    ParserLease one = pool.lease();
    ParserLease two = pool.lease();
    EXPECT_EQ(one.buffer() + two.buffer(), "ba") << "both kept while c was out";
  }  // all back: only the last returned stays
  ParserLease kept = pool.lease();
  EXPECT_EQ(mark_of_next(pool), "") << "nothing else was kept";
  EXPECT_NE(kept.buffer(), "");
}

TEST(JsonParserPool, KeepsWithinItsLimits) {
  struct Case {
    const char* name;
    ParserKeeping keeping;
    std::size_t text;  // the size each lease's buffer grows to
    std::size_t returned;
    std::size_t expected_kept;
  };
  const Case cases[] = {
      {"at most `most`", {.most = 2, .largest = 1 << 20}, 10, 4, 2},
      {"none larger than `largest`", {.most = 8, .largest = 1000}, 2000, 3, 0},
      {"quiet keeps `quiet` whatever their size",
       {.most = 8, .largest = 1 << 20, .quiet = 2, .quiet_budget = 0}, 100000, 5, 2},
      {"quiet keeps more within the budget",
       {.most = 8, .largest = 1 << 20, .quiet = 1, .quiet_budget = 1 << 20}, 1000, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonParserPool pool{64, c.keeping};
    {
      std::vector<ParserLease> out;
      for (std::size_t i = 0; i < c.returned; ++i) {
        out.push_back(marked(pool, std::string(c.text, 'x')));
      }
    }
    std::vector<ParserLease> again;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < c.returned; ++i) {
      again.push_back(pool.lease());
      if (!again.back().buffer().empty()) ++kept;
    }
    EXPECT_EQ(kept, c.expected_kept);
  }
}

// A kept parser reads the next text as a fresh one would, also after a
// larger one and under the depth rule.
TEST(JsonParserPool, AKeptParserReadsTheNextTextAfresh) {
  JsonParserPool pool{2, {.most = 1, .largest = 1 << 20}};
  const struct {
    std::string text;
    bool fits;
  } cases[] = {{R"({"a":[1,2,{"b":"long text here"}]})", false},
               {R"([[1]])", true},
               {R"({"a":1})", true},
               {R"([[[1]]])", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ParserLease lease = pool.lease();
    simdjson::dom::element value;
    EXPECT_EQ(lease.parse(c.text, /*realloc_if_needed=*/true, value) == simdjson::SUCCESS, c.fits);
  }
}

}  // namespace
}  // namespace mirevo
