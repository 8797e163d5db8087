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

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/event_sink.h"
#include "kds/board_settings.h"
#include "kds/feed.h"
#include "kds/publisher.h"
#include "kds/settings.h"
#include "kds/state_events.h"
#include "kds/state_store.h"

namespace mirevo {

class SquareClient;

struct KitchenFiles {
  std::filesystem::path state;           // kds_square_state.json
  std::filesystem::path board_settings;  // kds_board_settings.json
  std::filesystem::path display_settings;  // kds_settings.json
};

class Kitchen final : private KdsStateListener {
 public:
  // `events` is where the feed sends the screens' events; the kitchen keeps
  // it, and the client, for its life. The feed's poll starts here and runs
  // while `events` has watchers.
  Kitchen(const KitchenFiles& files, std::shared_ptr<SquareClient> client,
          std::shared_ptr<EventSink> events, SharedPollOptions poll = {});
  ~Kitchen() = default;
  Kitchen(const Kitchen&) = delete;
  Kitchen& operator=(const Kitchen&) = delete;

  [[nodiscard]] KdsStateStore& store() noexcept { return store_; }
  [[nodiscard]] const KdsStateStore& store() const noexcept { return store_; }
  [[nodiscard]] Feed& feed() noexcept { return feed_; }
  [[nodiscard]] KdsSettingsFile& display_settings() noexcept { return display_settings_; }

  [[nodiscard]] BoardSettings board_settings() const { return board_.load(); }
  // Saved, then sent to every screen. Throws ServiceError when it cannot be
  // saved; then nothing is sent.
  void set_board_settings(const BoardSettings& settings);

 private:
  // The store's saved changes, to every screen; on the change sequence, so
  // only queued here.
  void state_saved(const KdsStateChange& change) override { feed_.kitchen_changed(change); }

  std::shared_ptr<SquareClient> client_;
  std::shared_ptr<EventSink> events_;
  EventPublisher publisher_;  // the feed's events to events_, off the callers' threads
  BoardSettingsFile board_;
  KdsSettingsFile display_settings_;
  KdsStateStore store_;  // its changes on a sequence of its own, told to this kitchen
  Feed feed_;            // last: its poll's thread uses the rest
};

}  // namespace mirevo
