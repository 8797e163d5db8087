#include "kds/kitchen.h"

#include <utility>

#include "kds/listing.h"
#include "square/client.h"

namespace mirevo {

Kitchen::Kitchen(const KitchenFiles& files, std::shared_ptr<SquareClient> client,
                 std::shared_ptr<EventSink> events, SharedPollOptions poll,
                 std::shared_ptr<CatalogFacts> catalog)
    : client_(std::move(client)),
      events_(std::move(events)),
      publisher_(*events_),
      board_(files.board_settings),
      pickup_(files.pickup_settings),
      display_settings_(files.display_settings),
      stations_(files.stations, std::move(catalog)),
      store_(files.state, make_change_sequence(), this),
      feed_(*client_, store_, board_, pickup_, stations_, publisher_, poll) {}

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
  if (!station) return std::nullopt;
  StationStatusEdit edit;
  edit.station_id = station_id;
  edit.status = status;
  edit.auto_complete = routing.router->document().auto_complete;
  if (const auto facts = stations_.facts_of(order_id)) {
    const std::vector<LineRoute> routes = routing.router->route(*facts, routing.catalog);
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const std::string& uid = facts->lines[i].uid;
      if (uid.empty()) continue;
      if ((routes[i].stations >> *station) & 1U) edit.item_ids.push_back(uid);
      edit.lines.emplace_back(uid, routing.router->station_ids(routes[i].stations));
    }
  }
  if (edit.item_ids.empty()) {
    return StationFinish{{}, store_.get_order_state(order_id).updated_at, false};
  }
  const StationStatusChange change = store_.set_station_status(order_id, edit);
  return StationFinish{edit.item_ids, change.updated_at, change.completed};
}

void Kitchen::state_saved(const KdsStateChange& change) {
  const TicketRouting routing = stations_.routing();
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
