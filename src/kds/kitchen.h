// The kitchen of one service: the ticket state store and the one change
// sequence its changes run on, the board and display settings files, and
// the live feed that tells every screen what changed. Built once by the
// composition root and handed to the route modules.
//
// A bump: the route calls store().set_order_status; the store runs the
// change on the sequence and saves the file; once saved, still on the
// sequence and in the order the changes were applied, it tells its
// listener, this kitchen, which hands the change to the feed; the feed
// queues its event on the kitchen's publisher, whose thread sends it to the
// event sink and so to every screen. The bump's reply waits for the save
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/event_sink.h"
#include "kds/board_settings.h"
#include "kds/feed.h"
#include "kds/kitchen_record.h"
#include "kds/pickup.h"
#include "kds/publisher.h"
#include "kds/ready_writer.h"
#include "kds/settings.h"
#include "kds/square_sync.h"
#include "kds/state_events.h"
#include "kds/state_store.h"
#include "kds/stations.h"

namespace mirevo {

class SquareClient;

// How many of the newest tickets a stations preview routes.
inline constexpr std::size_t STATIONS_PREVIEW_TICKETS = 50;

struct KitchenFiles {
  std::filesystem::path state;           // kds_square_state.json
  std::filesystem::path board_settings;  // kds_board_settings.json
  std::filesystem::path display_settings;  // kds_settings.json
  std::filesystem::path stations{};        // kds_stations.json
  std::filesystem::path square_sync{};     // kds_square_sync.json; none: never written back
  std::filesystem::path pickup_settings{};  // kds_pickup.json
};

// What a station's finish did.
struct StationFinish {
  std::vector<std::string> item_ids;  // the station's lines on the ticket; none: nothing changed
  nlohmann::json updated_at;          // the time of the change; as stored when nothing changed
  bool completed = false;             // this change completed the ticket
};

class Kitchen final : private KdsStateListener {
 public:
  // `events` is where the feed sends the screens' events; the kitchen keeps
  // it, and the client, for its life. The feed's poll starts here and runs
  // while `events` has watchers.
  // `catalog` (may be null) is what item and category rules ask.
  // `record` (may be null) keeps every kitchen event; its options are the
  // recorder's.
  Kitchen(const KitchenFiles& files, std::shared_ptr<SquareClient> client,
          std::shared_ptr<EventSink> events, SharedPollOptions poll = {},
          std::shared_ptr<CatalogFacts> catalog = nullptr,
          std::shared_ptr<KitchenRecordStore> record = nullptr, RecorderOptions recording = {});
  // The poll stops and what the publisher holds is sent before the feed
  // and the store go: no thread of the kitchen reaches them meanwhile.
  ~Kitchen();
  Kitchen(const Kitchen&) = delete;
  Kitchen& operator=(const Kitchen&) = delete;

  [[nodiscard]] KdsStateStore& store() noexcept { return store_; }
  [[nodiscard]] const KdsStateStore& store() const noexcept { return store_; }
  [[nodiscard]] Feed& feed() noexcept { return feed_; }
  [[nodiscard]] KdsSettingsFile& display_settings() noexcept { return display_settings_; }
  [[nodiscard]] KitchenRecorder& recorder() noexcept { return recorder_; }
  [[nodiscard]] const KitchenRecorder& recorder() const noexcept { return recorder_; }

  [[nodiscard]] BoardSettings board_settings() const { return board_.load(); }
  // Saved, then sent to every screen. Throws ServiceError when it cannot be
  // saved; then nothing is sent.
  void set_board_settings(const BoardSettings& settings);

  [[nodiscard]] PickupSettings pickup_settings() const { return pickup_.load(); }
  // Saved, then the pickup board sent again. Throws ServiceError when it
  // cannot be saved; then nothing is sent.
  void set_pickup_settings(const PickupSettings& settings);

  [[nodiscard]] KitchenStations& stations() noexcept { return stations_; }
  // What the kitchen tells Square of its finished orders.
  [[nodiscard]] ReadyWriter& ready_writer() noexcept { return writer_; }
  [[nodiscard]] const ReadyWriter* ready() const noexcept { return &writer_; }
  // The orders of a listing: for routing and for the writes to Square.
  void orders_seen(const SquareOrders& orders);
  // Saved, then in force and sent to every screen with the tickets routed
  // anew. Throws ServiceError when it cannot be saved; then nothing changes.
  void set_stations(const StationsDocument& document);
  // The station's part of the ticket finished ("completed") or taken back
  // ("active"), in one save; nullopt for a station the document does not
  // have. The ticket's lines are those of the kitchen's latest poll or
  // listing: a ticket it has not seen has no lines for any station.
  // Where the lines of the newest tickets the kitchen has seen would go
  // under `document` (read as a PUT reads it); nothing is saved or sent.
  [[nodiscard]] std::vector<PreviewTicket> preview_stations(const StationsDocument& document) const;
  std::optional<StationFinish> finish_station(const std::string& order_id,
                                              const std::string& station_id,
                                              const std::string& status);

 private:
  // The store's saved changes, to every screen, with the stations' progress
  // when the kitchen has stations; on the change sequence, so the events are
  // only queued for the publisher.
  void state_saved(const KdsStateChange& change) override;
  void batch_saved() override;
  // The location the kitchen's tickets are read for ("" when none is known).
  [[nodiscard]] std::string location_id() const;

  std::shared_ptr<SquareClient> client_;
  std::shared_ptr<EventSink> events_;
  EventPublisher publisher_;  // the feed's events to events_, off the callers' threads
  BoardSettingsFile board_;
  PickupSettingsFile pickup_;
  KdsSettingsFile display_settings_;
  KitchenStations stations_;
  SquareSyncFile square_sync_;
  ReadyWriter writer_;   // before the store, whose last changes it hears
  KitchenRecorder recorder_;  // before the store, whose sequence tells it
  KdsStateStore store_;  // its changes on a sequence of its own, told to this kitchen
  Feed feed_;            // last: its poll's thread uses the rest
};

}  // namespace mirevo
