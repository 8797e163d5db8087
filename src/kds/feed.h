// The kitchen's live feed: every screen's picture of the kitchen, kept by
// one shared poll of Square and by the state store's saved changes, sent as
// events to an EventSink (the service's event stream hub).
//
// Events (the data of each is one line of JSON):
//   orders      the whole ticket list, as GET /kds/orders gives it with its
//               defaults (or its not-connected reply); on connect, after the
//               poll (re)starts, when Square is connected again, for a poll
//               that changed more than 50 orders, and to a screen that fell
//               behind, in place of its waiting order events
//   order       {change, id, ticket, added_lines, changed_lines, removed_lines}
//               change: added, changed, updated, cancelled, removed; ticket
//               is null for cancelled and removed. A ticket the kitchen had
//               completed that gains items comes back active, its
//               added_item_ids naming the new items (after a "status" event)
//   kitchen     {change, order_id, ..., seq}: "status" and "recall" with the
//               order state record, "item" with item_id, status and
//               updated_at; seq is the state file's change counter (see
//               KdsStateChange), so a screen can tell an old event from a
//               missed one. Sent in the order the changes were applied.
//               The counter starts again with the service, and a screen
//               of an earlier start can only reconnect to a whole list
//               (event ids name the start): a screen counts from the first
//               kitchen event after its newest whole list.
//   board-settings  the kitchen-wide board settings
//   stations    the kitchen's stations document, as GET /kds/stations gives
//               it; on every change (then the whole ticket list follows, its
//               routing anew)
//   kitchen     also "station": {change, order_id, station_id, status,
//               item_ids, updated_at, completed, kds_status, item_statuses};
//               with stations, every kitchen event carries the ticket's
//               `stations` progress after the change
//   square-ready  {order_id, square_ready}: what Square was told of a
//               finished order changed (only while mark_ready is on; the
//               ticket's square_ready member, kds/ready_writer.h)
//   pickup      the guests' pickup board (kds/pickup.h), whole, whenever it
//               changes; only pickup screens' streams take it
//   connection  {square, message, last_good_poll, time}, square being
//               "reachable", "unreachable" or "not_connected"; after every
//               poll and on connect, without an id
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "kds/added_items.h"
#include "kds/board_settings.h"
#include "kds/pickup.h"
#include "kds/shared_poll.h"
#include "kds/state_events.h"
#include "kds/state_store.h"
#include "kds/stations.h"

namespace mirevo {

class SquareClient;
class ReadyWriter;

class Feed {
 public:
  // A poll that changes more orders than this sends one whole list instead.
  static constexpr std::size_t MAX_ORDER_EVENTS_PER_POLL = 50;

  // Starts the poll, which runs while `events` has watchers. All of them
  // must outlive the feed. `ready` (may be null) hears of the orders polled,
  // and the tickets carry what it told Square. `sighted` (may be empty)
  // hears every poll first, on the poll's thread.
  Feed(SquareClient& client, KdsStateStore& store, const BoardSettingsFile& board,
       const PickupSettingsFile& pickup, KitchenStations& stations, EventSink& events,
       SharedPollOptions options = {}, ReadyWriter* ready = nullptr,
       std::function<void(const PollResult&)> sighted = {});
  // Waits for a whole list under way through whole_source(); those asked
  // for later fail.
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Stops the poll: no result comes after it returns. From the owner's thread.
  void stop();

  // What a new screen is given first: state no event id covers (the newest
  // connection event). Called under the hub's lock: it must not call it.
  [[nodiscard]] FeedEvents current() const;
  // The whole picture for a screen that cannot resume: the board settings
  // and the newest ticket list (none before the first poll: that poll sends
  // it). Called outside the hub's lock: it reads the state file. Built
  // after the call: screens that open together share one build that began
  // after each of them asked.
  [[nodiscard]] FeedEvents whole() const;
  // whole(), for a screen to keep and call later from any thread: once the
  // feed has gone it throws instead, so a stream that outlives the kitchen
  // never reaches into it.
  [[nodiscard]] std::function<FeedEvents()> whole_source() const;
  // The same for the pickup board (its streams' whole list).
  [[nodiscard]] std::function<FeedEvents()> pickup_whole_source() const;
  // A screen opened: poll now if the poll is idle.
  void screen_opened();

  // On the change sequence, after the save: builds the event and queues it.
  void kitchen_changed(const KdsStateChange& change);
  // Saved board settings, to every screen.
  void board_changed(const BoardSettings& settings);
  // Saved stations, to every screen, and the tickets routed by them.
  void stations_changed();

  [[nodiscard]] std::uint64_t polls() const;

  // The pickup board, for GET /kds/pickup and a pickup screen's first event.
  [[nodiscard]] PickupFeed& pickup() noexcept { return pickup_; }
  // The pickup settings changed: the board is sent again.
  void pickup_changed() { pickup_.changed(); }

 private:
  struct Seen {
    std::shared_ptr<const SquareOrders> orders;  // the newest good result
    std::optional<std::string> not_connected;    // its message, while Square is not connected
    std::string connection;                      // the newest connection event's data
  };

  // One whole list at a time, for every screen that asked before it began.
  struct WholeBuilds {
    std::mutex mutex;
    std::condition_variable done;
    bool building = false;
    std::uint64_t started = 0;  // builds begun so far
    std::uint64_t latest = 0;   // the build `events` holds
    std::size_t waiting = 0;    // callers not yet given a list
    FeedEvents events;          // kept only while callers wait for it
  };
  [[nodiscard]] FeedEvents build_whole() const;

  // What the whole sources reach the feed through; cleared as the feed goes.
  [[nodiscard]] std::function<FeedEvents()> through_gate(FeedEvents (*build)(const Feed&),
                                                         const char* what) const;
  struct WholeGate {
    std::shared_mutex mutex;
    const Feed* feed = nullptr;
  };

  // On the poll's thread. The sink is never called with the feed's lock held.
  void on_poll(const PollResult& result);
  void publish_changes(const SquareOrders& orders, const std::vector<OrderChange>& changes);

  KdsStateStore& store_;
  GrownOrders grown_{store_};  // only the poll's thread uses it
  const BoardSettingsFile& board_;
  KitchenStations& stations_;
  EventSink& events_;
  ReadyWriter* ready_;
  std::function<void(const PollResult&)> sighted_;
  mutable std::mutex mutex_;
  Seen seen_;
  mutable WholeBuilds builds_;
  std::shared_ptr<WholeGate> gate_ = std::make_shared<WholeGate>();
  PickupFeed pickup_;  // its thread reads seen_
  SharedPoll poll_;  // last: its thread calls into the rest
};

}  // namespace mirevo
