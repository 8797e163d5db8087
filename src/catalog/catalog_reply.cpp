#include "catalog/catalog_reply.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "json/guard.h"
#include "square/client.h"

namespace mirevo::catalog {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A search reply page holds at most 1,000 objects; a catalog that changed
// more than this many pages' worth since the last refresh is read on at the
// next one.
constexpr std::size_t SEARCH_PAGE = 1000;

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string{};
}

// The array under `key`: empty when missing or null, SquareReplyError when
// it is something else.
const Json& array_member(const Json& reply, const char* key, std::string_view what) {
  static const Json none = Json::array();
  const Json* value = member(reply, key);
  if (value == nullptr || value->is_null()) return none;
  if (!value->is_array()) {
    throw SquareReplyError("Square's " + std::string(what) + " reply has no array " + key);
  }
  return *value;
}

Json reply_object(std::string_view body, std::string_view what) {
  return square_reply_object(body, what);
}

// Every category an item belongs to, of any type: its categories, the older
// single category_id and its reporting category; each once, in that order.
std::vector<std::string> item_categories(const Json& item_data) {
  std::vector<std::string> ids;
  const auto add = [&ids](std::string id) {
    if (plausible_object_id(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(std::move(id));
    }
  };
  if (const Json* list = member(item_data, "categories"); list != nullptr && list->is_array()) {
    for (const Json& entry : *list) add(text_member(entry, "id"));
  }
  add(text_member(item_data, "category_id"));
  if (const Json* reporting = member(item_data, "reporting_category")) {
    add(text_member(*reporting, "id"));
  }
  return ids;
}

bool is_deleted(const Json& object) {
  const Json* deleted = member(object, "is_deleted");
  return deleted != nullptr && deleted->is_boolean() && deleted->get<bool>();
}

// One catalog object into the update; objects of other types, and those
// without an id, teach nothing.
void learn(const Json& object, CatalogUpdate& update) {
  const std::string type = text_member(object, "type");
  const std::string id = text_member(object, "id");
  if (!plausible_object_id(id)) return;
  if (type == "ITEM_VARIATION") {
    const Json* data = member(object, "item_variation_data");
    std::string item = data != nullptr ? text_member(*data, "item_id") : std::string{};
    update.variations.emplace_back(id, !plausible_object_id(item) ? std::nullopt
                                                    : std::optional<std::string>{std::move(item)});
  } else if (type == "ITEM") {
    static const Json empty = Json::object();
    const Json* data = member(object, "item_data");
    const Json& item_data = data != nullptr && data->is_object() ? *data : empty;
    update.items.emplace_back(id, item_categories(item_data));
    // A search gives an item's variations inside it.
    if (const Json* nested = member(item_data, "variations"); nested != nullptr && nested->is_array()) {
      for (const Json& variation : *nested) {
        const std::string variation_id = text_member(variation, "id");
        if (plausible_object_id(variation_id) && text_member(variation, "type") == "ITEM_VARIATION") {
          update.variations.emplace_back(variation_id, id);
        }
      }
    }
  } else if (type == "CATEGORY") {
    if (is_deleted(object)) {
      update.deleted_categories.push_back(id);
      return;
    }
    const Json* data = member(object, "category_data");
    std::string name = data != nullptr ? text_member(*data, "name") : std::string{};
    std::erase(name, '\0');  // no database keeps it in a text
    update.categories.emplace_back(id, std::move(name));
  }
}

}  // namespace

std::string batch_retrieve_body(const std::vector<std::string>& ids) {
  OrderedJson body;
  body["object_ids"] = ids;
  body["include_related_objects"] = true;
  return body.dump();
}

std::string search_body(const std::optional<std::string>& begin_time, const std::string& cursor) {
  OrderedJson body;
  if (begin_time) {
    body["object_types"] = OrderedJson::array({"ITEM", "CATEGORY"});
    body["include_deleted_objects"] = true;
    body["begin_time"] = *begin_time;
  } else {
    body["object_types"] = OrderedJson::array({"CATEGORY"});
  }
  body["limit"] = SEARCH_PAGE;
  if (!cursor.empty()) body["cursor"] = cursor;
  return body.dump();
}

CatalogUpdate read_batch_reply(std::string_view body, const std::vector<std::string>& asked) {
  const Json reply = reply_object(body, "catalog batch retrieve");
  CatalogUpdate update;
  for (const Json& object : array_member(reply, "objects", "catalog batch retrieve")) {
    learn(object, update);
  }
  for (const Json& object : array_member(reply, "related_objects", "catalog batch retrieve")) {
    learn(object, update);
  }
  // Only the variations asked for count as answered; the rest that were
  // asked and not given as variations are none Square has.
  std::unordered_set<std::string> wanted(asked.begin(), asked.end());
  std::unordered_set<std::string> answered;
  std::erase_if(update.variations, [&](const auto& entry) {
    return !wanted.contains(entry.first) || !answered.insert(entry.first).second;
  });
  for (const std::string& id : asked) {
    if (answered.insert(id).second) update.variations.emplace_back(id, std::nullopt);
  }
  return update;
}

CatalogPage read_search_reply(std::string_view body) {
  const Json reply = reply_object(body, "catalog search");
  CatalogPage page;
  for (const Json& object : array_member(reply, "objects", "catalog search")) {
    learn(object, page.update);
  }
  page.cursor = text_member(reply, "cursor");
  page.latest_time = text_member(reply, "latest_time");
  return page;
}

bool lacks_permission(std::string_view body) {
  const Json reply = parse_guarded_json(body);
  const Json* errors = member(reply, "errors");
  if (errors == nullptr || !errors->is_array()) return false;
  return std::any_of(errors->begin(), errors->end(), [](const Json& error) {
    return text_member(error, "code") == "INSUFFICIENT_SCOPES";
  });
}

bool plausible_object_id(std::string_view id) {
  if (id.empty() || id.size() > 192) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace mirevo::catalog
