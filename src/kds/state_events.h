// Who hears of the kitchen's changes: a change saved by the ticket state
// store is told to the store's one listener, on the thread that asked for
// it, right after the save and outside the store's lock.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kds/state_store.h"

namespace mirevo {

struct KdsStateChange {
  enum class Kind { order_status, item_status, recall, station };
  Kind kind = Kind::order_status;
  std::string order_id;
  // order_status, recall and station: the order state record after the change.
  OrderStateRecord record{};
  // item_status: the item and the status it was given, and the time.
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
};

// A failure it throws is logged by the store and is not the caller's: the
// change is saved.
class KdsStateListener {
 public:
  virtual void state_saved(const KdsStateChange& change) = 0;

 protected:
  ~KdsStateListener() = default;
};

}  // namespace mirevo
