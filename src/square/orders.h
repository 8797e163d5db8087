// The orders of one search as the Square client gives them out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/document.h"

namespace mirevo {

// One order of an orders search, and the receipt number the fetch found for it.
struct SquareOrder {
  JsonValue json;
  std::optional<std::string> receipt_number;
};

// The orders of one search, newest first as Square gave them, with the
// document that holds them.
class SquareOrders {
 public:
  SquareOrders() = default;
  SquareOrders(std::shared_ptr<const JsonDocument> document, std::vector<SquareOrder> orders)
      : document_(std::move(document)), orders_(std::move(orders)) {}

  [[nodiscard]] std::size_t size() const noexcept { return orders_.size(); }
  [[nodiscard]] bool empty() const noexcept { return orders_.empty(); }
  [[nodiscard]] const SquareOrder& operator[](std::size_t i) const { return orders_[i]; }
  [[nodiscard]] auto begin() const noexcept { return orders_.begin(); }
  [[nodiscard]] auto end() const noexcept { return orders_.end(); }
  [[nodiscard]] std::vector<SquareOrder>& orders() noexcept { return orders_; }

 private:
  std::shared_ptr<const JsonDocument> document_;
  std::vector<SquareOrder> orders_;
};

}  // namespace mirevo
