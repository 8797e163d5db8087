// The ticket state file as found on disk, fed arbitrary bytes: the reader
// never fails, a listing's records equal a full read of the file, and every
// change leaves a valid file that holds the change and keeps every other
// order's entry as it was; a start that is no state document is moved aside.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/local_file.h"
#include "fuzz_support.h"
#include "kds/state_store.h"

namespace {

namespace fs = std::filesystem;
using mirevo::KdsStateStore;
using mirevo::OrderStateRecord;
using Json = nlohmann::json;

const mirevo::TimePoint FIXED_NOW =
    std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours{3};
constexpr const char* NOW_TEXT = "2026-01-02T03:00:00+00:00";

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out{file, std::ios::binary | std::ios::trunc};
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

// The orders object of a document as a plain full parse sees it.
const Json& orders_in(const std::optional<Json>& document) {
  static const Json none = Json::object();
  if (!document || !document->is_object()) return none;
  const auto it = document->find("orders");
  return it != document->end() && it->is_object() ? *it : none;
}

Json orders_of(const fs::path& file) { return orders_in(mirevo::files::read_local_json(file)); }

// The record as documented, from that full parse.
OrderStateRecord expected_record(const Json& orders, const std::string& id) {
  OrderStateRecord record;
  const auto it = orders.find(id);
  if (it == orders.end() || !it->is_object()) return record;
  if (const auto s = it->find("status");
      s != it->end() && s->is_string() && (*s == "active" || *s == "completed")) {
    record.status = s->get<std::string>();
  }
  if (const auto at = it->find("updated_at"); at != it->end()) record.updated_at = *at;
  if (const auto items = it->find("item_statuses"); items != it->end() && items->is_object()) {
    record.item_statuses = *items;
  }
  return record;
}

bool same(const OrderStateRecord& a, const OrderStateRecord& b) {
  return a.status == b.status && a.updated_at == b.updated_at && a.item_statuses == b.item_statuses;
}

// The ids a listing would ask for: fixed ones, and the file's own first keys.
std::vector<std::string> ids_to_ask(const Json& orders) {
  std::vector<std::string> ids{"square:A", "square:B", ""};
  for (auto it = orders.begin(); it != orders.end() && ids.size() < 6; ++it) ids.push_back(it.key());
  return ids;
}

void check_reads(const KdsStateStore& store, const Json& orders, const std::vector<std::string>& ids) {
  const auto records = store.get_order_states(ids);
  FUZZ_CHECK(records.size() == ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const OrderStateRecord expected = expected_record(orders, ids[i]);
    FUZZ_CHECK(same(records[i], expected));
    FUZZ_CHECK(same(store.get_order_state(ids[i]), expected));
    mirevo::fuzz::check_dumps_as_json(mirevo::order_state_json(records[i]));
  }
}

// After a change of `changed`: the file is a valid state document and every
// other order's entry is what it was before.
Json check_file_after_change(const fs::path& file, const Json& before, const std::string& changed) {
  const auto document = mirevo::files::read_local_json(file);
  FUZZ_CHECK(document && document->is_object());
  const auto orders = document->find("orders");
  FUZZ_CHECK(orders != document->end() && orders->is_object());
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (it.key() == changed) continue;
    const auto kept = orders->find(it.key());
    FUZZ_CHECK(kept != orders->end() && *kept == it.value());
  }
  const auto entry = orders->find(changed);
  FUZZ_CHECK(entry != orders->end() && entry->is_object());
  const auto status = entry->find("status");
  FUZZ_CHECK(status != entry->end() && (*status == "active" || *status == "completed"));
  FUZZ_CHECK(entry->value("updated_at", Json()) == NOW_TEXT);
  return *entry;
}

void check_changes(KdsStateStore& store, const Json& orders, const std::string& id) {
  const fs::path& file = store.state_file();
  const auto change = store.set_item_status(id, "item-1", "completed");
  FUZZ_CHECK(change.status == "completed" && change.updated_at == NOW_TEXT);
  Json entry = check_file_after_change(file, orders, id);
  FUZZ_CHECK(entry["item_statuses"]["item-1"] ==
             (Json{{"status", "completed"}, {"updated_at", NOW_TEXT}}));
  const auto record = store.get_order_state(id);
  FUZZ_CHECK(record.item_statuses.contains("item-1"));

  const auto before = orders_of(file);
  store.set_item_status(id, "item-1", "active");
  entry = check_file_after_change(file, before, id);
  FUZZ_CHECK(!entry["item_statuses"].contains("item-1"));

  store.set_order_status(id, "completed");
  entry = check_file_after_change(file, before, id);
  FUZZ_CHECK(entry["status"] == "completed");

  store.recall_order(id);
  entry = check_file_after_change(file, before, id);
  FUZZ_CHECK(entry["status"] == "active" && entry["item_statuses"] == Json::object());
}

// Beside the state file: no temporary file, and the start moved aside byte
// for byte exactly when it was no state document (a missing or empty file
// has nothing to keep). Removed, for the next input.
void check_folder(const fs::path& file, std::string_view start, const std::optional<Json>& parsed) {
  const bool state_document =
      parsed && parsed->is_object() &&
      (!parsed->contains("orders") || parsed->at("orders").is_object());
  const bool kept = !start.empty() && !state_document;
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path() == file) continue;
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(name.starts_with("kds_square_state.json.broken-"));
    std::ifstream in{entry.path(), std::ios::binary};
    const std::string bytes{std::istreambuf_iterator<char>{in}, {}};
    FUZZ_CHECK(bytes == start);
    ++aside;
    fs::remove(entry.path());
  }
  FUZZ_CHECK(aside == (kept ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = mirevo::fuzz::scratch().path() / "kds_square_state.json";
  const std::string_view bytes{reinterpret_cast<const char*>(data), size};
  write_file(file, bytes);

  const auto parsed = mirevo::files::read_local_json(file);
  if (parsed) {
    FUZZ_CHECK(mirevo::fuzz::well_formed_utf8(bytes));
    // JSON text never holds a raw NUL: no white space, and escaped in a string.
    FUZZ_CHECK(bytes.find('\0') == std::string_view::npos);
  }

  // The store goes first on each step, so that a fault in its own handling
  // of the document shows in its frames rather than in these checks.
  KdsStateStore store{file, mirevo::fixed_clock(FIXED_NOW)};
  const Json& orders = orders_in(parsed);
  const auto ids = ids_to_ask(orders);
  check_reads(store, orders, ids);
  check_changes(store, orders, ids.back());
  check_folder(file, bytes, parsed);
  return 0;
}
