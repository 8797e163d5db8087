// Who hears of the kitchen's changes: a change saved by the ticket state
// store is told to the store's one listener on the store's change sequence,
// in the order the sequence applied the changes, right after the save that
// holds it and before its caller is answered. The listener holds up the
// next batch meanwhile: it must only hand the change on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kds/state_store.h"

namespace mirevo {

struct KdsStateChange {
  enum class Kind { order_status, item_status, recall, station, void_ack };
  Kind kind = Kind::order_status;
  std::string order_id;
  // The order state record after the change (every kind; for item_status
  // the whole entry as saved, station finishes included).
  OrderStateRecord record{};
  // item_status: the item and the status it was given, and the time
  // (void_ack: the time of the acknowledgement).
  std::string item_id{};
  std::string item_status{};
  std::string updated_at{};
  // station: the station, its status (item_status), its lines, and whether
  // this change completed the order.
  std::string station_id{};
  std::vector<std::string> item_ids{};
  bool completed = false;
  // Any kind, when the kitchen has stations: each station's progress on the
  // order after the change, as the ticket's `stations` shows it.
  nlohmann::ordered_json stations = nullptr;
  // Any kind: the saved entry's `handed_off_at` (null when it has none).
  nlohmann::json handed_off_at = nullptr;
  // The state file's change counter: 1 for the first change this service
  // saved to it, one more for each change after, in the order applied. It
  // starts again at 1 with every start of the service.
  std::uint64_t seq = 0;
};

// A failure it throws is logged by the store and is not the caller's: the
// change is saved.
class KdsStateListener {
 public:
  virtual void state_saved(const KdsStateChange& change) = 0;
  // After the last state_saved of a batch, before its callers are answered.
  virtual void batch_saved() {}

 protected:
  ~KdsStateListener() = default;
};

}  // namespace mirevo
