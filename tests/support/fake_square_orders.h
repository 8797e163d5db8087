// The fake Square server's orders, searched as Square searches them: by
// location, filtered by one timestamp's range (start and end inclusive, the
// end of a paged search fixed at its first page), sorted by the same
// timestamp, in pages with a cursor. Internal to fake_square.cpp; its
// caller serialises the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/fake_square.h"

namespace mirevo::test {

class FakeOrders {
 public:
  [[nodiscard]] bool holds_any() const noexcept { return held_; }
  void put(const nlohmann::json& order);
  void remove(std::string_view id);
  void refuse_filters(bool refuse) noexcept { refuse_filters_ = refuse; }
  // The order held under the id; nullptr when none is.
  [[nodiscard]] nlohmann::json* find(std::string_view id) {
    const auto found = orders_.find(id);
    return found == orders_.end() ? nullptr : &found->second;
  }

  // The reply to a search request body.
  [[nodiscard]] FakeReply search(std::string_view body);

 private:
  struct Paging {
    std::size_t offset = 0;
    std::int64_t end_at = 0;  // microseconds since the epoch
  };
  bool held_ = false;
  bool refuse_filters_ = false;
  std::map<std::string, nlohmann::json, std::less<>> orders_;  // by id
  std::map<std::string, Paging, std::less<>> cursors_;
  std::uint64_t next_cursor_ = 0;
};

// An RFC 3339 timestamp as microseconds since the epoch; none when it is not one.
[[nodiscard]] std::optional<std::int64_t> fake_time(std::string_view text);

}  // namespace mirevo::test
