// What the kitchen knows of Square's catalog: for a line's variation, its
// item and that item's categories. Routing asks it and never waits on
// Square; the catalog learns unknown variations in the background.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo {

struct CatalogVariation {
  std::string item_id;                    // the variation's parent item
  std::vector<std::string> category_ids;  // every category of the item, any type
};

class CatalogFacts {
 public:
  virtual ~CatalogFacts() = default;
  // False while the connected account cannot read the catalog (no
  // ITEMS_READ); item and category rules then match nothing.
  [[nodiscard]] virtual bool available() const = 0;
  // When the catalog was last brought up to date (UTC, "...Z"); none yet.
  [[nodiscard]] virtual std::optional<std::string> refreshed_at() const = 0;
  // What is known of one variation; none when it is not known (yet).
  [[nodiscard]] virtual std::optional<CatalogVariation> variation(std::string_view variation_id) const = 0;
  // The variations a poll's tickets use: the unknown ones are looked up in
  // the background (never on the caller's thread).
  virtual void variations_seen(const std::vector<std::string>& variation_ids) = 0;
};

}  // namespace mirevo
