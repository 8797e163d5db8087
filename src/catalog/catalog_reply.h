// Square's catalog calls as the kitchen makes them: the request bodies of a
// batch retrieve and of a search, and what their replies teach about
// variations, items and categories. Pure: no call, no database.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirevo::catalog {

// Square takes at most this many ids in one batch retrieve.
inline constexpr std::size_t MAX_BATCH_IDS = 1000;

// What one reply taught. A variation whose item is none is one Square does
// not have (deleted, or an id of no variation): it is not asked again.
struct CatalogUpdate {
  std::vector<std::pair<std::string, std::optional<std::string>>> variations;  // id, item
  std::vector<std::pair<std::string, std::vector<std::string>>> items;         // id, categories
  std::vector<std::pair<std::string, std::string>> categories;                 // id, name
  std::vector<std::string> deleted_categories;

  [[nodiscard]] bool empty() const noexcept {
    return variations.empty() && items.empty() && categories.empty() && deleted_categories.empty();
  }
};

// One page of a search.
struct CatalogPage {
  CatalogUpdate update;
  std::string cursor;       // "" on the last page
  std::string latest_time;  // Square's time of the catalog's last change, "" when not sent
};

// {"object_ids": [...], "include_related_objects": true}
[[nodiscard]] std::string batch_retrieve_body(const std::vector<std::string>& ids);
// The categories alone when there is no begin time (the first listing);
// items and categories changed after it otherwise, deleted ones included.
[[nodiscard]] std::string search_body(const std::optional<std::string>& begin_time,
                                      const std::string& cursor);

// The variations asked for, each with its item (from `objects`, the items
// from `related_objects`); an id asked for that comes back as no variation
// gets none. SquareReplyError for a body that is not an object or whose
// `objects` is not an array; an object it cannot read is left out.
[[nodiscard]] CatalogUpdate read_batch_reply(std::string_view body,
                                             const std::vector<std::string>& asked);
// Items with their variations and categories, categories with their names.
[[nodiscard]] CatalogPage read_search_reply(std::string_view body);

// Whether an error reply says the token lacks a permission (ITEMS_READ for
// the catalog): Square's code INSUFFICIENT_SCOPES.
[[nodiscard]] bool lacks_permission(std::string_view body);

// An id as Square gives them: 1 to 192 printable ASCII characters. Anything
// else on an order line is never sent to Square.
[[nodiscard]] bool plausible_object_id(std::string_view id);

}  // namespace mirevo::catalog
