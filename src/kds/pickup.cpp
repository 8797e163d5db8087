/*
 * Builds the guests' board and sends it to the screens from one background thread. pickup_board
 * works out the board from the orders, states, minutes and time it is given; PickupFeed gathers
 * these and calls it both for a newly opened screen and for serve. changed only sets a flag under
 * mutex_ and wakes serve, which builds with the lock released, sends the text if it is new, and
 * sleeps until the next flag or the earliest time-out.
 */
#include "kds/pickup.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "files/local_file.h"
#include "kds/kitchen_file.h"
#include "kds/listing.h"
#include "kds/tickets.h"
#include "log/log.h"
#include "square/datetime.h"

namespace mirevo {
using OrderedJson = nlohmann::ordered_json;

namespace {

OrderedJson text_or_null(JsonValue value) {
  if (const auto text = json_string(value)) return std::string{*text};
  return nullptr;
}

}  // namespace

PickupSettings PickupSettingsFile::load() const {
  std::optional<nlohmann::json> stored;
  {
    const std::lock_guard hold{lock_};
    stored = files::read_local_json(file_);
  }
  PickupSettings settings;
  if (!stored || !stored->is_object()) return settings;
  const auto it = stored->find("ready_minutes");
  // A value such as 15.0 is no integer here, so it gives the default 10, as do 0 and 121: out of
  // range is not clamped.
  if (it == stored->end() || !it->is_number_integer()) return settings;
  const auto value = it->get<std::int64_t>();
  if (value >= PICKUP_MINUTES_MIN && value <= PICKUP_MINUTES_MAX) settings.ready_minutes = value;
  return settings;
}

void PickupSettingsFile::save(const PickupSettings& settings) {
  const std::string text = files::local_file_text(pickup_settings_json(settings));
  const std::lock_guard hold{lock_};
  save_kitchen_file(file_, text, "pickup settings");
}

OrderedJson pickup_settings_json(const PickupSettings& settings) {
  OrderedJson out;
  out["ready_minutes"] = settings.ready_minutes;
  return out;
}

PickupBoard pickup_board(const SquareOrders* orders, const KdsStateStore& store,
                         std::int64_t ready_minutes, TimePoint now) {
  using namespace std::chrono;
  const ListedOrders listed =
      orders != nullptr ? listed_orders(*orders, KdsOrdersQuery{}.max_age_hours, now) : ListedOrders{};
  const std::vector<const SquareOrder*>& kept = listed.orders;
  const std::vector<std::string>& ids = listed.ids;
  // Read in one go and used by index below: states[i] has to belong to ids[i].
  const std::vector<OrderStateRecord> states =
      ids.empty() ? std::vector<OrderStateRecord>{} : store.get_order_states(ids);

  struct Shown {
    std::string key;  // since or ready_at, the sort key
    OrderedJson entry;
  };
  std::vector<Shown> preparing;
  std::vector<Shown> ready;
  PickupBoard board;
  const auto shown_for = minutes{ready_minutes};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const SquareOrder& order = *kept[i];
    const OrderStateRecord& state = states[i];
    OrderedJson entry;
    entry["id"] = ids[i];
    entry["name"] = square_recipient_name(order.json).value_or(square_ticket_name(order));
    if (ticket_kds_status(state) == STATUS_ACTIVE) {
      entry["since"] = text_or_null(json_member(order.json, "created_at"));
      // Without a created_at text the key is empty and sorts ahead of every time.
      std::string key = entry["since"].is_string() ? entry["since"].get<std::string>() : "";
      preparing.push_back({std::move(key), std::move(entry)});
      continue;
    }
    // The state's last update stands for the completion time; handed off, or without that time,
    // the order is on neither list.
    if (state.handed_off_at || !state.updated_at.is_string()) continue;
    const std::string& completed_at = state.updated_at.get_ref<const std::string&>();
    const auto completed = parse_square_datetime(completed_at);
    if (!completed) continue;
    // Completed at 12:00 with 10 minutes, the name goes at 12:10 exactly, as the next line drops
    // it when the two times are equal.
    const TimePoint gone = time_point_cast<system_clock::duration>(*completed + shown_for);
    if (gone <= now) continue;
    // Dropped names were passed over above, so this is later than now and serve does not wake for
    // a time already past.
    if (!board.next_change || gone < *board.next_change) board.next_change = gone;
    entry["ready_at"] = completed_at;
    ready.push_back({completed_at, std::move(entry)});
  }
  std::stable_sort(preparing.begin(), preparing.end(),
                   [](const Shown& a, const Shown& b) { return a.key < b.key; });
  std::stable_sort(ready.begin(), ready.end(),
                   [](const Shown& a, const Shown& b) { return a.key > b.key; });
  board.json["preparing"] = OrderedJson::array();
  for (Shown& shown : preparing) board.json["preparing"].push_back(std::move(shown.entry));
  board.json["ready"] = OrderedJson::array();
  for (Shown& shown : ready) board.json["ready"].push_back(std::move(shown.entry));
  board.json["ready_minutes"] = ready_minutes;
  return board;
}

PickupFeed::PickupFeed(const KdsStateStore& store, const PickupSettingsFile& settings,
                       EventSink& events, Orders orders)
    : store_(store),
      settings_(settings),
      events_(events),
      orders_(std::move(orders)),
      thread_([this] { serve(); }) {}

PickupFeed::~PickupFeed() {
  {
    const std::lock_guard hold{mutex_};
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void PickupFeed::changed() {
  {
    const std::lock_guard hold{mutex_};
    dirty_ = true;
  }
  wake_.notify_one();
}

PickupBoard PickupFeed::board() const {
  // The shared pointer keeps the orders alive while the board is built from the raw pointer.
  const std::shared_ptr<const SquareOrders> orders = orders_();
  return pickup_board(orders.get(), store_, settings_.load().ready_minutes, system_now());
}

FeedEvents PickupFeed::whole() const {
  return {{std::string{PICKUP_EVENT},
           board().json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)}};
}

void PickupFeed::serve() {
  std::unique_lock hold{mutex_};
  while (true) {
    const auto ready = [this] { return stopping_ || dirty_; };
    if (due_) {
      // A time-out falls through to a build with dirty_ still false, which takes the expired name
      // off.
      wake_.wait_until(hold, *due_, ready);
    } else {
      wake_.wait(hold, ready);
    }
    if (stopping_) return;
    // Cleared before the build: a change during it sets the flag again and gives another pass.
    dirty_ = false;
    hold.unlock();
    std::optional<TimePoint> next;
    try {
      // No pickup screen open: the board is built for the next one when it
      // opens, and the kitchen's screens' ring of events holds none.
      if (events_.view_watchers(std::string{PICKUP_EVENT}) > 0) {
        const PickupBoard now = board();
        next = now.next_change;
        std::string text = now.json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
        if (text != last_sent_) {
          events_.publish({std::string{PICKUP_EVENT}, text});
          last_sent_ = std::move(text);
        }
      } else {
        // Forgotten, so that the first board built once a screen is open again is sent even if its
        // text is the old one.
        last_sent_.clear();
      }
    } catch (...) {
      log::error(describe_failure(std::current_exception(),
                                  "the pickup screens could not be told of a change"));
    }
    hold.lock();
    // Empty with no screen open or no Ready name: then only changed or stopping wakes the thread.
    due_ = next;
  }
}

}  // namespace mirevo
