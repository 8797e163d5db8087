// The shared poll's picture of the location's orders in its window, merged
// from reads of the whole window and reads of only what changed, and what
// changed in it since it was last given out. Pure: no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kds/order_changes.h"
#include "square/orders.h"
#include "text/utc_time.h"

namespace mirevo {

class WindowView {
 public:
  // The orders as one list and what changed since the last one.
  struct Published {
    std::shared_ptr<const SquareOrders> orders;  // newest created first
    std::vector<OrderChange> changes;            // in the order of the ids
  };

  // Takes each order of a read that is a newer copy than the one held: a
  // higher `version`, or, when the versions are equal or either is missing,
  // a later `updated_at`; with neither to tell them apart, the later read.
  // So an older copy is ignored wherever it comes, in the same read too.
  // Orders without an id, or created before `oldest`, are left out. A read
  // of the whole window also gives `covered_from`: a held order created
  // after it that the read did not bring is missed, and one missed by two
  // such reads in a row leaves. Gives how many orders were not held before.
  std::size_t merge(const SquareOrders& read, UtcMicros oldest,
                    std::optional<UtcMicros> covered_from = std::nullopt);
  // Orders created before `oldest` leave.
  void age_out(UtcMicros oldest);
  // Each held order the map names gets its receipt number; one it does not
  // name keeps the one it had.
  void add_receipt_numbers(const std::unordered_map<std::string, std::string>& by_square_id);
  // Whether a whole read has missed an order that has not left yet.
  [[nodiscard]] bool awaits_another_whole_read() const;
  // Whether an order on the board (not cancelled) has no receipt number.
  [[nodiscard]] bool lacks_receipt_numbers() const;
  // The newest `updated_at` of any order a read brought, held or not.
  [[nodiscard]] std::optional<UtcMicros> newest_update() const noexcept { return newest_update_; }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

  // The orders held now; the same list as before when nothing changed.
  [[nodiscard]] Published publish();

 private:
  struct Entry {
    std::string square_id;
    std::string text;  // the order's JSON
    std::optional<std::int64_t> version;
    std::optional<UtcMicros> updated_at;
    std::optional<UtcMicros> created_at;
    OrderSnapshot snapshot;  // its receipt number included
    int missed = 0;          // whole reads in a row that did not bring it
  };
  void erase(std::map<std::string, Entry>::iterator entry);

  std::map<std::string, Entry> entries_;  // by kds_order_id
  OrdersView published_;                  // the snapshots last given out
  std::set<std::string> touched_;         // ids changed since then
  std::shared_ptr<const SquareOrders> orders_;
  std::optional<UtcMicros> newest_update_;
};

}  // namespace mirevo
