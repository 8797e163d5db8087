#include "kds/state_store.h"
#include "kds/state_events.h"

#include "base/failure.h"
#include "files/local_file.h"
#include "json/guard.h"
#include "kds/state_file_reader.h"
#include "kds/state_file_text.h"
#include "log/log.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace mirevo {
namespace fs = std::filesystem;
using Json = nlohmann::json;

struct StateStoreShared {
  std::shared_ptr<StateChangeSequence> sequence;
  KdsStateListener* listener = nullptr;
  // Held while the file is opened for reading and while a save renames onto
  // it (on Windows for the whole read: a rename there fails on an open file).
  // Changes need no lock among themselves: the change sequence makes them
  // one batch after another.
  std::mutex lock;
  std::atomic<std::uint64_t> saves{0};
  // The changes saved so far, each change's `seq`; only the change sequence
  // touches it.
  std::uint64_t changes = 0;
};

namespace {

Json empty_document() { return Json{{"orders", Json::object()}}; }

// The change fails; the boundary that answers it logs it.
[[noreturn]] void refuse(const fs::path& file, const char* why, std::error_code error,
                         bool say_error = true) {
  throw ServiceError(FailureKind::read,
                     "the ticket state file " + file.string() + " " + why +
                         "; the change is refused and the file left as it is",
                     say_error ? error.message() : std::string{}, error);
}

// The document a change starts from when the file is not the text this
// process last saved. A missing or empty file is the empty document. A file
// that cannot be read, or is no regular file (a FIFO would block, a folder
// cannot be replaced), refuses the change: treating it as empty would throw
// its entries away. A file that reads but is malformed is moved aside first,
// so none of its bytes is lost.
Json load_for_change(const fs::path& file) {
  std::string text;
  {
    files::OpenedFile opened = files::open_local_file(file);
    switch (opened.kind) {
      case platform::FileKind::missing:
        return empty_document();
      case platform::FileKind::not_regular:
        refuse(file, "is not a regular file (a FIFO, a folder or a device)",
               std::make_error_code(std::errc::invalid_argument), false);
      case platform::FileKind::unreadable:
        refuse(file, "cannot be opened", opened.error);
      case platform::FileKind::regular:
        break;
    }
    if (!files::read_opened_file(opened, text)) refuse(file, "cannot be read", opened.error);
  }  // closed: Windows moves no open file
  if (text.empty()) return empty_document();
  std::optional<Json> parsed = files::parse_local_json(text);
  const bool whole_is_object = parsed && parsed->is_object();
  const auto orders = whole_is_object ? parsed->find("orders") : Json::iterator{};
  const bool has_orders = whole_is_object && orders != parsed->end();
  const bool orders_fit = whole_is_object && (!has_orders || orders->is_object());
  if (!orders_fit) {
    try {
      const fs::path aside = files::move_aside(file, "broken-" + utc_file_stamp());
      log::warning("the ticket state file " + file.string() +
                   " is not a state document; moved aside to " + aside.string() +
                   ", and a new one is started");
    } catch (const fs::filesystem_error& e) {
      refuse(file, "is not a state document and cannot be moved aside", e.code());
    }
  }
  if (!whole_is_object) return empty_document();
  Json document = std::move(*parsed);
  if (!orders_fit || !has_orders) document["orders"] = Json::object();
  return document;
}

// One change of one order's entry, queued for the change sequence. `edit`
// changes the entry (always an object), keeps the caller's result and sets
// `told`, what the listener hears once the change is saved (nothing when
// the edit changed nothing).
struct Change {
  StateStoreShared* store;
  fs::path file;
  std::string order_id;
  std::function<void(Json& entry)> edit;
  std::promise<void> done;
  std::optional<KdsStateChange> told{};
};

// The batch is saved: its changes numbered and told in the order applied.
// A listener's failure is not the callers': it is logged and they go on.
void tell_saved(StateStoreShared& store, std::vector<Change*>& batch) {
  for (Change* c : batch) {
    if (!c->told) continue;
    c->told->seq = ++store.changes;
    if (store.listener == nullptr) continue;
    try {
      store.listener->state_saved(*c->told);
    } catch (...) {
      log::error(describe_failure(std::current_exception(),
                                  "the saved change of " + c->order_id +
                                      " could not be passed on to the screens"));
    }
  }
  if (store.listener == nullptr) return;
  try {
    store.listener->batch_saved();
  } catch (...) {
    log::error(describe_failure(std::current_exception(), "a saved batch could not be recorded"));
  }
}

// The text this sequence last saved, for the one store and file it saved it to.
struct LastSaved {
  const StateStoreShared* store = nullptr;
  fs::path file;
  std::unique_ptr<StateFileText> text;
};

// Applies a batch of changes of one file in arrival order to one document and
// saves it once. A file that still holds the last saved text (compared byte
// for byte) is changed in place of the entries the batch touched; anything
// else is loaded and written whole. Either way the bytes are those of the
// whole rewrite. Every change of the batch fails with the save.
void commit(StateStoreShared& store, const fs::path& file, std::vector<Change*>& batch,
            LastSaved& last) {
  const auto fail_all = [&batch](std::exception_ptr failure) {
    for (Change* c : batch) c->done.set_exception(failure);
  };
  try {
    const bool incremental = last.text && last.store == &store && last.file == file &&
                             last.text->indexed() && files::file_holds(file, last.text->text());
    if (!incremental) last = {};
    Json document;
    std::map<std::string, Json> changed;
    if (!incremental) document = load_for_change(file);
    for (Change* c : batch) {
      Json* entry;
      if (incremental) {
        auto it = changed.find(c->order_id);
        if (it == changed.end()) {
          std::optional<Json> stored = last.text->entry(c->order_id);
          it = changed.emplace(c->order_id, stored ? std::move(*stored) : Json()).first;
        }
        entry = &it->second;
      } else {
        entry = &document["orders"][c->order_id];
      }
      // An entry that is not an object is replaced by a new empty one.
      if (!entry->is_object()) *entry = Json::object();
      c->edit(*entry);
    }
    std::unique_ptr<StateFileText> saved;
    if (incremental) {
      last.text->put(changed);
    } else {
      saved = std::make_unique<StateFileText>(document, platform::line_end());
    }
    const StateFileText& text = incremental ? *last.text : *saved;
    try {
      files::replace_file(file, text.text(), {.rename_guard = &store.lock});
    } catch (const fs::filesystem_error& e) {
      throw ServiceError(FailureKind::save,
                         "saving the ticket state file " + file.string() + " failed; the change is refused",
                         e.what(), e.code());
    }
    store.saves.fetch_add(1, std::memory_order_relaxed);
    if (!incremental) last = {&store, file, std::move(saved)};
  } catch (...) {
    last = {};  // the file is the old text or, after a failed folder flush, the new one
    fail_all(std::current_exception());
    return;
  }
  tell_saved(store, batch);
  for (Change* c : batch) c->done.set_value();
}

}  // namespace

