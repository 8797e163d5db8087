// The record of every kitchen event (an order first seen, a completion, a
// recall, an item mark, a station finish, a handoff, an undo), kept in the
// database so that the kitchen's times outlive the state file, which holds
// only each order's last change.
//
// The kitchen writes a saved batch's events on its change sequence right
// after the save, in one transaction, before the callers are answered; the
// shared poll writes the orders it sees for the first time on its own
// thread. A database that fails never fails a change: the events wait in
// memory (at most `capacity`, the oldest dropped beyond) and a thread of the
// recorder writes them once it answers; meanwhile the changes only queue.
// Every event has a key (the order, the kind, the item or station, the
// time; a sighting only the order), and a key written twice is kept once,
// so a retry or the reconciliation at start never counts an event twice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kds/shared_poll.h"
#include "kds/state_events.h"
#include "text/utc_time.h"

namespace mirevo {

namespace event_kind {
inline constexpr std::string_view SEEN = "seen";
inline constexpr std::string_view COMPLETED = "completed";
inline constexpr std::string_view RECALLED = "recalled";
inline constexpr std::string_view ITEM = "item";
inline constexpr std::string_view STATION = "station";
inline constexpr std::string_view HANDOFF = "handoff";
inline constexpr std::string_view UNDO = "undo";
}  // namespace event_kind

// One row of the record. Times are UTC milliseconds since the epoch.
struct KitchenEvent {
  std::string kind;
  std::string order_id;
  std::string subject{};  // item: the line's uid; station: the station id
  std::int64_t at_ms = 0;
  std::string status{};  // item and station: "completed" or "active"
  std::string location_id{};
  std::string pc_name{};
  // seen: Square's created_at, the ticket's due_at (when it has one), its
  // fulfilment label and name, and for a scheduled order the lead it is
  // released by; its lines as JSON [[uid, name], ...].
  std::optional<std::int64_t> created_ms{};
  std::optional<std::int64_t> due_ms{};
  std::optional<std::string> label{};
  std::optional<std::string> name{};
  std::optional<std::int64_t> lead_seconds{};
  std::optional<std::string> lines{};
  // completed: the kitchen-wide red threshold in force then.
  std::optional<std::int64_t> red_seconds{};

  friend bool operator==(const KitchenEvent&, const KitchenEvent&) = default;
};

// The key under which a row is kept once.
[[nodiscard]] std::string event_key(const KitchenEvent& event);

// "...+00:00" or Square's "...Z" as UTC milliseconds; nullopt for anything else.
[[nodiscard]] std::optional<std::int64_t> utc_ms_of(std::string_view text);
[[nodiscard]] std::int64_t utc_ms_of(TimePoint at);

// Where the rows go. Each call is one transaction; a failure throws and
// leaves nothing of it.
class KitchenRecordStore {
 public:
  virtual ~KitchenRecordStore() = default;
  // Rows whose key is already there are left as they are.
  virtual void write(const std::vector<KitchenEvent>& events) = 0;
  // Completions as write; each recall only when the record has a completion
  // of that order before it and nothing of the order from its time on.
  virtual void reconcile(const std::vector<KitchenEvent>& completions,
                         const std::vector<KitchenEvent>& recalls) = 0;
  // Removes the rows older than `before_ms`.
  virtual void prune(std::int64_t before_ms) = 0;
};

struct RecorderOptions {
  std::size_t capacity = 10000;
  std::chrono::milliseconds retry{5000};
  std::chrono::hours keep{400 * 24};
  std::chrono::hours prune_every{24};
  std::chrono::hours reconcile_window{48};
  std::string pc_name{};
};

// What the recorder asks of the kitchen: the location its events belong to
// ("" when not known), the red threshold and the scheduled lead in force.
struct RecorderKitchen {
  std::function<std::string()> location;
  std::function<std::int64_t()> red_seconds;
  std::function<std::int64_t()> scheduled_lead_seconds;
};

// The events of one saved change, in the order they happened.
[[nodiscard]] std::vector<KitchenEvent> events_of_change(const KdsStateChange& change,
                                                         std::int64_t red_seconds);
// The sighting of one ticket (as the listing writes it) seen at `seen_ms`;
// nullopt for a ticket without id or readable created_at.
[[nodiscard]] std::optional<KitchenEvent> sighting_of_ticket(const nlohmann::json& ticket,
                                                             std::int64_t seen_ms,
                                                             std::int64_t scheduled_lead_seconds);
// What the state file's orders show for the time since `since_ms`: a
// completion for each completed entry, a recall candidate for each active
// entry with no item and no station done.
struct ReconcileRows {
  std::vector<KitchenEvent> completions;
  std::vector<KitchenEvent> recalls;
};
[[nodiscard]] ReconcileRows reconcile_rows(const nlohmann::json& orders, std::int64_t since_ms,
                                           std::int64_t red_seconds);

class KitchenRecorder {
 public:
  // No store: records nothing.
  KitchenRecorder(std::shared_ptr<KitchenRecordStore> store, RecorderKitchen kitchen,
                  RecorderOptions options = {});
  ~KitchenRecorder();
  KitchenRecorder(const KitchenRecorder&) = delete;
  KitchenRecorder& operator=(const KitchenRecorder&) = delete;

  // On the change sequence: the change's events join its batch's.
  void changed(const KdsStateChange& change);
  // On the change sequence, once the batch's changes are told: its events in
  // one transaction, or queued while the database fails.
  void batch_saved();
  // On the poll's thread: the orders not seen before.
  void sighted(const PollResult& result);
  // On the recorder's thread, once: the completions and recalls of the
  // state file's last hours that the record lacks.
  void reconcile_from(std::filesystem::path state_file);

  // {"ok", "pending", "dropped"}: whether the last write went in, the events
  // waiting in memory, and those dropped since the start for want of room.
  [[nodiscard]] nlohmann::ordered_json health() const;
  // The location the newest events were kept for ("" before it is known).
  [[nodiscard]] std::string location() const;
  // Writes what waits now, on the caller's thread; true when nothing is left.
  bool flush();

 private:
  void submit(std::vector<KitchenEvent> events);
  void queue(std::vector<KitchenEvent>& events);  // under mutex_
  void run();
  void stamp(std::vector<KitchenEvent>& events);

  std::shared_ptr<KitchenRecordStore> store_;
  RecorderKitchen kitchen_;
  RecorderOptions options_;
  std::vector<KitchenEvent> batch_;  // only the change sequence touches it
  // Only the poll's thread touches these: what it has seen, by id, and when.
  std::unordered_map<std::string, TimePoint> seen_;
  std::string poll_location_;

  std::mutex flushing_;  // held by the one flush under way
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<KitchenEvent> pending_;
  std::uint64_t dropped_ = 0;
  bool failing_ = false;
  bool stopping_ = false;
  std::optional<std::filesystem::path> reconcile_;
  std::string location_;  // the newest location the poll read for
  std::string last_fault_;
  std::thread thread_;
};

}  // namespace mirevo
