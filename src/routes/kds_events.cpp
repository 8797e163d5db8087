#include "routes/kds_events.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "http/errors.h"
#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "kds/added_items.h"
#include "kds/board_settings.h"
#include "kds/listing.h"
#include "kds/shared_poll.h"
#include "kds/state_events.h"
#include "kds/state_store.h"
#include "kds/tickets.h"
#include "routes/kds_orders.h"
#include "routes/square_failure.h"
#include "square/client.h"

namespace mirevo {
using OrderedJson = nlohmann::ordered_json;

namespace {

struct BoardSettingsUpdate {
  std::int64_t amber_minutes = 0;
  std::int64_t red_minutes = 0;
  std::int64_t scheduled_lead_minutes = 0;
};

const BoardSettings BOARD_DEFAULTS;
constexpr http::IntRule MINUTES{.ge = BOARD_MINUTES_MIN, .le = BOARD_MINUTES_MAX};
// Red comes after amber, so never at the least minute.
constexpr http::IntRule RED_MINUTES{.ge = BOARD_MINUTES_MIN + 1, .le = BOARD_MINUTES_MAX};
const auto BOARD_BODY =
    http::Body<BoardSettingsUpdate>("BoardSettingsUpdate")
        .integer("amber_minutes", &BoardSettingsUpdate::amber_minutes,
                 BOARD_DEFAULTS.amber_minutes, MINUTES)
        .integer("red_minutes", &BoardSettingsUpdate::red_minutes, BOARD_DEFAULTS.red_minutes,
                 RED_MINUTES)
        .integer("scheduled_lead_minutes", &BoardSettingsUpdate::scheduled_lead_minutes,
                 BOARD_DEFAULTS.scheduled_lead_minutes, {.ge = 0, .le = LEAD_MINUTES_MAX});

// Absent members take their defaults; red must come after amber.
BoardSettings read_board_settings(const http::Request& request) {
  const BoardSettingsUpdate body = BOARD_BODY.read(request);
  if (body.red_minutes <= body.amber_minutes) {
    OrderedJson entry;
    entry["type"] = "greater_than";
    entry["loc"] = {"body", "red_minutes"};
    entry["msg"] = "Input should be greater than " + std::to_string(body.amber_minutes) +
                   " (amber_minutes)";
    entry["input"] = body.red_minutes;
    entry["ctx"] = {{"gt", body.amber_minutes}};
    throw http::ValidationError(OrderedJson::array({entry}));
  }
  return {body.amber_minutes, body.red_minutes, body.scheduled_lead_minutes};
}

http::Response board_reply(const BoardSettings& settings) {
  OrderedJson body;
  body["ok"] = true;
  const OrderedJson members = board_settings_json(settings);
  for (const auto& [key, value] : members.items()) body[key] = value;
  return http::json_ok(body);
}

}  // namespace

class KdsEvents : public std::enable_shared_from_this<KdsEvents> {
 public:
  KdsEvents(std::shared_ptr<SquareClient> client, std::filesystem::path state_file)
      : client_(std::move(client)),
        store_(state_file),
        board_file_(board_settings_file(state_file.parent_path())) {}

  // After construction, once a shared_ptr owns this.
  void start() {
    const std::weak_ptr<KdsEvents> weak = weak_from_this();
    watch_.emplace(store_.state_file(), [weak](const KdsStateChange& change) {
      if (const auto self = weak.lock()) self->on_kitchen_change(change);
    });
    poll_.emplace(
        [client = client_](UtcMicros oldest) {
          return client->get_square_orders_window({.oldest = oldest});
        },
        [this] { return hub_.stream_count(); }, [this](const PollResult& r) { on_poll(r); });
  }

  ~KdsEvents() {
    // The poll first: its thread calls into the rest.
    poll_.reset();
    watch_.reset();
  }

  http::Response open(const http::Request& request) {
    std::string resume;
    const std::string* last_id = request.header("Last-Event-ID");
    if (last_id != nullptr) resume = *last_id;
    http::Response reply = hub_.open(
        last_id != nullptr ? &resume : nullptr, [this] { return current(); },
        [this] { return whole(); });
    if (reply.stream && poll_) poll_->wake();
    return reply;
  }

  http::Response get_board_settings() const { return board_reply(load_board_settings(board_file_)); }

  // Saved, then sent to every screen.
  http::Response put_board_settings(const http::Request& request) {
    const BoardSettings settings = read_board_settings(request);
    save_board_settings(board_file_, settings);
    hub_.publish({"board-settings", board_settings_json(settings).dump()});
    return board_reply(settings);
  }

