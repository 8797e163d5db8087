// Square orders for tests, written as nlohmann values and turned into what
// the orders fetch gives: parsed as Square's reply would be, a text
// `_receipt_number` member standing for the receipt number the fetch found.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/document.h"
#include "square/orders.h"

namespace mirevo::test {

// A value as it arrives in a Square reply.
inline JsonDocument square_value(const nlohmann::json& value) {
  std::optional<JsonDocument> parsed = JsonDocument::parse(value.dump());
  if (!parsed) throw std::runtime_error("not a Square value: " + value.dump());
  return std::move(*parsed);
}

inline SquareOrder square_order(JsonValue json) {
  SquareOrder order{json, std::nullopt};
  if (const auto receipt = json_string(json_member(json, "_receipt_number"))) {
    order.receipt_number = std::string{*receipt};
  }
  return order;
}

inline SquareOrders square_orders(const std::vector<nlohmann::json>& orders) {
  auto document = std::make_shared<const JsonDocument>(square_value(orders));
  std::vector<SquareOrder> list;
  for (JsonValue order : simdjson::dom::array(document->root())) list.push_back(square_order(order));
  return SquareOrders{std::move(document), std::move(list)};
}

}  // namespace mirevo::test
