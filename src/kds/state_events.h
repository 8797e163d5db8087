// Who hears of the kitchen's changes: a change saved by the ticket state
// store is told to everyone watching that state file, on the thread that
// made it, right after the save and outside the store's lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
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

using KdsStateObserver = std::function<void(const KdsStateChange&)>;

// Watching lasts as long as the handle. An observer must not throw, and may
// still be called once while its handle is being destroyed on another
// thread; it takes care of its own lifetime (a weak reference, say).
class KdsStateWatch {
 public:
  KdsStateWatch() = default;
  KdsStateWatch(std::filesystem::path state_file, KdsStateObserver observer);
  ~KdsStateWatch();
  KdsStateWatch(const KdsStateWatch&) = delete;
  KdsStateWatch& operator=(const KdsStateWatch&) = delete;

 private:
  std::shared_ptr<void> entry_;
};

// Called by the store after a successful change.
void notify_state_change(const std::filesystem::path& state_file, const KdsStateChange& change);

}  // namespace mirevo
