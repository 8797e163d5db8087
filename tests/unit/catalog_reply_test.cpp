// Square's catalog replies read into what the kitchen keeps: the batch
// retrieve's variations and their items, the search's items with their
// variations and categories, and the replies that cannot be read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_reply.h"
#include "catalog/catalog_store.h"
#include "square/client.h"

namespace mirevo::catalog {
namespace {

// The update as the kept catalog it makes, for comparing.
CatalogData kept(const CatalogUpdate& update) {
  CatalogData data;
  data.apply(update);
  return data;
}

TEST(CatalogReply, ABatchGivesEachVariationAskedForItsItemOrNone) {
  const std::string body = R"({
    "objects": [
      {"type": "ITEM_VARIATION", "id": "V1", "item_variation_data": {"item_id": "I1"}},
      {"type": "ITEM_VARIATION", "id": "V2", "item_variation_data": {}},
      {"type": "ITEM_VARIATION", "id": "V-NOT-ASKED", "item_variation_data": {"item_id": "I1"}},
      {"type": "ITEM", "id": "V3", "item_data": {}},
      "not an object", {"type": "ITEM_VARIATION"}, {"type": "ITEM_VARIATION", "id": 7}
    ],
    "related_objects": [
      {"type": "ITEM", "id": "I1", "item_data": {
        "categories": [{"id": "C1", "ordinal": 0}, {"id": "C2"}, {"id": "C1"}, {"ordinal": 3}],
        "category_id": "C0", "reporting_category": {"id": "C2"}}}
    ]})";
  const CatalogData data = kept(read_batch_reply(body, {"V1", "V2", "V3", "V4"}));
  EXPECT_EQ(data.variation_items,
            (std::unordered_map<std::string, std::string>{{"V1", "I1"}, {"V2", ""}, {"V3", ""}, {"V4", ""}}));
  // Every category of the item, of any kind, each once.
  EXPECT_EQ(data.item_categories.at("I1"), (std::vector<std::string>{"C1", "C2", "C0"}));
  EXPECT_EQ(data.item_categories.at("V3"), std::vector<std::string>{});
  EXPECT_TRUE(kept(read_batch_reply("{}", {"V9"})).variation_items.at("V9").empty());
}

TEST(CatalogReply, ASearchGivesItemsWithTheirVariationsAndCategoriesWithTheirNames) {
  const std::string body = R"({
    "objects": [
      {"type": "ITEM", "id": "I1", "item_data": {"categories": [{"id": "C1"}], "variations": [
        {"type": "ITEM_VARIATION", "id": "V1", "item_variation_data": {"item_id": "I1"}},
        {"type": "ITEM_VARIATION", "id": "V2"}, {"type": "MODIFIER", "id": "M1"}]}},
      {"type": "CATEGORY", "id": "C1", "category_data": {"name": "Grill\u0000", "category_type": "KITCHEN_CATEGORY"}},
      {"type": "CATEGORY", "id": "C2", "is_deleted": true, "category_data": {"name": "Old"}},
      {"type": "TAX", "id": "T1"}
    ],
    "cursor": "next", "latest_time": "2026-03-14T18:15:00Z"})";
  const CatalogPage page = read_search_reply(body);
  EXPECT_EQ(page.cursor, "next");
  EXPECT_EQ(page.latest_time, "2026-03-14T18:15:00Z");
  EXPECT_EQ(page.update.deleted_categories, std::vector<std::string>{"C2"});
  CatalogData data;
  data.category_names["C2"] = "Old";
  data.apply(page.update);
  EXPECT_EQ(data.variation_items,
            (std::unordered_map<std::string, std::string>{{"V1", "I1"}, {"V2", "I1"}}));
  EXPECT_EQ(data.category_names, (std::map<std::string, std::string>{{"C1", "Grill"}}));
  EXPECT_EQ(read_search_reply(R"({"objects": null})").cursor, "");
}

TEST(CatalogReply, RepliesThatCannotBeReadAreRefusedWhole) {
  const std::vector<std::string> bodies{
      "", "not json", "[]", R"({"objects": {}})", R"({"related_objects": "x"})",
      std::string(100, '[') + std::string(100, ']')};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_THROW((void)read_batch_reply(body, {"V1"}), SquareReplyError);
    if (body.find("related") == std::string::npos) {
      EXPECT_THROW((void)read_search_reply(body), SquareReplyError);
    }
  }
}

TEST(CatalogReply, OnlyInsufficientScopesMeansAMissingPermission) {
  const std::vector<std::pair<std::string, bool>> rows{
      {R"({"errors":[{"category":"AUTHENTICATION_ERROR","code":"INSUFFICIENT_SCOPES","detail":"ITEMS_READ"}]})", true},
      {R"({"errors":[{"code":"UNAUTHORIZED"},{"code":"INSUFFICIENT_SCOPES"}]})", true},
      {R"({"errors":[{"category":"AUTHENTICATION_ERROR","code":"UNAUTHORIZED"}]})", false},
      {R"({"errors":"INSUFFICIENT_SCOPES"})", false},
      {"INSUFFICIENT_SCOPES", false},
      {"", false},
  };
  for (const auto& [body, lacks] : rows) {
    SCOPED_TRACE(body);
    EXPECT_EQ(lacks_permission(body), lacks);
  }
}

TEST(CatalogReply, RequestBodies) {
  EXPECT_EQ(batch_retrieve_body({"V1", "V2"}),
            R"({"object_ids":["V1","V2"],"include_related_objects":true})");
  EXPECT_EQ(search_body(std::nullopt, ""), R"({"object_types":["CATEGORY"],"limit":1000})");
  EXPECT_EQ(search_body("2026-03-14T18:00:00Z", "c2"),
            R"({"object_types":["ITEM","CATEGORY"],"include_deleted_objects":true,)"
            R"("begin_time":"2026-03-14T18:00:00Z","limit":1000,"cursor":"c2"})");
  for (const auto& [id, plausible] : std::vector<std::pair<std::string, bool>>{
           {"2TZFAOHWGG7PAK2QEXWYPZSP", true}, {"", false}, {std::string(192, 'A'), true},
           {std::string(193, 'A'), false}, {"A B", false}, {"A\nB", false}, {"Ä", false}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(plausible_object_id(id), plausible);
  }
}

}  // namespace
}  // namespace mirevo::catalog
