// Square's replies parsed whole with simdjson, and reading their values as a
// parse into nlohmann::json would give them (the last of duplicate member
// names counts, an absent member reads as null). A value read from a
// document lives as long as the document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "app/json_guard.h"
#include "app/json_parser_pool.h"
#include "app/json_writer.h"

namespace mirevo {

using SquareJson = simdjson::dom::element;

class SquareDocument {
 public:
  // nullopt for a text that is not JSON, not valid UTF-8, holds a raw NUL,
  // nests deeper than MAX_JSON_DEPTH or has a number beyond 64 bits.
  [[nodiscard]] static std::optional<SquareDocument> parse(std::string_view text);

  [[nodiscard]] SquareJson root() const noexcept { return root_; }

 private:
  explicit SquareDocument(ParserLease parser) : parser_(std::move(parser)) {}
  // The parser owns the values; on the heap so that moving keeps them in place.
  ParserLease parser_;
  SquareJson root_;
};

// The null value, for an absent member.
[[nodiscard]] SquareJson json_null();
// The member's value (the last of its name), or null when there is none or
// `object` is no object.
[[nodiscard]] SquareJson json_member(SquareJson object, std::string_view key);
// The text of a string, or nullopt for any other type.
[[nodiscard]] std::optional<std::string_view> json_string(SquareJson value);
// Missing, null, "", [], {}, 0 and false.
[[nodiscard]] bool json_is_empty(SquareJson value);
// A number's JSON text as the writer writes it.
[[nodiscard]] std::string square_number_text(SquareJson value);

// Copies the value as it is.
void write_json(JsonWriter& out, SquareJson value);

// One order of an orders search, and the receipt number the fetch found for it.
struct SquareOrder {
  SquareJson json;
  std::optional<std::string> receipt_number;
};

// The orders of one search, newest first as Square gave them, with the
// document that holds them.
class SquareOrders {
 public:
  SquareOrders() = default;
  SquareOrders(std::shared_ptr<const SquareDocument> document, std::vector<SquareOrder> orders)
      : document_(std::move(document)), orders_(std::move(orders)) {}

  [[nodiscard]] std::size_t size() const noexcept { return orders_.size(); }
  [[nodiscard]] bool empty() const noexcept { return orders_.empty(); }
  [[nodiscard]] const SquareOrder& operator[](std::size_t i) const { return orders_[i]; }
  [[nodiscard]] auto begin() const noexcept { return orders_.begin(); }
  [[nodiscard]] auto end() const noexcept { return orders_.end(); }
  [[nodiscard]] std::vector<SquareOrder>& orders() noexcept { return orders_; }

 private:
  std::shared_ptr<const SquareDocument> document_;
  std::vector<SquareOrder> orders_;
};

}  // namespace mirevo
