/*
 * Turns poll results and saved kitchen changes into events for the sink. What a poll found is
 * stored in seen_ under mutex_, and publishing happens after that lock is released, from the
 * result itself or from copies. Screens that need the whole picture get it from a build shared
 * among callers who wait together. Handles that may outlive the feed reach it through a gate,
 * which the destructor clears.
 */
#include "kds/feed.h"

#include <unordered_map>
#include <utility>

#include "base/failure.h"
#include "json/writer.h"
#include "kds/listing.h"
#include "kds/ready_writer.h"
#include "kds/tickets.h"
#include "log/log.h"
#include "square/client.h"

namespace mirevo {
using OrderedJson = nlohmann::ordered_json;

namespace {

// A ticket list that replaces the screen's picture, and every order event
// still waiting for it.
FeedEvent whole_list(std::string data) { return {"orders", std::move(data), {}, true}; }

}  // namespace

// Members are initialised in the order the class declares them, so mutex_ and seen_ exist before
// the pickup callback can read them, and the rest is built before the poll that calls into it.
Feed::Feed(SquareClient& client, KdsStateStore& store, const BoardSettingsFile& board,
           const PickupSettingsFile& pickup, KitchenStations& stations, EventSink& events,
           SharedPollOptions options, ReadyWriter* ready, std::function<void(const PollResult&)> sighted)
    : store_(store),
      board_(board),
      stations_(stations),
      events_(events),
      ready_(ready),
      sighted_(std::move(sighted)),
      pickup_(store, pickup, events,
              [this]() -> std::shared_ptr<const SquareOrders> {
                // Gives null while Square is not connected, even though seen_ still holds the last
                // good orders, and also before the first good poll.
                const std::lock_guard hold{mutex_};
                return seen_.not_connected ? nullptr : seen_.orders;
              }),
      poll_(
          square_calls(client), [&events] { return events.watchers(); }, [this](const PollResult& r) { on_poll(r); },
          options) {
  gate_->feed = this;
}

Feed::~Feed() {
  // The exclusive lock waits for builds that hold the gate shared. This body runs before the
  // members are destroyed, so such a build still finds them whole.
  const std::unique_lock hold{gate_->mutex};
  gate_->feed = nullptr;
}

void Feed::stop() { poll_.stop(); }

// A list that the streams may ask for on their own threads after the feed
// has gone: through the gate, which ~Feed closes; then it throws instead.
std::function<FeedEvents()> Feed::through_gate(FeedEvents (*build)(const Feed&), const char* what) const {
  // The closure owns a share of the gate, so the mutex and the pointer outlive the feed for as
  // long as a handle exists. The shared lock is held through the build: several may run at once,
  // but the feed cannot go in the middle of one.
  return [gate = gate_, build, what] {
    const std::shared_lock hold{gate->mutex};
    if (gate->feed == nullptr) {
      throw ServiceError(FailureKind::internal, std::string{"the kitchen has closed: it has no "} + what + " to give");
    }
    return build(*gate->feed);
  };
}

std::function<FeedEvents()> Feed::whole_source() const {
  return through_gate([](const Feed& feed) { return feed.whole(); }, "ticket list");
}

std::function<FeedEvents()> Feed::pickup_whole_source() const {
  return through_gate([](const Feed& feed) { return feed.pickup_.whole(); }, "pickup board");
}

FeedEvents Feed::current() const {
  const std::lock_guard hold{mutex_};
  if (seen_.connection.empty()) return {};
  return {{"connection", seen_.connection}};
}

// A screen's whole list must be read after it asked (its event number was
// taken then), so a build already under way serves nobody who asked after
// it began: those wait for the next, which the first of them starts.
FeedEvents Feed::whole() const {
  std::unique_lock hold{builds_.mutex};
  // Names the first build that has not begun yet. With build 3 under way, started is 3 and wanted
  // is 4: when 3 ends, this caller wakes, sees latest below 4, and either starts build 4 or waits
  // for the caller that did.
  const std::uint64_t wanted = builds_.started + 1;
  ++builds_.waiting;
  builds_.done.wait(hold, [&] { return builds_.latest >= wanted || !builds_.building; });
  if (builds_.latest >= wanted) {
    FeedEvents events = builds_.events;
    // The last caller to be served drops the shared copy, which can be a large list.
    if (--builds_.waiting == 0) builds_.events.clear();
    return events;
  }
  --builds_.waiting;
  builds_.building = true;
  const std::uint64_t build = ++builds_.started;
  // Building without the lock lets more callers queue up meanwhile; they count as asking for the
  // next build.
  hold.unlock();
  FeedEvents events;
  try {
    events = build_whole();
  } catch (...) {
    // The exception goes to this caller alone. Since latest does not move, one of those waiting
    // finds building false and starts a build of its own; leaving building true would block them
    // for good.
    hold.lock();
    builds_.building = false;
    builds_.done.notify_all();
    throw;
  }
  hold.lock();
  builds_.building = false;
  builds_.latest = build;
  if (builds_.waiting > 0) builds_.events = events;
  builds_.done.notify_all();
  return events;
}

FeedEvents Feed::build_whole() const {
  Seen seen;
  {
    const std::lock_guard hold{mutex_};
    // The orders are shared through a pointer, so the copy is cheap, and the poll is not held up
    // while the state file is read and the list built.
    seen = seen_;
  }
  FeedEvents events{{"board-settings", board_settings_json(board_.load()).dump()}};
  const TicketRouting routing = stations_.routing();
  if (stations_.kept()) {
    events.push_back({"stations", stations_reply_json(routing.router->document(), routing.catalog).dump()});
  }
  // This is asked first because seen_ keeps the older orders while Square is not connected. With
  // neither, the events hold no ticket list.
  if (seen.not_connected) {
    events.push_back(whole_list(kds_not_connected_reply(*seen.not_connected).dump()));
  } else if (seen.orders) {
    events.push_back(whole_list(
        kds_orders_reply(*seen.orders, KdsOrdersQuery{}, store_, system_now, routing, ready_)));
  }
  return events;
}

void Feed::screen_opened() { poll_.wake(); }

std::uint64_t Feed::polls() const { return poll_.polls(); }

void Feed::board_changed(const BoardSettings& settings) {
  events_.publish({"board-settings", board_settings_json(settings).dump()});
}

void Feed::stations_changed() {
  const TicketRouting routing = stations_.routing();
  events_.publish(
      {"stations", stations_reply_json(routing.router->document(), routing.catalog).dump()});
  std::shared_ptr<const SquareOrders> orders;
  {
    const std::lock_guard hold{mutex_};
    // While Square is not connected no list is sent here; the first good poll afterwards sends a
    // whole one with the routing of that time.
    if (!seen_.not_connected) orders = seen_.orders;
  }
  if (orders) {
    stations_.seen(*orders);
    events_.publish(whole_list(kds_orders_reply(*orders, KdsOrdersQuery{}, store_, system_now, routing, ready_)));
  }
}

void Feed::on_poll(const PollResult& result) {
  if (sighted_) {
    // A failure here is logged and goes no further, so the screens still get this poll's result.
    try {
      sighted_(result);
    } catch (...) {
      log::error(describe_failure(std::current_exception(), "the poll's orders could not be recorded"));
    }
  }
  // Other failures leave the orders and the not-connected state as they were: the screens keep
  // their tickets and hear "unreachable" in the connection event.
  const bool not_connected = !result.ok && result.failure && means_not_connected(*result.failure);
  OrderedJson connection;
  connection["square"] = result.ok ? "reachable" : not_connected ? "not_connected" : "unreachable";
  connection["message"] = result.ok ? OrderedJson(nullptr) : OrderedJson(result.message);
  connection["last_good_poll"] =
      result.last_good ? OrderedJson(utc_timestamp_text(*result.last_good)) : OrderedJson(nullptr);
  connection["time"] = iso_now(system_now);
  // The message may hold bytes that are not valid UTF-8, on which a plain dump() throws; here they
  // are replaced.
  const std::string connection_text =
      connection.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  bool was_not_connected = false;
  {
    const std::lock_guard hold{mutex_};
    // Read before seen_ is updated, so that the steps below can tell a switch from a state that
    // lasts. The not-connected list then goes out once, not after every failed poll.
    was_not_connected = seen_.not_connected.has_value();
    if (result.ok) {
      seen_.orders = result.orders;
      seen_.not_connected.reset();
    } else if (not_connected) {
      seen_.not_connected = result.message;
    }
    seen_.connection = connection_text;
  }
  if (not_connected && !was_not_connected) {
    events_.publish(whole_list(kds_not_connected_reply(result.message).dump()));
  }
  // The pickup board follows the tickets: a new list, changed orders, or none.
  if ((result.ok && (result.fresh || was_not_connected || !result.changes.empty())) ||
      (not_connected && !was_not_connected)) {
    pickup_.changed();
  }
  if (result.ok) {
    stations_.seen(*result.orders);
    if (ready_ != nullptr) ready_->seen(*result.orders);
    if (result.fresh || was_not_connected) {
      events_.publish(whole_list(kds_orders_reply(*result.orders, KdsOrdersQuery{}, store_,
                                                  system_now, stations_.routing(), ready_)));
    } else if (!result.changes.empty()) {
      // Before the tickets are built, so that a ticket brought back shows it.
      grown_.bring_back(*result.orders, result.changes);
      // A burst (a reconnect, a location switch) is one whole list, not an
      // event per order that would swamp every screen.
      if (result.changes.size() > MAX_ORDER_EVENTS_PER_POLL) {
        events_.publish(whole_list(kds_orders_reply(*result.orders, KdsOrdersQuery{}, store_,
                                                    system_now, stations_.routing())));
      } else {
        publish_changes(*result.orders, result.changes);
      }
    }
  }
  events_.broadcast({"connection", connection_text});
}

// Each change with its ticket as the listing shows it (kitchen state merged),
// built for the changed orders only, from one read of the state.
void Feed::publish_changes(const SquareOrders& orders, const std::vector<OrderChange>& changes) {
  // The pointers lead into `orders`, which outlives this call. Ids are built with the same two
  // functions as in GrownOrders, so they compare with a change's order_id.
  std::unordered_map<std::string, const SquareOrder*> by_id;
  for (const SquareOrder& order : orders) {
    by_id.emplace(kds_order_id(square_order_id(order.json)), &order);
  }
  std::vector<std::string> shown;
  for (const OrderChange& change : changes) {
    const auto found = by_id.find(change.order_id);
    // Orders that are gone or cancelled are left out here, which is what gives them a null ticket
    // below.
    if (found != by_id.end() && !is_cancelled(found->second->json)) shown.push_back(change.order_id);
  }
  const std::vector<OrderStateRecord> states = store_.get_order_states(shown);
  std::unordered_map<std::string, const OrderStateRecord*> state_of;
  // The pairing relies on the store answering with one record per id, in the order asked. The
  // pointers stay valid because `states` is not altered afterwards.
  for (std::size_t i = 0; i < shown.size(); ++i) state_of.emplace(shown[i], &states[i]);
  const TimePoint now = system_now();
  const TicketRouting routing = stations_.routing();
  for (const OrderChange& change : changes) {
    JsonWriter event;
    event.begin_object();
    event.key("change").text(change_name(change.kind));
    event.key("id").text(change.order_id);
    event.key("ticket");
    if (const auto state = state_of.find(change.order_id); state != state_of.end()) {
      // The lookup by at() cannot throw: an id has a state only if it was found in by_id above.
      write_kds_ticket(event, *by_id.at(change.order_id), *state->second, now, routing, ready_);
    } else {
      event.null();
    }
    // The three arrays are written for each change, empty ones included, so a screen can read them
    // without checking for them.
    for (const auto& [name, lines] : {std::pair{"added_lines", &change.added_lines},
                                      std::pair{"changed_lines", &change.changed_lines},
                                      std::pair{"removed_lines", &change.removed_lines}}) {
      event.key(name).begin_array();
      for (const std::string& line : *lines) event.text(line);
      event.end_array();
    }
    event.end_object();
    // A newer event for the order replaces one still waiting for a screen.
    events_.publish({"order", std::move(event).take(), "order " + change.order_id});
  }
}

void Feed::kitchen_changed(const KdsStateChange& change) {
  OrderedJson event;
  event["order_id"] = change.order_id;
  switch (change.kind) {
    case KdsStateChange::Kind::order_status:
    case KdsStateChange::Kind::recall: {
      event["change"] = change.kind == KdsStateChange::Kind::recall ? "recall" : "status";
      const OrderedJson record = order_state_json(change.record);
      // The record's members are laid flat beside order_id and change, and one of the same name
      // would overwrite what is already there.
      for (const auto& [key, value] : record.items()) event[key] = value;
      break;
    }
    case KdsStateChange::Kind::item_status:
      event["change"] = "item";
      event["item_id"] = change.item_id;
      event["status"] = change.item_status;
      event["updated_at"] = change.updated_at;
      break;
    case KdsStateChange::Kind::station:
      event["change"] = "station";
      event["station_id"] = change.station_id;
      event["status"] = change.item_status;
      event["item_ids"] = change.item_ids;
      event["updated_at"] = change.updated_at;
      event["completed"] = change.completed;
      // Two statuses travel together here: "status" is the station's own, "kds_status" that of the
      // whole ticket.
      event["kds_status"] = change.record.status;
      event["item_statuses"] = change.record.item_statuses;
      break;
    case KdsStateChange::Kind::void_ack:
      // A cancelled order's card has been seen: every screen lets it go.
      event["change"] = "void-ack";
      event["void_acked_at"] = change.updated_at;
      break;
  }
  // Left out, not sent as null, when the change carries no station progress.
  if (!change.stations.is_null()) event["stations"] = change.stations;
  event["seq"] = change.seq;
  // Names move on the pickup screen only when a ticket's status does.
  if (change.kind != KdsStateChange::Kind::item_status) pickup_.changed();
  events_.publish({"kitchen", event.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)});
}

}  // namespace mirevo
