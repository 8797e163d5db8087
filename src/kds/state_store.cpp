#include "kds/state_store.h"
#include "kds/state_events.h"

#include "files/local_file.h"
#include "json/guard.h"
#include "kds/state_file_reader.h"
#include "platform/platform.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace mirevo {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Held from before a load until after the save (or the read); never re-entered.
std::mutex STATE_LOCK;

// A change builds the whole document in memory, which at tens of thousands of
// entries is tens of megabytes. Run on worker threads, each worker's heap
// would keep its own copy of that high-water mark; run here, one heap does.
class ChangeThread {
 public:
  ChangeThread() : thread_([this] { serve(); }) {}
  ~ChangeThread() {
    {
      const std::lock_guard hold{mutex_};
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  ChangeThread(const ChangeThread&) = delete;
  ChangeThread& operator=(const ChangeThread&) = delete;

  // Runs `change` here and gives its result, or throws what it threw.
  template <class F>
  auto run(F&& change) -> decltype(change()) {
    using Result = decltype(change());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(change));
    std::future<Result> done = task->get_future();
    {
      const std::lock_guard hold{mutex_};
      jobs_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return done.get();
  }

 private:
  void serve() {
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
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      job();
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

  // A change leaves the freed copy of the whole document in the heap; with
  // the file growing change by change that would show as ever more memory.
  void release_memory() {
    platform::release_free_memory();
    released_at_ = std::chrono::steady_clock::now();
    trim_pending_ = false;
  }

  static constexpr std::chrono::seconds TRIM_INTERVAL{2};
  static constexpr std::chrono::milliseconds IDLE_BEFORE_TRIM{100};
  bool trim_pending_ = false;  // only the change thread touches these two
  std::chrono::steady_clock::time_point released_at_{};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest exists
};

ChangeThread& change_thread() {
  static ChangeThread thread;
  return thread;
}

Json empty_document() { return Json{{"orders", Json::object()}}; }

// Never fails: whatever cannot be read as a JSON object is the empty document.
Json load_state_unlocked(const fs::path& file) {
  std::optional<Json> read = files::read_local_json(file);
  if (!read || !read->is_object()) return empty_document();
  Json document = std::move(*read);
  if (const auto it = document.find("orders"); it == document.end() || !it->is_object()) {
    document["orders"] = Json::object();
  }
  return document;
}

// The file's text as one version of the file, into `text`; false when there
// is none to read. Parsing it needs no lock and happens after the lock is
// released.
bool read_state_text(const fs::path& file, std::string& text) {
  std::unique_lock hold{STATE_LOCK};
  std::optional<files::OpenedFile> opened = files::open_local_file(file);
  // A save replaces the file by a rename and never writes into it, so a file
  // opened under the lock reads as that version to the end. Only the opening
  // needs the lock: a large file's read then holds up no change and no other
  // listing. Where a rename onto an open file fails, the whole read stays
  // under the lock, or it would make the next save fail.
  if (platform::rename_replaces_open_files()) hold.unlock();
  return opened && files::read_opened_file(*opened, text, STATE_TEXT_PADDING);
}

// The document's `orders` as load_state_unlocked gives it, holding only the
// wanted entries. The whole text is validated (a malformed file is still
// empty), but the entries nobody asked for are never built.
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

// The rename replaces the old file in one step (on Windows a replace-existing
// move), so a reader sees the old document or the new one, never a part.
void save_state_unlocked(const fs::path& file, const fs::path& temp, const Json& document) {
  const std::string text = files::local_file_text(document);  // may throw before any write
  files::replace_file(file, temp, text);
}

// Exactly "active" or "completed", case included.
bool has_valid_status(const Json& entry) {
  const auto it = entry.find("status");
  if (it == entry.end() || !it->is_string()) return false;
  const std::string& status = it->get_ref<const std::string&>();
  return status == STATUS_ACTIVE || status == STATUS_COMPLETED;
}

OrderStateRecord record_of(const Json& orders, const std::string& order_id) {
  OrderStateRecord record;
  const auto it = orders.find(order_id);
  if (it == orders.end() || !it->is_object()) return record;
  const Json& entry = *it;
  if (has_valid_status(entry)) record.status = entry["status"].get<std::string>();
  if (const auto at = entry.find("updated_at"); at != entry.end()) record.updated_at = *at;
  if (const auto items = entry.find("item_statuses"); items != entry.end() && items->is_object()) {
    record.item_statuses = *items;
  }
  return record;
}

// The order's entry, replaced by a new empty one when it is not an object.
Json& entry_of(Json& document, const std::string& order_id) {
  Json& entry = document["orders"][order_id];
  if (!entry.is_object()) entry = Json::object();
  return entry;
}

// One change of one order's entry: on the change thread, under the lock from
// before the load until after the save. `edit` changes the entry and gives
// the call's result.
template <class Edit>
auto change_entry(const fs::path& file, const fs::path& temp, const std::string& order_id,
                  Edit edit) {
  return change_thread().run([&] {
    const std::lock_guard hold{STATE_LOCK};
    Json document = load_state_unlocked(file);
    auto result = edit(entry_of(document, order_id));
    save_state_unlocked(file, temp, document);
    return result;
  });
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
    : state_file_(std::move(state_file)), clock_(std::move(clock)) {}

fs::path KdsStateStore::temp_file() const {
  fs::path temp = state_file_;
  temp.replace_extension(".tmp");
  return temp;
}

// The orders' entries from one read of the file; the read's buffers are
// reused from listing to listing.
Json KdsStateStore::read_wanted(const std::unordered_set<std::string_view>& wanted) const {
  ParserLease lease = lease_state_parser();
  std::string& text = lease.buffer();
  const bool readable = read_state_text(state_file_, text);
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
  OrderStateRecord changed = change_entry(state_file_, temp_file(), order_id, [&](Json& entry) {
    OrderStateRecord record;
    record.status = status;
    record.updated_at = iso_now(clock_);
    entry["status"] = status;
    entry["updated_at"] = record.updated_at;
    // A stored item_statuses that is not an object stays as it is.
    const auto items = entry.find("item_statuses");
    if (items != entry.end() && items->is_object()) record.item_statuses = *items;
    return record;
  });
  notify_state_change(state_file_, {.kind = KdsStateChange::Kind::order_status,
                                    .order_id = order_id, .record = changed});
  return changed;
}

ItemStatusChange KdsStateStore::set_item_status(const std::string& order_id,
                                                const std::string& item_id,
                                                const std::string& status) {
  ItemStatusChange changed = change_entry(state_file_, temp_file(), order_id, [&](Json& entry) {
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
    return change;
  });
  notify_state_change(state_file_, {.kind = KdsStateChange::Kind::item_status,
                                    .order_id = order_id, .item_id = item_id,
                                    .item_status = changed.status,
                                    .updated_at = changed.updated_at});
  return changed;
}

OrderStateRecord KdsStateStore::recall_order(const std::string& order_id) {
  OrderStateRecord changed = change_entry(state_file_, temp_file(), order_id, [&](Json& entry) {
    OrderStateRecord record;
    record.updated_at = iso_now(clock_);
    entry["status"] = STATUS_ACTIVE;
    entry["updated_at"] = record.updated_at;
    entry["item_statuses"] = Json::object();
    return record;
  });
  notify_state_change(state_file_, {.kind = KdsStateChange::Kind::recall,
                                    .order_id = order_id, .record = changed});
  return changed;
}

}  // namespace mirevo
