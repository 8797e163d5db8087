// What the kitchen keeps of Square's catalog, in the database: the objects it
// learnt (variations with their item, items with their categories,
// categories with their names) and one row of state (whose catalog it is,
// whether it can be read, when it was last brought up to date). Both tables
// are created at start, with the same SQL on SQLite and PostgreSQL.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/catalog_reply.h"
#include "db/database.h"

namespace mirevo::catalog {

inline constexpr std::string_view CATALOG_OBJECTS_TABLE = "square_catalog_objects";
inline constexpr std::string_view CATALOG_STATE_TABLE = "square_catalog_state";

// The catalog as it is held in memory.
struct CatalogData {
  // A variation's item; "" for a variation Square does not have.
  std::unordered_map<std::string, std::string> variation_items;
  std::unordered_map<std::string, std::vector<std::string>> item_categories;
  std::map<std::string, std::string> category_names;

  void apply(const CatalogUpdate& update);
};

struct CatalogState {
  // The merchant the kept catalog is of ("" for the settings file's token);
  // none before the first call.
  std::optional<std::string> merchant_id;
  bool available = true;
  std::optional<std::string> refreshed_at;  // "...Z"
  std::optional<std::string> begin_time;    // what the next refresh asks from
};

// Both tables, when they do not exist, in one transaction.
void create_catalog_tables(db::Database& engine);

[[nodiscard]] CatalogData load_catalog(db::Database& engine);
[[nodiscard]] CatalogState load_catalog_state(db::Database& engine);
// The categories alone, as the settings page lists them.
[[nodiscard]] std::map<std::string, std::string> load_category_names(db::Database& engine);

// Each in one transaction of its own.
void store_catalog_update(db::Database& engine, const CatalogUpdate& update);
void store_catalog_state(db::Database& engine, const CatalogState& state);
// Every object forgotten (another merchant's catalog) and the state written.
void replace_catalog(db::Database& engine, const CatalogState& state);

}  // namespace mirevo::catalog
