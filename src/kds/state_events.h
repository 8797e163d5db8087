// Who hears of the kitchen's changes: a change saved by the ticket state
// store is told to the store's one listener, on the thread that asked for
// it, right after the save and outside the store's lock.
#pragma once

#include <string>

#include "kds/state_store.h"

namespace mirevo {

struct KdsStateChange {
  enum class Kind { order_status, item_status, recall };
  Kind kind = Kind::order_status;
  std::string order_id;
  // order_status and recall: the order state record after the change.
  OrderStateRecord record{};
  // item_status: the item and the status it was given, and the time.
  std::string item_id{};
  std::string item_status{};
  std::string updated_at{};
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
