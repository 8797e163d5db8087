// The ticket state file's text as the service wrote it, with the place of
// every entry of its `orders`, so that a change writes only the entries it
// changed and copies the bytes of all the others.
//
// The whole rewrite (files::local_file_text of the document) is the
// reference: the text made here is byte for byte what it gives for the same
// document.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirevo {

class StateFileText {
 public:
  // The whole rewrite of `document` (an object whose `orders` is an object),
  // with `line_end` for every line break, and the places of its entries.
  StateFileText(const nlohmann::json& document, std::string_view line_end);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // False when the entries could not be placed; only the whole rewrite then.
  [[nodiscard]] bool indexed() const noexcept { return indexed_; }
  [[nodiscard]] std::size_t entry_count() const noexcept { return entries_.size(); }

  // The stored entry of `order_id`, parsed from its text; nullopt when there
  // is none. Only on an indexed text.
  [[nodiscard]] std::optional<nlohmann::json> entry(const std::string& order_id) const;

  // The text with these entries of `orders` put in (replacing a stored one
  // or added in its sorted place), everything else copied. Only on an
  // indexed text. Throws nlohmann::json::type_error (a text that is not valid
  // UTF-8) before anything changes.
  void put(const std::map<std::string, nlohmann::json>& changed);

 private:
  struct Entry {
    std::string key;    // as the document holds it
    std::size_t begin;  // the key's opening quote
    std::size_t value;  // the value's first byte
    std::size_t end;    // one past the value's last byte
  };

  // `"key": value` as it stands inside `orders`.
  [[nodiscard]] std::string entry_text(const std::string& key, const nlohmann::json& value) const;
  bool place_entries(const nlohmann::json& orders);

  std::string line_end_;
  std::string text_;
  std::vector<Entry> entries_;  // in the order of the text, which is the keys' order
  std::size_t orders_open_ = 0;  // the `{` of `orders`
  bool indexed_ = false;
};

}  // namespace mirevo
