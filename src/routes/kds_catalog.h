// GET /kds/catalog/categories: the categories of Square's catalog that the
// kitchen keeps, for the stations' rules on the settings page.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "catalog/square_catalog.h"
#include "http/types.h"

namespace mirevo {

// {"categories": [{"id", "name"}], "refreshed_at": "...Z" | null}
[[nodiscard]] nlohmann::ordered_json catalog_categories_reply(const CatalogCategories& listing);

// On the local workers: it reads the database, never Square (the catalog's
// own thread does that).
void register_kds_catalog_routes(http::RouteTable& table, std::shared_ptr<SquareCatalog> catalog);

}  // namespace mirevo
