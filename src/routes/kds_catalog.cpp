/*
 * Serves the kept catalog categories as JSON through one GET route, whose handler asks the shared
 * catalog on each request and passes the listing to catalog_categories_reply.
 */
#include "routes/kds_catalog.h"

#include "http/replies.h"
#include "http/route_group.h"
#include "routes/kds_orders.h"

namespace mirevo {

// Categories keep the listing's order. Both members are present in every reply: an empty listing
// gives an empty array, and a missing refresh time gives null.
nlohmann::ordered_json catalog_categories_reply(const CatalogCategories& listing) {
  nlohmann::ordered_json categories = nlohmann::ordered_json::array();
  for (const CatalogCategory& category : listing.categories) {
    nlohmann::ordered_json entry;
    entry["id"] = category.id;
    entry["name"] = category.name;
    categories.push_back(std::move(entry));
  }
  nlohmann::ordered_json body;
  body["categories"] = std::move(categories);
  body["refreshed_at"] = listing.refreshed_at ? nlohmann::ordered_json(*listing.refreshed_at)
                                              : nlohmann::ordered_json(nullptr);
  return body;
}

// The handler captures the shared pointer by value, so the catalog lives as long as the route
// does.
void register_kds_catalog_routes(http::RouteTable& table, std::shared_ptr<SquareCatalog> catalog) {
  http::RouteGroup group{table, "/kds/catalog", KDS_TAG};
  group.add(http::LOCAL_WORKER, "GET", "/categories",
            [catalog](const http::Request&) {
              return http::json_ok(catalog_categories_reply(catalog->categories()));
            },
            "kds_catalog_categories")
      .summary = "The categories of the Square catalog, for the stations' rules";
}

}  // namespace mirevo
