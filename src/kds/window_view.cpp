/*
 * Folds successive order reads into one map of the newest copies and turns that map into a shared,
 * sorted list on request. Reading, ageing and receipt updates alter the held entries and mark the
 * ids they changed. Publishing compares those ids with the snapshots last given out, then rebuilds
 * the JSON list, or hands back the previous one if nothing was marked. A change that skips the
 * mark would therefore stay out of both the reported differences and the list.
 */
#include "kds/window_view.h"

#include <algorithm>
#include <stdexcept>

#include "json/writer.h"
#include "kds/tickets.h"
#include "square/datetime.h"

namespace mirevo {
namespace {

std::optional<std::int64_t> version_of(JsonValue order) {
  // Only a number that fits a signed 64-bit integer counts; otherwise the copies are compared by
  // update time.
  const JsonValue version = json_member(order, "version");
  if (version.is_int64()) return version.get_int64().value_unsafe();
  return std::nullopt;
}

}  // namespace

std::size_t WindowView::merge(const SquareOrders& read, UtcMicros oldest,
                              std::optional<UtcMicros> covered_from) {
  std::size_t fresh = 0;
  std::set<std::string> brought;
  for (const SquareOrder& order : read) {
    const auto updated = parse_square_datetime(json_member(order.json, "updated_at"));
    // Runs before the filters below, so an order that is then skipped still moves the newest
    // update time forward.
    if (updated && (!newest_update_ || *updated > *newest_update_)) newest_update_ = updated;
    const auto created = parse_square_datetime(json_member(order.json, "created_at"));
    if (created && *created < oldest) continue;
    const std::string square_id = square_order_id(order.json);
    if (square_id.empty()) continue;
    std::string id = kds_order_id(square_id);
    brought.insert(id);
    const std::optional<std::int64_t> version = version_of(order.json);
    auto held = entries_.find(id);
    if (held != entries_.end()) {
      Entry& entry = held->second;
      // Even an older copy proves the order is still there, so the count restarts before the copy
      // is judged.
      entry.missed = 0;
      // With version 3 held, 4 replaces it and 2 is ignored, whatever their update times. Equal
      // versions with equal times keep the held copy.
      const bool newer = version && entry.version && *version != *entry.version
                             ? *version > *entry.version
                         : updated && entry.updated_at ? *updated > *entry.updated_at
                                                       : true;
      if (!newer) continue;
    } else {
      ++fresh;
      held = entries_.emplace(id, Entry{}).first;
    }
    Entry& entry = held->second;
    // Saved before the entry is overwritten, since a newer copy may come without the number that
    // add_receipt_numbers supplied earlier.
    const std::string receipt = entry.snapshot.receipt_number;
    JsonWriter text;
    write_json(text, order.json);
    entry = Entry{.square_id = square_id,
                  .text = std::move(text).take(),
                  .version = version,
                  .updated_at = updated,
                  .created_at = created,
                  .snapshot = snapshot_of(order),
                  .missed = 0};
    if (entry.snapshot.receipt_number.empty()) entry.snapshot.receipt_number = receipt;
    touched_.insert(std::move(id));
  }
  if (!covered_from) return fresh;
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    // Taken first because erase invalidates the current iterator.
    const auto next = std::next(entry);
    // An order with no readable creation time counts as covered only if the read reaches back to
    // the window's start.
    const bool covered = entry->second.created_at ? *entry->second.created_at > *covered_from
                                                  : *covered_from <= oldest;
    // The count rises only for a covered order the read did not bring: the first miss makes it 1
    // and the order stays, the second makes it 2 and it leaves.
    if (covered && !brought.contains(entry->first) && ++entry->second.missed >= 2) erase(entry);
    entry = next;
  }
  return fresh;
}

void WindowView::erase(std::map<std::string, Entry>::iterator entry) {
  touched_.insert(entry->first);
  entries_.erase(entry);
}

void WindowView::age_out(UtcMicros oldest) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    const auto next = std::next(entry);
    // An order without a creation time never ages out here; only missed whole reads remove it.
    if (entry->second.created_at && *entry->second.created_at < oldest) erase(entry);
    entry = next;
  }
}

void WindowView::add_receipt_numbers(
    const std::unordered_map<std::string, std::string>& by_square_id) {
  for (auto& [id, entry] : entries_) {
    const auto found = by_square_id.find(entry.square_id);
    // An unchanged number leaves the id unmarked, so publish can still reuse its list.
    if (found == by_square_id.end() || found->second == entry.snapshot.receipt_number) continue;
    entry.snapshot.receipt_number = found->second;
    touched_.insert(id);
  }
}

bool WindowView::awaits_another_whole_read() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const auto& entry) { return entry.second.missed > 0; });
}

bool WindowView::lacks_receipt_numbers() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& entry) {
    return !entry.second.snapshot.cancelled && entry.second.snapshot.receipt_number.empty();
  });
}

WindowView::Published WindowView::publish() {
  Published published;
  for (const std::string& id : touched_) {
    const auto was = published_.find(id);
    const auto now = entries_.find(id);
    const OrderSnapshot* after = now == entries_.end() ? nullptr : &now->second.snapshot;
    // Compared before the published snapshot is replaced below, as the old side points into that
    // map. A null side means the order was absent then or is absent now.
    auto change = diff_order(id, was == published_.end() ? nullptr : &was->second, after);
    if (change) published.changes.push_back(std::move(*change));
    if (after) {
      published_[id] = *after;
    } else if (was != published_.end()) {
      published_.erase(was);
    }
  }
  if (orders_ && touched_.empty()) {
    published.orders = orders_;
    return published;
  }
  touched_.clear();
  // Newest created first, as Square lists the window; an order whose
  // created_at cannot be read last.
  std::vector<const Entry*> listed;
  listed.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) listed.push_back(&entry);
  // Two undated orders compare as equal, so the stable sort keeps them in id order.
  std::stable_sort(listed.begin(), listed.end(), [](const Entry* a, const Entry* b) {
    if (a->created_at && b->created_at) return *a->created_at > *b->created_at;
    return a->created_at.has_value() && !b->created_at;
  });
  std::string text = "[";
  for (const Entry* entry : listed) {
    if (text.size() > 1) text += ',';
    text += entry->text;
  }
  text += ']';
  std::optional<JsonDocument> parsed = JsonDocument::parse_in_place(text);
  if (!parsed) throw std::logic_error("the poll's orders no longer read as JSON");
  auto document = std::make_shared<const JsonDocument>(std::move(*parsed));
  std::vector<SquareOrder> orders;
  orders.reserve(listed.size());
  std::size_t at = 0;
  // The array was built from the sorted entries, so the same position pairs an order with its
  // receipt number.
  for (JsonValue order : simdjson::dom::array(document->root())) {
    const std::string& receipt = listed[at++]->snapshot.receipt_number;
    orders.push_back({order, receipt.empty() ? std::nullopt : std::optional(receipt)});
  }
  orders_ = std::make_shared<const SquareOrders>(std::move(document), std::move(orders));
  published.orders = orders_;
  return published;
}

}  // namespace mirevo
