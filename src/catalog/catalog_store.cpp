/*
 * Moves the catalog between its in-memory maps and two SQL tables. One table holds variations,
 * items and categories together, told apart by object_type, each kind filling its own columns; the
 * other holds a single row of state. Writes run between begin and commit in a session of their
 * own, and the loads turn rows back into maps, passing over those they cannot use.
 * CatalogData::apply makes in memory the changes that store_catalog_update makes in the tables, so
 * the two must be changed together.
 */
#include "catalog/catalog_store.h"

#include <array>
#include <nlohmann/json.hpp>

#include "json/guard.h"

namespace mirevo::catalog {
namespace {

// Stored in object_type and compared again on load: with a changed word, load_catalog would pass
// over the rows already kept under the old one.
constexpr std::string_view VARIATION = "VARIATION";
constexpr std::string_view ITEM = "ITEM";
constexpr std::string_view CATEGORY = "CATEGORY";

// Ids are Square's (at most 192 characters); an item's categories are a JSON
// array of ids.
constexpr std::array<std::string_view, 2> CREATE_TABLES{{
    "CREATE TABLE IF NOT EXISTS square_catalog_objects (\n"
    "  object_id VARCHAR(200) NOT NULL,\n"
    "  object_type VARCHAR(20) NOT NULL,\n"
    "  item_id VARCHAR(200),\n"
    "  category_ids TEXT,\n"
    "  name TEXT,\n"
    "  PRIMARY KEY (object_id)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS square_catalog_state (\n"
    "  id INTEGER NOT NULL,\n"
    "  merchant_id VARCHAR(100),\n"
    "  available BOOLEAN NOT NULL,\n"
    "  refreshed_at VARCHAR(40),\n"
    "  begin_time VARCHAR(40),\n"
    "  PRIMARY KEY (id)\n"
    ")",
}};

// The id alone is the key, so an id that comes again replaces its whole row, and columns the new
// values leave null lose their old content.
constexpr std::string_view UPSERT_OBJECT =
    "INSERT INTO square_catalog_objects (object_id, object_type, item_id, category_ids, name) "
    "VALUES (?, ?, ?, ?, ?) ON CONFLICT (object_id) DO UPDATE SET "
    "object_type = excluded.object_type, item_id = excluded.item_id, "
    "category_ids = excluded.category_ids, name = excluded.name";

// The id is fixed at 1, so a second write updates the one row instead of adding another.
constexpr std::string_view UPSERT_STATE =
    "INSERT INTO square_catalog_state (id, merchant_id, available, refreshed_at, begin_time) "
    "VALUES (1, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
    "merchant_id = excluded.merchant_id, available = excluded.available, "
    "refreshed_at = excluded.refreshed_at, begin_time = excluded.begin_time";

std::string text(std::string_view view) { return std::string{view}; }

// A kept list that is no JSON array of texts reads as no categories: the
// next refresh of the item writes it anew.
std::vector<std::string> category_list(const db::Value& stored) {
  std::vector<std::string> ids;
  if (!stored) return ids;
  const nlohmann::json parsed = parse_guarded_json(*stored);
  if (!parsed.is_array()) return ids;
  // Elements are judged one by one: ["A", 3, "B"] gives A and B.
  for (const auto& id : parsed) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

void write_state(db::Session& session, const CatalogState& state) {
  session.exec(UPSERT_STATE, {state.merchant_id, db::bool_value(state.available),
                              state.refreshed_at, state.begin_time});
}

}  // namespace

void CatalogData::apply(const CatalogUpdate& update) {
  // A variation without an item still gets an entry, with "", because its presence in the map is
  // what stops it being asked for again. The table keeps null instead, which load_catalog turns
  // back into "".
  for (const auto& [id, item] : update.variations) variation_items[id] = item.value_or("");
  for (const auto& [id, categories] : update.items) item_categories[id] = categories;
  for (const auto& [id, name] : update.categories) category_names[id] = name;
  // Deletions come last here and in store_catalog_update, so a category both named and deleted in
  // one update ends up deleted.
  for (const std::string& id : update.deleted_categories) category_names.erase(id);
}

void create_catalog_tables(db::Database& engine) {
  db::Session session = engine.session();
  session.begin();
  for (const std::string_view sql : CREATE_TABLES) session.exec(sql);
  session.commit();
}

CatalogData load_catalog(db::Database& engine) {
  db::Session session = engine.session();
  const db::Rows rows = session.query(
      "SELECT object_id, object_type, item_id, category_ids, name FROM square_catalog_objects");
  CatalogData data;
  for (const db::Row& row : rows) {
    if (row.size() < 5 || !row[0] || !row[1]) continue;
    const std::string& id = *row[0];
    if (*row[1] == VARIATION) {
      data.variation_items[id] = row[2].value_or("");
    } else if (*row[1] == ITEM) {
      data.item_categories[id] = category_list(row[3]);
    } else if (*row[1] == CATEGORY) {
      data.category_names[id] = row[4].value_or("");
    }
  }
  return data;
}

CatalogState load_catalog_state(db::Database& engine) {
  db::Session session = engine.session();
  const db::Rows rows = session.query(
      "SELECT merchant_id, available, refreshed_at, begin_time FROM square_catalog_state "
      "WHERE id = 1");
  CatalogState state;
  // Without a row the defaults stand: available, no merchant and no times, which makes the first
  // refresh due.
  if (rows.empty() || rows[0].size() < 4) return state;
  const db::Row& row = rows[0];
  state.merchant_id = row[0];
  state.available = db::as_bool(row[1]);
  state.refreshed_at = row[2];
  state.begin_time = row[3];
  return state;
}

std::map<std::string, std::string> load_category_names(db::Database& engine) {
  db::Session session = engine.session();
  const db::Rows rows = session.query(
      "SELECT object_id, name FROM square_catalog_objects WHERE object_type = ?", {text(CATEGORY)});
  std::map<std::string, std::string> names;
  for (const db::Row& row : rows) {
    if (row.size() >= 2 && row[0]) names[*row[0]] = row[1].value_or("");
  }
  return names;
}

void store_catalog_update(db::Database& engine, const CatalogUpdate& update) {
  if (update.empty()) return;
  db::Session session = engine.session();
  session.begin();
  for (const auto& [id, item] : update.variations) {
    session.exec(UPSERT_OBJECT, {id, text(VARIATION), item, std::nullopt, std::nullopt});
  }
  for (const auto& [id, categories] : update.items) {
    // The list is written as JSON text that category_list reads back; an item without categories
    // is kept as "[]".
    session.exec(UPSERT_OBJECT,
                 {id, text(ITEM), std::nullopt, nlohmann::json(categories).dump(), std::nullopt});
  }
  for (const auto& [id, name] : update.categories) {
    session.exec(UPSERT_OBJECT, {id, text(CATEGORY), std::nullopt, std::nullopt, name});
  }
  for (const std::string& id : update.deleted_categories) {
    // The type is part of the condition, so a row of another kind under this id stays.
    session.exec("DELETE FROM square_catalog_objects WHERE object_id = ? AND object_type = ?",
                 {id, text(CATEGORY)});
  }
  session.commit();
}

void store_catalog_state(db::Database& engine, const CatalogState& state) {
  db::Session session = engine.session();
  session.begin();
  write_state(session, state);
  session.commit();
}

void replace_catalog(db::Database& engine, const CatalogState& state) {
  db::Session session = engine.session();
  session.begin();
  // Both steps share one transaction, so the table cannot show the new merchant beside the old
  // one's objects.
  session.exec("DELETE FROM square_catalog_objects");
  write_state(session, state);
  session.commit();
}

}  // namespace mirevo::catalog
