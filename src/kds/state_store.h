// The kitchen's own progress on orders, kept in kds_square_state.json. Every
// read reads the whole file afresh. Changes are made one batch after another
// on the store's change sequence (one thread): the changes that queue while a
// save is in flight are saved together, and each call returns once the save
// holding its change is on disk. A save writes anew only the entries its batch changed when the file
// still holds the text last saved; the bytes are those of a whole rewrite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/utc_time.h"

namespace mirevo {

inline constexpr std::string_view STATUS_ACTIVE = "active";
inline constexpr std::string_view STATUS_COMPLETED = "completed";

// What the store gives out for one order.
struct OrderStateRecord {
  std::string status{STATUS_ACTIVE};  // "active" or "completed"
  // As stored (normally text); null when the order has no entry or no such member.
  nlohmann::json updated_at = nullptr;
  // The stored item entries, passed on without inspection.
  nlohmann::json item_statuses = nlohmann::json::object();
  // The items Square added after the kitchen had completed the order, which
  // brought it back (the entry's own member; readers of the file that do not
  // know it pass it by). Cleared when the order is bumped or recalled.
  std::vector<std::string> added_item_ids;
  // The stations that have finished their part, as the entry keeps them
  // ({station id: {"done_at", "item_ids"}}, another member readers of the
  // file pass by); null when there is none. Cleared by a recall.
  nlohmann::json station_done = nullptr;
  // When the guest was handed the order ("handed_off_at", UTC text ending in
  // Z, another member readers of the file pass by); none when it was not.
  // Kept through a recall; a new completion of the reopened order drops it.
  std::optional<std::string> handed_off_at;
};

// status, updated_at, item_statuses, pickup_ready_sent, pickup_ready_sent_at.
[[nodiscard]] nlohmann::ordered_json order_state_json(const OrderStateRecord& record);

// The result of an item change: the status asked for and the time of the change.
struct ItemStatusChange {
  std::string status;
  std::string updated_at;
};

// A station finishing its part of an order, or taking it back.
struct StationStatusEdit {
  std::string station_id;
  std::string status;                 // "completed" or "active"
  std::vector<std::string> item_ids;  // the station's lines on the order
  // Every line of the order with the stations it goes to: a line that goes
  // to several is done once each of them has finished it.
  std::vector<std::pair<std::string, std::vector<std::string>>> lines;
  bool auto_complete = false;  // complete the order once every station on it is done
};

// What a station's change did: the time, whether it completed the order,
// and the order's record after it.
struct StationStatusChange {
  std::string updated_at;
  bool completed = false;
  OrderStateRecord record;
};

struct KdsStateChange;
class KdsStateListener;

// The one thread a store's changes run on, one batch after another. It
// starts with the first change and ends with its last owner, once the
// changes queued on it are saved.
class StateChangeSequence;
[[nodiscard]] std::shared_ptr<StateChangeSequence> make_change_sequence();
struct StateStoreShared;  // what a store's copies share (state_store.cpp)

// The store is a small value (a path, a clock and what its copies share: the
// change sequence, the lock of the file, the one listener and the count of
// saves). Order ids and item ids are taken exactly as given, and statuses are
// "active" or "completed", validated by the caller.
//
// Changes throw ServiceError (base/failure.h) when the state file cannot be
// read or is no regular file (kind read), or when the folder cannot be made,
// the temporary file cannot be written and flushed or the rename fails (kind
// save, the message naming the file, the cause the OS error); the state file
// then keeps its previous content. A file that reads but is no state document
// is moved aside ("<name>.broken-<UTC time>") before the change is saved.
// nlohmann::json::type_error for an id that is not valid UTF-8.
class KdsStateStore {
 public:
  // A store with a change sequence of its own and nobody listening.
  explicit KdsStateStore(std::filesystem::path state_file, Clock clock = system_now);
  // The changes run on `sequence`; `listener` (may be null) hears every saved
  // change, on the sequence in the order applied, after the save (see
  // state_events.h). It must outlive the store and its copies.
  KdsStateStore(std::filesystem::path state_file, std::shared_ptr<StateChangeSequence> sequence,
                KdsStateListener* listener, Clock clock = system_now);

  [[nodiscard]] const std::filesystem::path& state_file() const noexcept { return state_file_; }
  // The saves of the state file this store and its copies have made so far.
  [[nodiscard]] std::uint64_t saves() const noexcept;

  [[nodiscard]] OrderStateRecord get_order_state(const std::string& order_id) const;
  // The records of many orders, in the order asked, from one read of the file
  // under one hold of the lock; each equals what get_order_state would give.
  [[nodiscard]] std::vector<OrderStateRecord> get_order_states(
      const std::vector<std::string>& order_ids) const;

  // Keeps the item entries; gives the record after the change.
  OrderStateRecord set_order_status(const std::string& order_id, const std::string& status);
  // Marks one item done ("completed") or not ("active"); never changes a
  // valid order status.
  ItemStatusChange set_item_status(const std::string& order_id, const std::string& item_id,
                                   const std::string& status);
  // Completed: records the station's finish (its time and lines) and marks
  // done each line every station of which has now finished it; with
  // auto_complete, completes the order once every station on it is done.
  // Active: drops the station's finish and marks its lines not done. One save.
  StationStatusChange set_station_status(const std::string& order_id,
                                         const StationStatusEdit& edit);
  // The guest has the order: completes it first when it is not completed
  // (as set_order_status does, in the same save) and records the time; a
  // completion already handed off keeps its time. Gives the record after
  // the change.
  OrderStateRecord hand_off_order(const std::string& order_id);
  // Sets the order active and drops all its item entries and station finishes.
  OrderStateRecord recall_order(const std::string& order_id);
  // Records that a screen has seen the order's cancellation (the entry's
  // void_acked_at, a member readers of the file pass by); nothing else of
  // the entry changes. Gives the time recorded.
  std::string acknowledge_void(const std::string& order_id);
  // An order the kitchen completed that gained items at Square comes back:
  // active, its earlier items marked done, the new ones named in
  // added_item_ids. Nothing happens, and nothing is given, when the order is
  // not completed.
  std::optional<OrderStateRecord> reopen_with_added_items(
      const std::string& order_id, const std::vector<std::string>& earlier_item_ids,
      const std::vector<std::string>& added_item_ids);

 private:
  [[nodiscard]] nlohmann::json read_wanted(
      const std::unordered_set<std::string_view>& wanted) const;
  template <class Edit, class Told>
  auto change_entry(const std::string& order_id, std::initializer_list<std::string_view> texts,
                    Edit edit, Told told);

  std::filesystem::path state_file_;
  Clock clock_;
  std::shared_ptr<StateStoreShared> shared_;
};

}  // namespace mirevo
