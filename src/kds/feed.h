// The kitchen's live feed: every screen's picture of the kitchen, kept by
// one shared poll of Square and by the state store's saved changes, sent as
// events to an EventSink (the service's event stream hub).
//
// Events (the data of each is one line of JSON):
//   orders      the whole ticket list, as GET /kds/orders gives it with its
//               defaults (or its not-connected reply); on connect, after the
//               poll (re)starts, and when Square is connected again
//   order       {change, id, ticket, added_lines, changed_lines, removed_lines}
//               change: added, changed, updated, cancelled, removed; ticket
//               is null for cancelled and removed. A ticket the kitchen had
//               completed that gains items comes back active, its
//               added_item_ids naming the new items (after a "status" event)
//   kitchen     {change, order_id, ...}: "status" and "recall" with the order
//               state record, "item" with item_id, status and updated_at
//   board-settings  the kitchen-wide board settings
//   connection  {square, message, last_good_poll, time}, square being
//               "reachable", "unreachable" or "not_connected"; after every
//               poll and on connect, without an id
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "kds/added_items.h"
#include "kds/board_settings.h"
#include "kds/shared_poll.h"
#include "kds/state_events.h"
#include "kds/state_store.h"

namespace mirevo {

class SquareClient;

class Feed {
 public:
  // Starts the poll, which runs while `events` has watchers. All four must
  // outlive the feed.
  Feed(SquareClient& client, KdsStateStore& store, const BoardSettingsFile& board,
       EventSink& events, SharedPollOptions options = {});
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // What a new screen is given first: state no event id covers (the newest
  // connection event). Called under the hub's lock: it must not call it.
  [[nodiscard]] FeedEvents current() const;
  // The whole picture for a screen that cannot resume: the board settings
  // and the newest ticket list (none before the first poll: that poll sends
  // it). Called under the hub's lock too.
  [[nodiscard]] FeedEvents whole() const;
  // A screen opened: poll now if the poll is idle.
  void screen_opened();

  // On the thread that made the change, after the save.
  void kitchen_changed(const KdsStateChange& change);
  // Saved board settings, to every screen.
  void board_changed(const BoardSettings& settings);

  [[nodiscard]] std::uint64_t polls() const;

 private:
  struct Seen {
    std::shared_ptr<const SquareOrders> orders;  // the newest good result
    std::optional<std::string> not_connected;    // its message, while Square is not connected
    std::string connection;                      // the newest connection event's data
  };

  // On the poll's thread. The sink is never called with the feed's lock held.
  void on_poll(const PollResult& result);
  void publish_changes(const SquareOrders& orders, const std::vector<OrderChange>& changes);

  KdsStateStore& store_;
  GrownOrders grown_{store_};  // only the poll's thread uses it
  const BoardSettingsFile& board_;
  EventSink& events_;
  mutable std::mutex mutex_;
  Seen seen_;
  SharedPoll poll_;  // last: its thread calls into the rest
};

}  // namespace mirevo
