/*
 * Owns the parts of the kitchen and passes changes between them. Settings and stations are saved
 * first and announced through the feed afterwards, so a save that throws is not announced. A saved
 * state change goes to the writer, the recorder and then the feed, with the stations' progress
 * added when there is some to tell.
 */
#include "kds/kitchen.h"

#include <utility>

#include "kds/listing.h"
#include "square/client.h"

namespace mirevo {

// The recorder gets its thresholds through callbacks that load the board settings at each call, so
// a saved change counts from the next one: a red of 10 minutes gives 600 seconds.
Kitchen::Kitchen(const KitchenFiles& files, std::shared_ptr<SquareClient> client,
                 std::shared_ptr<EventSink> events, SharedPollOptions poll,
                 std::shared_ptr<CatalogFacts> catalog, std::shared_ptr<KitchenRecordStore> record,
                 RecorderOptions recording)
    : client_(std::move(client)),
      events_(std::move(events)),
      publisher_(*events_),
      board_(files.board_settings),
      pickup_(files.pickup_settings),
      display_settings_(files.display_settings),
      stations_(files.stations, std::move(catalog)),
      square_sync_(files.square_sync),
      writer_(*client_, square_sync_, publisher_),
      recorder_(std::move(record),
                RecorderKitchen{
                    .location = [this] { return location_id(); },
                    .red_seconds = [this] { return board_.load().red_minutes * 60; },
                    .scheduled_lead_seconds =
                        [this] { return board_.load().scheduled_lead_minutes * 60; }},
                std::move(recording)),
      store_(files.state, make_change_sequence(), this),
      feed_(*client_, store_, board_, pickup_, stations_, publisher_, poll, &writer_,
            [this](const PollResult& result) { recorder_.sighted(result); }) {
  // Runs in the body, when all members exist, on the same state file the store was given.
  recorder_.reconcile_from(files.state);
}

void Kitchen::orders_seen(const SquareOrders& orders) {
  stations_.seen(orders);
  writer_.seen(orders);
}

std::string Kitchen::location_id() const {
  // The stored connection's, else the configured one; read only, so no
  // token is refreshed for it.
  try {
    // An active connection without a location gives an empty text; the configured location is used
    // only when there is no active connection.
    if (const auto active = client_->active_connection()) return active->location_id.value_or("");
  } catch (const std::exception&) {
    return {};  // no database: the events keep no location
  }
  return client_->configuration().square_location_id.value_or("");
}

void Kitchen::batch_saved() { recorder_.batch_saved(); }

Kitchen::~Kitchen() {
  // The poll goes first because its thread publishes through the publisher. Both are stopped
  // before any member is destroyed.
  feed_.stop();
  publisher_.stop();
}

void Kitchen::set_stations(const StationsDocument& document) {
  stations_.save(document);
  feed_.stations_changed();
}

std::vector<PreviewTicket> Kitchen::preview_stations(const StationsDocument& document) const {
  return stations_.preview(document, STATIONS_PREVIEW_TICKETS);
}

std::optional<StationFinish> Kitchen::finish_station(const std::string& order_id,
                                                     const std::string& station_id,
                                                     const std::string& status) {
  const TicketRouting routing = stations_.routing();
  const auto station = routing.router->station_index(station_id);
  // An unknown station gives no result at all, unlike a known one with nothing to do on this
  // order, which gives an empty finish.
  if (!station) return std::nullopt;
  StationStatusEdit edit;
  edit.station_id = station_id;
  edit.status = status;
  edit.auto_complete = routing.router->document().auto_complete;
  if (const auto facts = stations_.facts_of(order_id)) {
    // Routes and lines run in parallel: routes[i] belongs to facts->lines[i].
    const std::vector<LineRoute> routes = routing.router->route(*facts, routing.catalog);
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const std::string& uid = facts->lines[i].uid;
      if (uid.empty()) continue;
      // Each bit of the mask stands for a station's index. With a mask of 5, station 2 is in it (5
      // >> 2 is 1) and station 1 is not (5 >> 1 is 2, whose lowest bit is 0).
      if ((routes[i].stations >> *station) & 1U) edit.item_ids.push_back(uid);
      // Every line with an id goes in with all its stations, not just the lines of this one, so
      // the edit describes the routing of the whole ticket.
      edit.lines.emplace_back(uid, routing.router->station_ids(routes[i].stations));
    }
  }
  // Reached when the order's facts are not known or none of its lines with an id goes to this
  // station. Nothing is saved, and the time returned is the one already stored.
  if (edit.item_ids.empty()) {
    return StationFinish{{}, store_.get_order_state(order_id).updated_at, false};
  }
  const StationStatusChange change = store_.set_station_status(order_id, edit);
  return StationFinish{edit.item_ids, change.updated_at, change.completed};
}

void Kitchen::state_saved(const KdsStateChange& change) {
  writer_.state_saved(change);
  recorder_.changed(change);
  const TicketRouting routing = stations_.routing();
  // Without active routing, or for an order whose facts are not known, the change is passed on as
  // it came.
  const auto facts = routing.active() ? stations_.facts_of(change.order_id) : std::nullopt;
  if (!facts) {
    feed_.kitchen_changed(change);
    return;
  }
  // The stations' progress after the change, from the entry as saved (the
  // change carries it: this runs on the change sequence, where a read of the
  // file would hold up the next batch).
  KdsStateChange told = change;
  const std::vector<LineRoute> routes = routing.router->route(*facts, routing.catalog);
  told.stations = station_progress_json(
      *routing.router, routing.router->progress(*facts, routes, change.record.item_statuses,
                                                change.record.station_done));
  feed_.kitchen_changed(told);
}

void Kitchen::set_pickup_settings(const PickupSettings& settings) {
  pickup_.save(settings);
  feed_.pickup_changed();
}

void Kitchen::set_board_settings(const BoardSettings& settings) {
  board_.save(settings);
  feed_.board_changed(settings);
}

}  // namespace mirevo
