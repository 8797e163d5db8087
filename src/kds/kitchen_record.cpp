/*
 * Turns kitchen changes, polled orders and the saved state file into KitchenEvent rows and gets
 * them into a KitchenRecordStore. Free functions build the rows; KitchenRecorder delivers them.
 * changed collects a batch that batch_saved hands to submit, and sighted submits new orders
 * directly. submit writes on the caller's thread until a write fails; events then wait in pending_
 * for flush, which run calls on the recorder's own thread along with reconciliation and pruning.
 * mutex_ guards the state these threads share and is released around store calls.
 */
#include "kds/kitchen_record.h"

#include <algorithm>
#include <utility>

#include "base/failure.h"
#include "files/local_file.h"
#include "kds/tickets.h"
#include "log/log.h"
#include "square/datetime.h"

namespace mirevo {
using Json = nlohmann::json;

// The text leaves out the order id, so it tells events apart within one order. An item event for
// subject u1 at 5000 gives "item|u1|5000"; a completion at the same time has no subject and gives
// "completed||5000".
std::string event_key(const KitchenEvent& event) {
  // A sighting is kept once per order: its first one.
  if (event.kind == event_kind::SEEN) return std::string(event_kind::SEEN);
  return event.kind + '|' + event.subject + '|' + std::to_string(event.at_ms);
}

// Both overloads floor to whole milliseconds, so one instant gives one at_ms and therefore one
// key: 1,234,567 microseconds after the epoch becomes 1234.
std::optional<std::int64_t> utc_ms_of(std::string_view text) {
  const std::optional<UtcMicros> at = parse_square_datetime(text);
  if (!at) return std::nullopt;
  return std::chrono::floor<std::chrono::milliseconds>(*at).time_since_epoch().count();
}

std::int64_t utc_ms_of(TimePoint at) {
  return std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
}

namespace {

std::optional<std::int64_t> ms_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return utc_ms_of(value.get_ref<const std::string&>());
}

std::optional<std::string> text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Each event takes its time from the change, not from the clock. reconcile_rows reads updated_at
// from the state file, so a completion stored with the same time gets the same key there and does
// not become a second row.
std::vector<KitchenEvent> events_of_change(const KdsStateChange& change, std::int64_t red_seconds) {
  std::vector<KitchenEvent> events;
  const auto at = [&](const std::string& text) { return utc_ms_of(text); };
  // Returns the new event for the caller to fill, or null when the time was unreadable and nothing
  // was added. The pointer is into the vector, so it must be used before the next add.
  const auto add = [&](std::string_view kind, std::optional<std::int64_t> when) {
    if (!when) return static_cast<KitchenEvent*>(nullptr);
    events.push_back(KitchenEvent{.kind = std::string(kind), .order_id = change.order_id,
                                  .at_ms = *when});
    return &events.back();
  };
  using Kind = KdsStateChange::Kind;
  switch (change.kind) {
    case Kind::order_status:
      // An order Square brought back with new items is no undo of the kitchen's.
      if (change.record.status == STATUS_COMPLETED) {
        if (KitchenEvent* e = add(event_kind::COMPLETED, ms_of(change.record.updated_at))) {
          e->red_seconds = red_seconds;
        }
      } else if (change.record.added_item_ids.empty()) {
        add(event_kind::UNDO, ms_of(change.record.updated_at));
      }
      break;
    case Kind::recall:
      add(event_kind::RECALLED, ms_of(change.record.updated_at));
      break;
    case Kind::void_ack:
      break;  // a screen saw a cancelled order: no kitchen time
    case Kind::item_status:
      if (KitchenEvent* e = add(event_kind::ITEM, at(change.updated_at))) {
        e->subject = change.item_id;
        e->status = change.item_status;
      }
      break;
    case Kind::station:
      if (KitchenEvent* e = add(event_kind::STATION, at(change.updated_at))) {
        e->subject = change.station_id;
        e->status = change.item_status;
      }
      if (change.completed) {
        if (KitchenEvent* e = add(event_kind::COMPLETED, at(change.updated_at))) {
          e->red_seconds = red_seconds;
        }
      }
      break;
  }
  // A handoff is kept on the entry; the same one told again is one row.
  if (change.handed_off_at.is_string()) add(event_kind::HANDOFF, ms_of(change.handed_off_at));
  return events;
}

std::optional<KitchenEvent> sighting_of_ticket(const Json& ticket, std::int64_t seen_ms,
                                               std::int64_t scheduled_lead_seconds) {
  if (!ticket.is_object()) return std::nullopt;
  const std::optional<std::string> id = text_of(ticket, "id");
  const auto created = ms_of(ticket.value("created_at", Json()));
  if (!id || id->empty() || !created) return std::nullopt;
  KitchenEvent event{.kind = std::string(event_kind::SEEN), .order_id = *id, .at_ms = seen_ms};
  event.created_ms = created;
  event.due_ms = ms_of(ticket.value("due_at", Json()));
  event.label = text_of(ticket, "fulfillment_method");
  event.name = text_of(ticket, "name");
  event.location_id = text_of(ticket, "location").value_or("");
  if (event.due_ms && text_of(ticket, "schedule") == std::optional<std::string>("SCHEDULED")) {
    const Json prep = ticket.value("prep_minutes", Json());
    // A prep time of 15 minutes gives a lead of 900 seconds, and 0 gives 0; a missing, negative or
    // fractional one falls back to the lead passed in.
    event.lead_seconds = prep.is_number_integer() && prep.get<std::int64_t>() >= 0
                             ? prep.get<std::int64_t>() * 60
                             : scheduled_lead_seconds;
  }
  Json lines = Json::array();
  if (const auto items = ticket.find("items"); items != ticket.end() && items->is_array()) {
    for (const Json& item : *items) {
      if (!item.is_object()) continue;
      lines.push_back(Json::array({text_of(item, "id").value_or(""),
                                   text_of(item, "name").value_or("Item")}));
    }
  }
  // The replace handler swaps invalid UTF-8 for the replacement character, where the default would
  // throw and lose the sighting.
  event.lines = lines.dump(-1, ' ', false, Json::error_handler_t::replace);
  return event;
}

ReconcileRows reconcile_rows(const Json& orders, std::int64_t since_ms, std::int64_t red_seconds) {
  ReconcileRows rows;
  if (!orders.is_object()) return rows;
  for (const auto& [id, entry] : orders.items()) {
    if (!entry.is_object()) continue;
    const auto at = ms_of(entry.value("updated_at", Json()));
    if (!at || *at < since_ms) continue;
    const std::string status = text_of(entry, "status").value_or("");
    KitchenEvent event{.kind = {}, .order_id = id, .at_ms = *at};
    if (status == STATUS_COMPLETED) {
      event.kind = std::string(event_kind::COMPLETED);
      event.red_seconds = red_seconds;
      rows.completions.push_back(std::move(event));
      continue;
    }
    const auto items = entry.find("item_statuses");
    // An empty object counts like a missing one; null or another type does not, so such an entry
    // gives no recall. An active entry alone does not show that the order was ever completed,
    // which is why these rows are candidates for the store to check against the record.
    const bool no_items = items == entry.end() || (items->is_object() && items->empty());
    if (status == STATUS_ACTIVE && no_items && !entry.contains("station_done")) {
      event.kind = std::string(event_kind::RECALLED);
      rows.recalls.push_back(std::move(event));
    }
  }
  return rows;
}

KitchenRecorder::KitchenRecorder(std::shared_ptr<KitchenRecordStore> store,
                                 RecorderKitchen kitchen, RecorderOptions options)
    : store_(std::move(store)), kitchen_(std::move(kitchen)), options_(std::move(options)) {
  // Started in the body, when the members that run uses are already built. Without a store there
  // is no thread, and changed, batch_saved, sighted and flush return at once.
  if (store_) thread_ = std::thread([this] { run(); });
}

KitchenRecorder::~KitchenRecorder() {
  {
    // Set under the mutex so that run cannot miss it between testing its condition and going to
    // sleep. The join then waits for a store call under way to return.
    const std::lock_guard hold{mutex_};
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void KitchenRecorder::changed(const KdsStateChange& change) {
  if (!store_) return;
  // The threshold is read (from its file) only for a completion, which keeps it.
  const bool completes = change.completed || (change.kind == KdsStateChange::Kind::order_status &&
                                              change.record.status == STATUS_COMPLETED);
  std::vector<KitchenEvent> events =
      events_of_change(change, completes && kitchen_.red_seconds ? kitchen_.red_seconds() : 0);
  for (KitchenEvent& e : events) batch_.push_back(std::move(e));
}

void KitchenRecorder::batch_saved() {
  if (!store_ || batch_.empty()) return;
  std::vector<KitchenEvent> events;
  events.swap(batch_);
  submit(std::move(events));
}

void KitchenRecorder::sighted(const PollResult& result) {
  if (!store_ || !result.ok || !result.orders) return;
  const std::int64_t seen_ms = utc_ms_of(result.at);
  std::vector<KitchenEvent> events;
  std::int64_t lead = -1;
  for (const SquareOrder& order : *result.orders) {
    // Only an order not seen before is made a ticket.
    const std::string square_id = square_order_id(order.json);
    // emplace does the test and the marking in one step: second is false for an id already there,
    // whose first time stays.
    if (square_id.empty() || !seen_.emplace(kds_order_id(square_id), result.at).second) continue;
    const Json ticket = Json::parse(serialize_square_order(order, OrderStateRecord{}), nullptr, false);
    if (lead < 0) lead = kitchen_.scheduled_lead_seconds();
    if (std::optional<KitchenEvent> event = sighting_of_ticket(ticket, seen_ms, lead)) {
      if (!event->location_id.empty()) poll_location_ = event->location_id;
      events.push_back(std::move(*event));
    }
  }
  // What left the poll's window long ago is forgotten; the record keeps the
  // first sighting should it come back.
  const TimePoint forget = result.at - std::chrono::hours(26);
  std::erase_if(seen_, [&](const auto& entry) { return entry.second < forget; });
  // Published before submit, whose stamp gives location_ to events that have none of their own.
  if (!poll_location_.empty()) {
    const std::lock_guard hold{mutex_};
    location_ = poll_location_;
  }
  if (!events.empty()) submit(std::move(events));
}

// Takes mutex_ itself, so it must be called without holding it; std::mutex is not recursive. Fills
// in empty fields only: a sighting keeps the location of its ticket.
void KitchenRecorder::stamp(std::vector<KitchenEvent>& events) {
  std::string location;
  {
    const std::lock_guard hold{mutex_};
    location = location_;
  }
  for (KitchenEvent& e : events) {
    if (e.location_id.empty()) e.location_id = location;
    if (e.pc_name.empty()) e.pc_name = options_.pc_name;
  }
}

// With a capacity of 10000, 9990 waiting and 25 new, the 15 oldest go and dropped_ grows by 15.
// The caller's events are moved from.
void KitchenRecorder::queue(std::vector<KitchenEvent>& events) {
  for (KitchenEvent& e : events) pending_.push_back(std::move(e));
  while (pending_.size() > options_.capacity) {
    pending_.pop_front();
    ++dropped_;
  }
}

void KitchenRecorder::submit(std::vector<KitchenEvent> events) {
  stamp(events);
  {
    // While the database fails, the callers only queue: its retries are the
    // recorder's thread's.
    const std::lock_guard hold{mutex_};
    // A backlog alone is reason enough to queue: new events then go behind the older ones rather
    // than ahead of them.
    if (failing_ || !pending_.empty()) {
      queue(events);
      wake_.notify_all();
      return;
    }
  }
  try {
    // Written without the mutex, so a slow database does not hold up health, location or other
    // submitters. write takes a const reference, so after a throw the events are whole and can be
    // queued.
    store_->write(events);
    const std::lock_guard hold{mutex_};
    last_fault_.clear();
  } catch (...) {
    const std::string fault = describe_failure(
        std::current_exception(), "the kitchen's events could not be written to the database; "
                                  "they wait in memory");
    const std::lock_guard hold{mutex_};
    // A fault with the same text as the last one is not logged again at each retry; a successful
    // write clears the text.
    if (fault != last_fault_) log::error(fault);
    last_fault_ = fault;
    failing_ = true;
    queue(events);
    wake_.notify_all();
  }
}

bool KitchenRecorder::flush() {
  if (!store_) return true;
  // One flush at a time: each takes from the front what it wrote.
  const std::lock_guard flushing{flushing_};
  while (true) {
    std::vector<KitchenEvent> chunk;
    {
      const std::lock_guard hold{mutex_};
      if (pending_.empty()) {
        failing_ = false;
        return true;
      }
      const std::size_t n = std::min<std::size_t>(pending_.size(), 1000);
      // Copied, not moved, so a failed write leaves the events in the queue. 2500 waiting events
      // go out as 1000, 1000 and 500, each in a transaction of its own.
      chunk.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    try {
      store_->write(chunk);
    } catch (...) {
      const std::string fault = describe_failure(std::current_exception(),
                                                 "the kitchen's waiting events could not be written");
      const std::lock_guard hold{mutex_};
      if (fault != last_fault_) log::error(fault);
      last_fault_ = fault;
      failing_ = true;
      return false;
    }
    const std::lock_guard hold{mutex_};
    const std::size_t n = std::min(chunk.size(), pending_.size());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    if (pending_.empty()) {
      failing_ = false;
      last_fault_.clear();
      log::warning("the kitchen's waiting events are written to the database");
    }
  }
}

void KitchenRecorder::reconcile_from(std::filesystem::path state_file) {
  const std::lock_guard hold{mutex_};
  reconcile_ = std::move(state_file);
  wake_.notify_all();
}

void KitchenRecorder::run() {
  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> last_prune;
  // The location until the poll tells it: asked here, where a token's
  // refresh holds up no change.
  if (kitchen_.location) {
    std::string location = kitchen_.location();
    const std::lock_guard hold{mutex_};
    if (location_.empty()) location_ = std::move(location);
  }
  std::unique_lock hold{mutex_};
  // Each pass takes the most pressing job, and continue goes back to the stop test first. A
  // waiting reconciliation comes before pruning, and pruning before the backlog. The mutex is
  // released for each job, as stamp and flush lock it themselves.
  while (!stopping_) {
    if (reconcile_) {
      const std::filesystem::path file = std::move(*reconcile_);
      // Reset before the work, so a reconciliation that fails is logged and not tried again.
      reconcile_.reset();
      hold.unlock();
      try {
        std::string text;
        files::OpenedFile opened = files::open_local_file(file);
        if (opened.kind == platform::FileKind::regular && files::read_opened_file(opened, text)) {
          const std::optional<Json> document = files::parse_local_json(text);
          if (document && document->is_object() && document->contains("orders")) {
            const std::int64_t since =
                utc_ms_of(system_now() - std::chrono::hours(options_.reconcile_window));
            ReconcileRows rows = reconcile_rows((*document)["orders"], since, kitchen_.red_seconds());
            stamp(rows.completions);
            stamp(rows.recalls);
            store_->reconcile(rows.completions, rows.recalls);
          }
        }
      } catch (...) {
        log::error(describe_failure(std::current_exception(),
                                    "the kitchen's record could not be reconciled with the state file"));
      }
      hold.lock();
      continue;
    }
    const bool due_prune = !last_prune || Steady::now() - *last_prune >= options_.prune_every;
    if (due_prune) {
      // Set before the attempt: a prune that fails waits for the next turn instead of repeating at
      // once. The first pass prunes, as last_prune is still empty.
      last_prune = Steady::now();
      hold.unlock();
      try {
        store_->prune(utc_ms_of(system_now() - options_.keep));
      } catch (...) {
        log::error(describe_failure(std::current_exception(),
                                    "the kitchen's old events could not be removed"));
      }
      hold.lock();
      continue;
    }
    if (!pending_.empty()) {
      hold.unlock();
      (void)flush();
      hold.lock();
    }
    // Waiting events are tried again after retry; a notify for newly queued ones does not end the
    // wait, as the condition covers stopping and reconciliation alone.
    wake_.wait_for(hold, options_.retry, [this] { return stopping_ || reconcile_.has_value(); });
  }
}

std::string KitchenRecorder::location() const {
  const std::lock_guard hold{mutex_};
  return location_;
}

nlohmann::ordered_json KitchenRecorder::health() const {
  const std::lock_guard hold{mutex_};
  nlohmann::ordered_json out;
  out["ok"] = !failing_ && pending_.empty();
  out["pending"] = pending_.size();
  out["dropped"] = dropped_;
  return out;
}

}  // namespace mirevo