  [[nodiscard]] const http::EventHub& hub() const { return hub_; }
  [[nodiscard]] std::uint64_t polls() const { return poll_ ? poll_->polls() : 0; }

 private:
  struct Seen {
    std::shared_ptr<const SquareOrders> orders;  // the newest good result
    std::optional<std::string> not_connected;    // its message, while Square is not connected
    std::string connection;                      // the newest connection event's data
  };

  // Called under the hub's lock: only this object's own lock below it.
  http::EventHub::Events current() const {
    const std::lock_guard hold{mutex_};
    if (seen_.connection.empty()) return {};
    return {{"connection", seen_.connection}};
  }

  http::EventHub::Events whole() const {
    Seen seen;
    {
      const std::lock_guard hold{mutex_};
      seen = seen_;
    }
    http::EventHub::Events events{
        {"board-settings", board_settings_json(load_board_settings(board_file_)).dump()}};
    if (seen.not_connected) {
      events.push_back({"orders", kds_not_connected_reply(*seen.not_connected).dump()});
    } else if (seen.orders) {
      events.push_back({"orders", kds_orders_reply(*seen.orders, KdsOrdersQuery{}, store_)});
    }
    // Before the first poll there is no list yet; that poll sends it.
    return events;
  }

  // On the poll's thread. The hub is never called with this object's lock held.
  void on_poll(const PollResult& result) {
    const bool not_connected = !result.ok && result.failure && means_not_connected(*result.failure);
    OrderedJson connection;
    connection["square"] = result.ok ? "reachable" : not_connected ? "not_connected" : "unreachable";
    connection["message"] = result.ok ? OrderedJson(nullptr) : OrderedJson(result.message);
    connection["last_good_poll"] =
        result.last_good ? OrderedJson(utc_timestamp_text(*result.last_good)) : OrderedJson(nullptr);
    connection["time"] = iso_now(system_now);
    const std::string connection_text = connection.dump(-1, ' ', false,
                                                        OrderedJson::error_handler_t::replace);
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
      hub_.publish({"orders", kds_not_connected_reply(result.message).dump()});
    }
    if (result.ok) {
      if (result.fresh || was_not_connected) {
        hub_.publish({"orders", kds_orders_reply(*result.orders, KdsOrdersQuery{}, store_)});
      } else if (!result.changes.empty()) {
        // Before the tickets are built, so that a ticket brought back shows it.
        (void)bring_back_grown_orders(store_, *result.orders, result.changes);
        publish_changes(*result.orders, result.changes);
      }
    }
    hub_.broadcast({"connection", connection_text});
  }

  // Each change with its ticket as the listing shows it (kitchen state
  // merged), built for the changed orders only, from one read of the state.
  void publish_changes(const SquareOrders& orders, const std::vector<OrderChange>& changes) {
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
      hub_.publish({"order", std::move(event).take()});
    }
  }

  // On the thread that made the change, after the save.
  void on_kitchen_change(const KdsStateChange& change) {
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
    hub_.publish({"kitchen", event.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)});
  }

  std::shared_ptr<SquareClient> client_;
  KdsStateStore store_;
  std::filesystem::path board_file_;
  http::EventHub hub_;
  mutable std::mutex mutex_;
  Seen seen_;
  std::optional<KdsStateWatch> watch_;
  std::optional<SharedPoll> poll_;
};

const http::EventHub& event_hub(const KdsEvents& events) { return events.hub(); }
std::uint64_t event_polls(const KdsEvents& events) { return events.polls(); }

std::shared_ptr<KdsEvents> register_kds_event_routes(http::RouteTable& table,
                                                     const KdsEventDeps& deps) {
  auto events = std::make_shared<KdsEvents>(deps.client, deps.state_file);
  events->start();
  http::RouteGroup group{table, "/kds", KDS_TAG};
  // Its whole list reads only the kitchen's files.
  http::Route& route = group.add(
      http::LOCAL_WORKER, "GET", "/events",
      [events](const http::Request& request) { return events->open(request); }, "kds_events");
  route.summary = "The kitchen's changes as Server-Sent Events";
  route.reply_type = "text/event-stream";

  http::Route& get_board = group.add(
      http::LOCAL_WORKER, "GET", "/board-settings",
      [events](const http::Request&) { return events->get_board_settings(); }, "get_board_settings");
  get_board.summary = "The board's thresholds and lead time, the same on every screen";
  http::Route& put_board = group.add(
      http::LOCAL_WORKER, "PUT", "/board-settings",
      [events](const http::Request& request) { return events->put_board_settings(request); },
      "update_board_settings");
  put_board.summary = "Change the board's thresholds and lead time for every screen";
  put_board.body_schema = BOARD_BODY.schema();
  return events;
}

}  // namespace mirevo
