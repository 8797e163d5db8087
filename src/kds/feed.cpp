#include "kds/feed.h"

#include <unordered_map>
#include <utility>

#include "json/writer.h"
#include "kds/listing.h"
#include "kds/tickets.h"
#include "square/client.h"

namespace mirevo {
using OrderedJson = nlohmann::ordered_json;

Feed::Feed(SquareClient& client, KdsStateStore& store, const BoardSettingsFile& board,
           EventSink& events, SharedPollOptions options)
    : store_(store),
      board_(board),
      events_(events),
      poll_(
          square_calls(client), [&events] { return events.watchers(); }, [this](const PollResult& r) { on_poll(r); },
          options) {}

FeedEvents Feed::current() const {
  const std::lock_guard hold{mutex_};
  if (seen_.connection.empty()) return {};
  return {{"connection", seen_.connection}};
}

FeedEvents Feed::whole() const {
  Seen seen;
  {
    const std::lock_guard hold{mutex_};
    seen = seen_;
  }
  FeedEvents events{{"board-settings", board_settings_json(board_.load()).dump()}};
  if (seen.not_connected) {
    events.push_back({"orders", kds_not_connected_reply(*seen.not_connected).dump()});
  } else if (seen.orders) {
    events.push_back({"orders", kds_orders_reply(*seen.orders, KdsOrdersQuery{}, store_)});
  }
  return events;
}

void Feed::screen_opened() { poll_.wake(); }

std::uint64_t Feed::polls() const { return poll_.polls(); }

void Feed::board_changed(const BoardSettings& settings) {
  events_.publish({"board-settings", board_settings_json(settings).dump()});
}

void Feed::on_poll(const PollResult& result) {
  const bool not_connected = !result.ok && result.failure && means_not_connected(*result.failure);
  OrderedJson connection;
  connection["square"] = result.ok ? "reachable" : not_connected ? "not_connected" : "unreachable";
  connection["message"] = result.ok ? OrderedJson(nullptr) : OrderedJson(result.message);
  connection["last_good_poll"] =
      result.last_good ? OrderedJson(utc_timestamp_text(*result.last_good)) : OrderedJson(nullptr);
  connection["time"] = iso_now(system_now);
  const std::string connection_text =
      connection.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  bool was_not_connected = false;
  {
    const std::lock_guard hold{mutex_};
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
    events_.publish({"orders", kds_not_connected_reply(result.message).dump()});
  }
  if (result.ok) {
    if (result.fresh || was_not_connected) {
      events_.publish({"orders", kds_orders_reply(*result.orders, KdsOrdersQuery{}, store_)});
    } else if (!result.changes.empty()) {
      // Before the tickets are built, so that a ticket brought back shows it.
      grown_.bring_back(*result.orders, result.changes);
      publish_changes(*result.orders, result.changes);
    }
  }
  events_.broadcast({"connection", connection_text});
}

// Each change with its ticket as the listing shows it (kitchen state merged),
// built for the changed orders only, from one read of the state.
void Feed::publish_changes(const SquareOrders& orders, const std::vector<OrderChange>& changes) {
  std::unordered_map<std::string, const SquareOrder*> by_id;
  for (const SquareOrder& order : orders) {
    by_id.emplace(kds_order_id(square_order_id(order.json)), &order);
  }
  std::vector<std::string> shown;
  for (const OrderChange& change : changes) {
    const auto found = by_id.find(change.order_id);
    if (found != by_id.end() && !is_cancelled(found->second->json)) shown.push_back(change.order_id);
  }
  const std::vector<OrderStateRecord> states = store_.get_order_states(shown);
  std::unordered_map<std::string, const OrderStateRecord*> state_of;
  for (std::size_t i = 0; i < shown.size(); ++i) state_of.emplace(shown[i], &states[i]);
  const TimePoint now = system_now();
  for (const OrderChange& change : changes) {
    JsonWriter event;
    event.begin_object();
    event.key("change").text(change_name(change.kind));
    event.key("id").text(change.order_id);
    event.key("ticket");
    if (const auto state = state_of.find(change.order_id); state != state_of.end()) {
      write_kds_ticket(event, *by_id.at(change.order_id), *state->second, now);
    } else {
      event.null();
    }
    for (const auto& [name, lines] : {std::pair{"added_lines", &change.added_lines},
                                      std::pair{"changed_lines", &change.changed_lines},
                                      std::pair{"removed_lines", &change.removed_lines}}) {
      event.key(name).begin_array();
      for (const std::string& line : *lines) event.text(line);
      event.end_array();
    }
    event.end_object();
    events_.publish({"order", std::move(event).take()});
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
      for (const auto& [key, value] : record.items()) event[key] = value;
      break;
    }
    case KdsStateChange::Kind::item_status:
      event["change"] = "item";
      event["item_id"] = change.item_id;
      event["status"] = change.item_status;
      event["updated_at"] = change.updated_at;
      break;
  }
  events_.publish({"kitchen", event.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)});
}

}  // namespace mirevo
