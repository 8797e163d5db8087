/*
 * Keeps the state file's text together with the place of each order's entry in it, so that
 * changing a few orders copies the other entries as they are instead of writing them anew. The
 * constructor writes the whole document once and place_entries records the offsets; entry parses a
 * single value, and put merges changes in and renews the offsets. The entries stay sorted by key,
 * which both the look-up and the merge rely on. put does not check indexed_, so it needs a text
 * whose orders were placed.
 */
#include "kds/state_file_text.h"

#include <algorithm>
#include <utility>

#include "files/local_file.h"

namespace mirevo {
namespace {

using Json = nlohmann::json;

// The escaped, quoted key, as the writer puts it before the colon.
std::string key_token(const std::string& key) { return Json(key).dump(-1, ' ', /*ensure_ascii=*/true); }

// Where `orders` sits in the whole rewrite: its key on a line of its own at
// the top level (two spaces), its entries' keys on lines of four, their
// values' own lines deeper, and texts never hold a raw line break. These
// rules find every entry, and only entries, in one pass.
constexpr std::string_view ORDERS_KEY = "  \"orders\": ";
constexpr std::string_view ENTRY_INDENT = "    ";

}  // namespace

StateFileText::StateFileText(const Json& document, std::string_view line_end)
    : line_end_(line_end), text_(files::local_file_text(document, line_end)) {
  const auto orders = document.find("orders");
  indexed_ = orders != document.end() && orders->is_object() && place_entries(*orders);
  // place_entries may stop halfway, and a partial index must not be used.
  if (!indexed_) entries_.clear();
}

bool StateFileText::place_entries(const Json& orders) {
  const std::string key_line = line_end_ + std::string{ORDERS_KEY};
  const std::size_t at = text_.find(key_line);
  if (at == std::string::npos) return false;
  orders_open_ = at + key_line.size();
  if (orders.empty()) return text_.compare(orders_open_, 2, "{}") == 0;
  if (text_.compare(orders_open_, 1, "{") != 0) return false;

  const std::string entry_start = line_end_ + std::string{ENTRY_INDENT} + "\"";
  // Only the brace closing the orders has exactly two spaces before it; an entry's own closing
  // brace stands deeper.
  const std::size_t close = text_.find(line_end_ + "  }", orders_open_);
  if (close == std::string::npos) return false;
  entries_.reserve(orders.size());
  auto stored = orders.begin();
  std::size_t line = orders_open_ + 1;
  while (true) {
    // Text and document are walked in step, so each key found must be the next one stored; any
    // mismatch gives up the index.
    if (stored == orders.end() || text_.compare(line, entry_start.size(), entry_start) != 0) return false;
    const std::size_t begin = line + line_end_.size() + ENTRY_INDENT.size();
    const std::string token = key_token(stored.key());
    if (text_.compare(begin, token.size(), token) != 0 ||
        text_.compare(begin + token.size(), 2, ": ") != 0) {
      return false;
    }
    // With a one-character line end and the opening brace at 100, the line starts at 101, the key
    // "A" at 106 and its value at 111.
    const std::size_t value = begin + token.size() + 2;
    const std::size_t next = text_.find(entry_start, value);
    // A match beyond the closing brace belongs to a later top-level member. The last entry ends at
    // the line break before the brace, the others just before their comma.
    const bool last = next == std::string::npos || next > close;
    if (!last && text_[next - 1] != ',') return false;
    entries_.push_back({stored.key(), begin, value, last ? close : next - 1});
    ++stored;
    if (last) return stored == orders.end();
    line = next;
  }
}

std::string StateFileText::entry_text(const std::string& key, const Json& value) const {
  std::string out = key_token(key);
  out += ": ";
  const std::string dumped = value.dump(2, ' ', /*ensure_ascii=*/true);
  out.reserve(out.size() + dumped.size() + dumped.size() / 4);
  for (const char c : dumped) {
    // Line breaks within texts are escaped, so a raw one is always layout. Each gets the file's
    // line end and four more spaces, as the value was dumped as if at the top level.
    if (c == '\n') {
      out += line_end_;
      out += ENTRY_INDENT;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Json> StateFileText::entry(const std::string& order_id) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), order_id,
                                   [](const Entry& e, const std::string& key) { return e.key < key; });
  if (it == entries_.end() || it->key != order_id) return std::nullopt;
  return Json::parse(std::string_view{text_}.substr(it->value, it->end - it->value));
}

void StateFileText::put(const std::map<std::string, Json>& changed) {
  if (changed.empty()) return;
  // Every text first: a value that cannot be written changes nothing.
  std::vector<std::string> texts;
  texts.reserve(changed.size());
  std::size_t added = 0;
  for (const auto& [key, value] : changed) {
    texts.push_back(entry_text(key, value));
    added += texts.back().size() + line_end_.size() + ENTRY_INDENT.size() + 1;
  }

  const std::string separator = "," + line_end_ + std::string{ENTRY_INDENT};
  std::string out;
  out.reserve(text_.size() + added + line_end_.size() + 2);
  std::vector<Entry> placed;
  placed.reserve(entries_.size() + changed.size());
  const bool was_empty = entries_.empty();
  // Where the untouched end of the old text starts: at the closing brace of an empty "{}",
  // otherwise right after the last entry.
  const std::size_t tail = was_empty ? orders_open_ + 1 : entries_.back().end;
  if (was_empty) {
    out.append(text_, 0, orders_open_ + 1);
    out += line_end_;
    out += ENTRY_INDENT;
  } else {
    out.append(text_, 0, entries_.front().begin);
  }

  const auto before = [](const Entry& e, const std::string& key) { return e.key < key; };
  std::size_t i = 0;
  auto change = changed.begin();
  std::size_t text_index = 0;
  bool first = true;
  // Merges two sorted lists. With A and C stored and B and C changed, A is copied, B inserted, and
  // the new C written while the old one is skipped.
  while (i < entries_.size() || change != changed.end()) {
    if (!first) out += separator;
    first = false;
    if (change != changed.end() && (i == entries_.size() || change->first <= entries_[i].key)) {
      if (i < entries_.size() && entries_[i].key == change->first) ++i;  // replaced
      const std::string& entry = texts[text_index++];
      const std::size_t begin = out.size();
      placed.push_back({change->first, begin, begin + key_token(change->first).size() + 2,
                        begin + entry.size()});
      out += entry;
      ++change;
      continue;
    }
    // The unchanged entries up to the next changed key, copied in one piece
    // with the separators between them.
    const std::size_t run_end =
        change == changed.end()
            ? entries_.size()
            : static_cast<std::size_t>(
                  std::lower_bound(entries_.begin() + static_cast<std::ptrdiff_t>(i), entries_.end(),
                                   change->first, before) -
                  entries_.begin());
    // The run holds at least one entry, since the next change, if there is one, sorts after entry
    // i. So run_end - 1 is valid and the loop moves on.
    const std::size_t from = entries_[i].begin;
    const std::size_t shift = out.size() - from;  // modular: the copy may move either way
    out.append(text_, from, entries_[run_end - 1].end - from);
    for (; i < run_end; ++i) {
      Entry& e = entries_[i];
      placed.push_back({std::move(e.key), e.begin + shift, e.value + shift, e.end + shift});
    }
  }
  // The old "{}" had no line break inside, so the closing brace is put on its own line.
  if (was_empty) {
    out += line_end_;
    out += "  ";
  }
  out.append(text_, tail, std::string::npos);
  // Text and offsets belong together and are replaced together. orders_open_ stays right because
  // everything up to the brace was copied unchanged.
  text_ = std::move(out);
  entries_ = std::move(placed);
}

}  // namespace mirevo
