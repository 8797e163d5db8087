// The guests' pickup screen: which orders are being prepared and which are
// ready, by the guest's name alone (never items, notes, amounts or phone
// numbers, which a screen facing the room must not show).
//
// A ticket is Preparing while the kitchen has it active, and Ready from its
// completion until it is handed off or `ready_minutes` (kitchen-wide, in
// kds_pickup.json) have passed. The board is sent to the screens as
// `pickup` events, each the whole board, from a thread of its own: on every
// saved change and poll that moves a name, and when a Ready name times out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/event_sink.h"
#include "kds/state_store.h"
#include "square/orders.h"
#include "text/utc_time.h"

namespace mirevo {

inline constexpr std::string_view PICKUP_EVENT = "pickup";

struct PickupSettings {
  std::int64_t ready_minutes = 10;  // how long a name stays Ready unless handed off sooner
};

inline constexpr std::int64_t PICKUP_MINUTES_MIN = 1;
inline constexpr std::int64_t PICKUP_MINUTES_MAX = 120;

class PickupSettingsFile {
 public:
  explicit PickupSettingsFile(std::filesystem::path file) : file_(std::move(file)) {}

  // Never fails: a missing or malformed file, or a member that is not a
  // whole number in range, gives the default. Never writes.
  [[nodiscard]] PickupSettings load() const;
  // Replaces the file through a temporary file renamed onto it. Throws
  // ServiceError (kind save); the file then stays as it was.
  void save(const PickupSettings& settings);

 private:
  std::filesystem::path file_;
  mutable std::mutex lock_;  // a load never meets a rename (Windows refuses one onto an open file)
};

// {"ready_minutes"}.
[[nodiscard]] nlohmann::ordered_json pickup_settings_json(const PickupSettings& settings);

struct PickupBoard {
  // {"preparing": [{id, name, since}], "ready": [{id, name, ready_at}], "ready_minutes"}
  nlohmann::ordered_json json;
  // When the first Ready name times out, if any is Ready.
  std::optional<TimePoint> next_change;
};

// The board of these orders (newest first, as Square gave them): cancelled,
// id-less and over 12 hours old ones left out, as the kitchen's listing
// does; Preparing oldest first, Ready newest first. One read of the state.
[[nodiscard]] PickupBoard pickup_board(const SquareOrders* orders, const KdsStateStore& store,
                                       std::int64_t ready_minutes, TimePoint now);

// Sends the board to the screens whenever it changes. `orders` gives the
// kitchen's newest orders (null: none known); every member must outlive it.
class PickupFeed {
 public:
  using Orders = std::function<std::shared_ptr<const SquareOrders>()>;
  PickupFeed(const KdsStateStore& store, const PickupSettingsFile& settings, EventSink& events,
             Orders orders);
  ~PickupFeed();
  PickupFeed(const PickupFeed&) = delete;
  PickupFeed& operator=(const PickupFeed&) = delete;

  // Something that may move a name happened: the board is built again and
  // sent when it differs from the last one sent. Never waits for the build.
  void changed();
  // The board now, as the event a new pickup screen starts from.
  [[nodiscard]] FeedEvents whole() const;
  // The board now.
  [[nodiscard]] PickupBoard board() const;

 private:
  void serve();

  const KdsStateStore& store_;
  const PickupSettingsFile& settings_;
  EventSink& events_;
  Orders orders_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dirty_ = false;
  bool stopping_ = false;
  std::optional<TimePoint> due_;  // the next time-out of a Ready name
  std::string last_sent_;         // only the thread touches it
  std::thread thread_;            // last: it uses the rest
};

}  // namespace mirevo