// A change builds the whole document in memory, which at tens of thousands of
// entries is tens of megabytes. Run on worker threads, each worker's heap
// would keep its own copy of that high-water mark; run here, one heap does.
// The changes that queue while a save is in flight are the next batch: one
// save for all of them (group commit), each caller answered once the save
// holding its change is on disk.
class StateChangeSequence {
 public:
  StateChangeSequence() = default;
  ~StateChangeSequence() {
    {
      const std::lock_guard hold{mutex_};
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  StateChangeSequence(const StateChangeSequence&) = delete;
  StateChangeSequence& operator=(const StateChangeSequence&) = delete;

  // Runs `change` in the next batch and returns once it is saved, or throws
  // what failed it. The thread starts with the first change, so a kitchen
  // nobody changes runs none.
  void run(Change& change) {
    std::future<void> done = change.done.get_future();
    {
      const std::lock_guard hold{mutex_};
      if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
      jobs_.push_back(&change);
    }
    wake_.notify_one();
    done.get();
  }

  [[nodiscard]] bool runs_here() const noexcept {
    return std::this_thread::get_id() == thread_id_.load(std::memory_order_relaxed);
  }

 private:
  void serve() {
    thread_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    std::unique_lock hold{mutex_};
    const auto has_work = [this] { return stopping_ || !jobs_.empty(); };
    while (true) {
      if (!trim_pending_) {
        wake_.wait(hold, has_work);
      } else if (!wake_.wait_for(hold, IDLE_BEFORE_TRIM, has_work)) {
        hold.unlock();
        release_memory();
        hold.lock();
        continue;
      }
      if (jobs_.empty()) return;  // stopping, and nothing left to do
      std::vector<Change*> queued;
      queued.swap(jobs_);
      hold.unlock();
      commit_all(queued);
      // Trimming walks every heap: while changes keep coming, at most every
      // few seconds; otherwise once the changes pause.
      if (std::chrono::steady_clock::now() - released_at_ >= TRIM_INTERVAL) {
        release_memory();
      } else {
        trim_pending_ = true;
      }
      hold.lock();
    }
  }

  // One batch per store, each in arrival order.
  void commit_all(std::vector<Change*>& queued) {
    while (!queued.empty()) {
      StateStoreShared* store = queued.front()->store;
      const fs::path file = queued.front()->file;
      std::vector<Change*> batch;
      std::vector<Change*> rest;
      for (Change* c : queued) {
        (c->store == store && c->file == file ? batch : rest).push_back(c);
      }
      if (!runs_here()) {
        // Never: only serve() commits. Said once, to the callers, rather
        // than saving from a second thread.
        const auto failure = std::make_exception_ptr(ServiceError(
            FailureKind::internal, "a change of " + file.string() + " ran off its change sequence"));
        for (Change* c : batch) c->done.set_exception(failure);
      } else {
        commit(*store, file, batch, last_saved_);
      }
      queued.swap(rest);
    }
  }

  // A change leaves the freed copy of the whole document in the heap; with
  // the file growing change by change that would show as ever more memory.
  void release_memory() {
    platform::release_free_memory();
    released_at_ = std::chrono::steady_clock::now();
    trim_pending_ = false;
  }

  static constexpr std::chrono::seconds TRIM_INTERVAL{2};
  static constexpr std::chrono::milliseconds IDLE_BEFORE_TRIM{100};
  bool trim_pending_ = false;  // only the sequence's thread touches these three
  std::chrono::steady_clock::time_point released_at_{};
  LastSaved last_saved_;
  std::atomic<std::thread::id> thread_id_{};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Change*> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

std::shared_ptr<StateChangeSequence> make_change_sequence() {
  return std::make_shared<StateChangeSequence>();
}

namespace {

// The file's text as one version of the file, into `text`; false when there
// is none to read (missing, no regular file, unreadable, a byte-order mark).
// Parsing it needs no lock and happens after the lock is released.
bool read_state_text(StateStoreShared& store, const fs::path& file, std::string& text) {
  std::unique_lock hold{store.lock};
  files::OpenedFile opened = files::open_local_file(file);
  // A save replaces the file by a rename and never writes into it, so a file
  // opened under the lock reads as that version to the end. Only the opening
  // needs the lock: a large file's read then holds up no change and no other
  // listing. Where a rename onto an open file fails, the whole read stays
  // under the lock, or it would make the next save fail.
  if (platform::rename_replaces_open_files()) hold.unlock();
  return files::read_opened_file(opened, text, STATE_TEXT_PADDING) && !files::starts_with_bom(text);
}

// The document's `orders` as a load gives it, holding only the wanted
// entries. The whole text is validated (a malformed file is still empty),
// but the entries nobody asked for are never built.
Json wanted_orders(const std::string* text, const std::unordered_set<std::string_view>& wanted,
                   ParserLease& parser) {
  if (!text) return Json::object();
  if (std::optional<Json> fast = fast_wanted_orders(parser, *text, wanted)) {
    return std::move(*fast);
  }
  // The fast parser refused the text (as it refuses any raw NUL); the slow one
  // has the last word, under the same rules as every read of the file.
  if (files::holds_nul(*text) || !json_nesting_within(*text, MAX_JSON_DEPTH)) return Json::object();
  bool in_orders = false;
  const auto keep = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key) return true;
    const std::string& key = parsed.get_ref<const std::string&>();
    if (depth == 1) return in_orders = key == "orders";
    return depth != 2 || !in_orders || wanted.contains(key);
  };
  Json document = Json::parse(*text, keep, /*allow_exceptions=*/false);
  if (!document.is_object()) return Json::object();  // also a parse failure
  const auto orders = document.find("orders");
  return orders != document.end() && orders->is_object() ? std::move(*orders) : Json::object();
}

// Exactly "active" or "completed", case included.
bool has_valid_status(const Json& entry) {
  const auto it = entry.find("status");
  if (it == entry.end() || !it->is_string()) return false;
  const std::string& status = it->get_ref<const std::string&>();
  return status == STATUS_ACTIVE || status == STATUS_COMPLETED;
}

constexpr const char* ADDED_ITEMS = "added_item_ids";
constexpr const char* STATION_DONE = "station_done";
constexpr const char* HANDED_OFF = "handed_off_at";

// An order that becomes completed again after it was reopened is ready
// anew: the guest has not been handed this completion.
void complete_entry(Json& entry) {
  if (!has_valid_status(entry) || entry["status"] != STATUS_COMPLETED) entry.erase(HANDED_OFF);
  entry["status"] = STATUS_COMPLETED;
  entry.erase(ADDED_ITEMS);
}

// "2026-01-02T03:04:05.123456Z": the time of a handoff as its readers take it.
std::string utc_z_text(TimePoint at) {
  std::string text = utc_timestamp_text(at);
  if (text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
  return text;
}
constexpr const char* VOID_ACKED = "void_acked_at";

// The entry's added items: the texts of its array, anything else ignored.
std::vector<std::string> added_items_of(const Json& entry) {
  std::vector<std::string> ids;
  const auto it = entry.find(ADDED_ITEMS);
  if (it == entry.end() || !it->is_array()) return ids;
  for (const Json& id : *it) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// The record of one entry (an object).
OrderStateRecord record_of_entry(const Json& entry) {
  OrderStateRecord record;
  if (has_valid_status(entry)) record.status = entry["status"].get<std::string>();
  if (const auto at = entry.find("updated_at"); at != entry.end()) record.updated_at = *at;
  if (const auto items = entry.find("item_statuses"); items != entry.end() && items->is_object()) {
    record.item_statuses = *items;
  }
  record.added_item_ids = added_items_of(entry);
  if (const auto done = entry.find(STATION_DONE); done != entry.end() && done->is_object()) {
    record.station_done = *done;
  }
  if (const auto at = entry.find(HANDED_OFF); at != entry.end() && at->is_string()) {
    record.handed_off_at = at->get<std::string>();
  }
  return record;
}

OrderStateRecord record_of(const Json& orders, const std::string& order_id) {
  const auto it = orders.find(order_id);
  if (it == orders.end() || !it->is_object()) return OrderStateRecord{};
  return record_of_entry(*it);
}

}  // namespace

nlohmann::ordered_json order_state_json(const OrderStateRecord& record) {
  nlohmann::ordered_json out;
  out["status"] = record.status;
  out["updated_at"] = record.updated_at;
  out["item_statuses"] = record.item_statuses;
  out["pickup_ready_sent"] = false;
  out["pickup_ready_sent_at"] = nullptr;
  return out;
}

KdsStateStore::KdsStateStore(fs::path state_file, Clock clock)
    : KdsStateStore(std::move(state_file), make_change_sequence(), nullptr, std::move(clock)) {}

KdsStateStore::KdsStateStore(fs::path state_file, std::shared_ptr<StateChangeSequence> sequence,
                             KdsStateListener* listener, Clock clock)
    : state_file_(std::move(state_file)),
      clock_(std::move(clock)),
      shared_(std::make_shared<StateStoreShared>()) {
  shared_->sequence = std::move(sequence);
  shared_->listener = listener;
}

std::uint64_t KdsStateStore::saves() const noexcept {
  return shared_->saves.load(std::memory_order_relaxed);
}

// One change of one order's entry, made on the change sequence in the next
// batch. `edit` changes the entry and gives the call's result; `told` makes
// of that result what the listener hears once it is saved (nullopt:
// nothing). Texts that cannot be written (not valid UTF-8) are refused
// here, before they could fail the save of a whole batch.
template <class Edit, class Told>
auto KdsStateStore::change_entry(const std::string& order_id,
                                 std::initializer_list<std::string_view> texts, Edit edit,
                                 Told told) {
  for (const std::string_view text : texts) (void)Json(text).dump(-1, ' ', /*ensure_ascii=*/true);
  std::optional<decltype(edit(std::declval<Json&>()))> result;
  Change change{shared_.get(), state_file_, order_id, {}, {}};
  change.edit = [&](Json& entry) {
    result = edit(entry);
    change.told = told(*result);
    if (const auto handed = entry.find("handed_off_at"); change.told && handed != entry.end()) {
      change.told->handed_off_at = *handed;
    }
  };
  shared_->sequence->run(change);
  return std::move(*result);
}

// The orders' entries from one read of the file; the read's buffers are
// reused from listing to listing.
Json KdsStateStore::read_wanted(const std::unordered_set<std::string_view>& wanted) const {
  ParserLease lease = lease_state_parser();
  std::string& text = lease.buffer();
  const bool readable = read_state_text(*shared_, state_file_, text);
  return wanted_orders(readable ? &text : nullptr, wanted, lease);
}

OrderStateRecord KdsStateStore::get_order_state(const std::string& order_id) const {
  return record_of(read_wanted({order_id}), order_id);
}

std::vector<OrderStateRecord> KdsStateStore::get_order_states(
    const std::vector<std::string>& order_ids) const {
  std::vector<OrderStateRecord> records;
  records.reserve(order_ids.size());
  const std::unordered_set<std::string_view> wanted(order_ids.begin(), order_ids.end());
  const Json orders = read_wanted(wanted);
  for (const std::string& id : order_ids) records.push_back(record_of(orders, id));
  return records;
}

OrderStateRecord KdsStateStore::set_order_status(const std::string& order_id,
                                                 const std::string& status) {
  OrderStateRecord after;  // the entry as saved, for the listener
  OrderStateRecord changed = change_entry(order_id, {order_id}, [&](Json& entry) {
    OrderStateRecord record;
    record.status = status;
    record.updated_at = iso_now(clock_);
    if (status == STATUS_COMPLETED) complete_entry(entry);
    entry["status"] = status;
    entry["updated_at"] = record.updated_at;
    entry.erase(ADDED_ITEMS);
    if (const auto at = entry.find(HANDED_OFF); at != entry.end() && at->is_string()) {
      record.handed_off_at = at->get<std::string>();
    }
    // A stored item_statuses that is not an object stays as it is.
    const auto items = entry.find("item_statuses");
    if (items != entry.end() && items->is_object()) record.item_statuses = *items;
    after = record_of_entry(entry);
    return record;
  }, [&](const OrderStateRecord&) -> std::optional<KdsStateChange> {
    return KdsStateChange{.kind = KdsStateChange::Kind::order_status, .order_id = order_id,
                          .record = after};
  });
  return changed;
}

ItemStatusChange KdsStateStore::set_item_status(const std::string& order_id,
                                                const std::string& item_id,
                                                const std::string& status) {
  OrderStateRecord after;  // the entry as saved, for the listener
  ItemStatusChange changed = change_entry(order_id, {order_id, item_id}, [&](Json& entry) {
    Json& items = entry["item_statuses"];
    if (!items.is_object()) items = Json::object();
    ItemStatusChange change{status, iso_now(clock_)};
    if (status == STATUS_COMPLETED) {
      items[item_id] = Json{{"status", STATUS_COMPLETED}, {"updated_at", change.updated_at}};
    } else {
      items.erase(item_id);
    }
    entry["updated_at"] = change.updated_at;
    if (!has_valid_status(entry)) entry["status"] = STATUS_ACTIVE;
    after = record_of_entry(entry);
    return change;
  }, [&](const ItemStatusChange& change) -> std::optional<KdsStateChange> {
    return KdsStateChange{.kind = KdsStateChange::Kind::item_status, .order_id = order_id,
                          .record = after, .item_id = item_id, .item_status = change.status,
                          .updated_at = change.updated_at};
  });
  return changed;
}

namespace {

bool item_done(const Json& items, const std::string& id) {
  const auto item = items.find(id);
  if (item == items.end() || !item->is_object()) return false;
  const auto status = item->find("status");
  return status != item->end() && *status == STATUS_COMPLETED;
}

bool station_lists(const Json& stations, const std::string& station, const std::string& id) {
  const auto record = stations.find(station);
  if (record == stations.end() || !record->is_object()) return false;
  const auto ids = record->find("item_ids");
  if (ids == record->end() || !ids->is_array()) return false;
  return std::find(ids->begin(), ids->end(), Json(id)) != ids->end();
}

}  // namespace

StationStatusChange KdsStateStore::set_station_status(const std::string& order_id,
                                                      const StationStatusEdit& edit) {
  std::vector<std::string_view> texts{order_id, edit.station_id};
  for (const std::string& id : edit.item_ids) texts.push_back(id);
  for (const std::string_view text : texts) (void)Json(text).dump(-1, ' ', /*ensure_ascii=*/true);
  StationStatusChange changed = change_entry(order_id, {}, [&](Json& entry) {
    StationStatusChange change;
    change.updated_at = iso_now(clock_);
    Json& items = entry["item_statuses"];
    if (!items.is_object()) items = Json::object();
    Json& stations = entry[STATION_DONE];
    if (!stations.is_object()) stations = Json::object();
    const Json done_item{{"status", STATUS_COMPLETED}, {"updated_at", change.updated_at}};
    if (edit.status == STATUS_COMPLETED) {
      stations[edit.station_id] = Json{{"done_at", change.updated_at}, {"item_ids", edit.item_ids}};
      for (const auto& line : edit.lines) {
        const std::string& id = line.first;
        const bool all_finished = std::all_of(
            line.second.begin(), line.second.end(),
            [&](const std::string& station) { return station_lists(stations, station, id); });
        if (all_finished && !item_done(items, id)) items[id] = done_item;
      }
    } else {
      stations.erase(edit.station_id);
      for (const std::string& id : edit.item_ids) items.erase(id);
    }
    if (stations.empty()) entry.erase(STATION_DONE);
    entry["updated_at"] = change.updated_at;
    if (!has_valid_status(entry)) entry["status"] = STATUS_ACTIVE;
    if (edit.auto_complete && edit.status == STATUS_COMPLETED &&
        entry["status"] != STATUS_COMPLETED) {
      // Every station on the order is done when each of its lines is.
      const bool every_line_done =
          std::all_of(edit.lines.begin(), edit.lines.end(), [&](const auto& line) {
            return item_done(items, line.first) ||
                   std::all_of(line.second.begin(), line.second.end(), [&](const std::string& s) {
                     return station_lists(stations, s, line.first);
                   });
          });
      if (every_line_done) {
        complete_entry(entry);
        change.completed = true;
      }
    }
    change.record.status = entry["status"].get<std::string>();
    change.record.updated_at = change.updated_at;
    change.record.item_statuses = items;
    change.record.added_item_ids = added_items_of(entry);
    if (const auto done = entry.find(STATION_DONE); done != entry.end()) {
      change.record.station_done = *done;
    }
    return change;
  }, [&](const StationStatusChange& change) -> std::optional<KdsStateChange> {
    return KdsStateChange{.kind = KdsStateChange::Kind::station,
                          .order_id = order_id,
                          .record = change.record,
                          .item_status = edit.status,
                          .updated_at = change.updated_at,
                          .station_id = edit.station_id,
                          .item_ids = edit.item_ids,
                          .completed = change.completed};
  });
  return changed;
}

OrderStateRecord KdsStateStore::hand_off_order(const std::string& order_id) {
  OrderStateRecord changed = change_entry(order_id, {order_id}, [&](Json& entry) {
    const TimePoint now = clock_();
    if (!has_valid_status(entry) || entry["status"] != STATUS_COMPLETED) {
      complete_entry(entry);
      entry["updated_at"] = utc_timestamp_text(now);
    }
    // A second handoff of the same completion keeps the first one's time.
    if (const auto at = entry.find(HANDED_OFF); at == entry.end() || !at->is_string()) {
      entry[HANDED_OFF] = utc_z_text(now);
    }
    return record_of_entry(entry);
  }, [&](const OrderStateRecord& record) -> std::optional<KdsStateChange> {
    return KdsStateChange{.kind = KdsStateChange::Kind::order_status, .order_id = order_id,
                          .record = record};
  });
  return changed;
}

OrderStateRecord KdsStateStore::recall_order(const std::string& order_id) {
  OrderStateRecord after;  // the entry as saved, for the listener
  OrderStateRecord changed = change_entry(order_id, {order_id}, [&](Json& entry) {
    OrderStateRecord record;
    record.updated_at = iso_now(clock_);
    entry["status"] = STATUS_ACTIVE;
    entry["updated_at"] = record.updated_at;
    entry["item_statuses"] = Json::object();
    entry.erase(ADDED_ITEMS);
    entry.erase(STATION_DONE);
    after = record_of_entry(entry);
    return record;
  }, [&](const OrderStateRecord&) -> std::optional<KdsStateChange> {
    return KdsStateChange{.kind = KdsStateChange::Kind::recall, .order_id = order_id,
                          .record = after};
  });
  return changed;
}

std::string KdsStateStore::acknowledge_void(const std::string& order_id) {
  using Acked = std::pair<std::string, OrderStateRecord>;
  const Acked acked = change_entry(order_id, {order_id}, [&](Json& entry) {
    std::string at = iso_now(clock_);
    entry[VOID_ACKED] = at;
    return Acked{std::move(at), record_of_entry(entry)};
  }, [&](const Acked& done) -> std::optional<KdsStateChange> {
    return KdsStateChange{.kind = KdsStateChange::Kind::void_ack, .order_id = order_id,
                          .record = done.second, .updated_at = done.first};
  });
  return acked.first;
}

std::optional<OrderStateRecord> KdsStateStore::reopen_with_added_items(
    const std::string& order_id, const std::vector<std::string>& earlier_item_ids,
    const std::vector<std::string>& added_item_ids) {
  // Most polls find nothing to do; only a completed order is changed.
  if (get_order_state(order_id).status != STATUS_COMPLETED) return std::nullopt;
  for (const auto* ids : {&earlier_item_ids, &added_item_ids}) {
    for (const std::string& id : *ids) (void)Json(id).dump(-1, ' ', /*ensure_ascii=*/true);
  }
  OrderStateRecord after;  // the entry as saved, for the listener
  std::optional<OrderStateRecord> changed =
      change_entry(order_id, {order_id}, [&](Json& entry) -> std::optional<OrderStateRecord> {
        if (!has_valid_status(entry) || entry["status"] != STATUS_COMPLETED) return std::nullopt;
        OrderStateRecord record;
        record.updated_at = iso_now(clock_);
        entry["status"] = STATUS_ACTIVE;
        entry["updated_at"] = record.updated_at;
        Json& items = entry["item_statuses"];
        if (!items.is_object()) items = Json::object();
        for (const std::string& id : earlier_item_ids) {
          const auto item = items.find(id);
          if (item == items.end() || !item->is_object() || (*item)["status"] != STATUS_COMPLETED) {
            items[id] = Json{{"status", STATUS_COMPLETED}, {"updated_at", record.updated_at}};
          }
        }
        for (const std::string& id : added_item_ids) items.erase(id);
        record.item_statuses = items;
        entry[ADDED_ITEMS] = added_item_ids;
        record.added_item_ids = added_item_ids;
        after = record_of_entry(entry);
        return record;
      },
      [&](const std::optional<OrderStateRecord>& record) -> std::optional<KdsStateChange> {
        if (!record) return std::nullopt;
        return KdsStateChange{.kind = KdsStateChange::Kind::order_status, .order_id = order_id,
                              .record = after};
      });
  return changed;
}

}  // namespace mirevo
