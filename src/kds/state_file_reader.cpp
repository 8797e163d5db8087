#include "kds/state_file_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <simdjson.h>

#include "json/document.h"
#include "json/guard.h"
#include "json/parser_pool.h"

namespace mirevo {
namespace {

using Json = nlohmann::json;
namespace dom = simdjson::dom;

static_assert(STATE_TEXT_PADDING >= simdjson::SIMDJSON_PADDING);

// Builds the value as nlohmann::json would have parsed it (non-negative
// integers unsigned, objects sorted, the last of duplicate keys winning).
// Depth is bounded by the parser's own limit.
Json to_json(dom::element element) {
  switch (element.type()) {
    case dom::element_type::ARRAY: {
      Json out = Json::array();
      for (dom::element item : dom::array(element)) out.push_back(to_json(item));
      return out;
    }
    case dom::element_type::OBJECT: {
      Json out = Json::object();
      for (dom::key_value_pair field : dom::object(element)) {
        out[std::string{field.key}] = to_json(field.value);
      }
      return out;
    }
    case dom::element_type::INT64: {
      const std::int64_t value = element.get_int64().value_unsafe();
      if (value >= 0) return Json(static_cast<std::uint64_t>(value));
      return Json(value);
    }
    case dom::element_type::UINT64:
      return Json(element.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return Json(element.get_double().value_unsafe());
    case dom::element_type::STRING:
      return Json(std::string{element.get_string().value_unsafe()});
    case dom::element_type::BOOL:
      return Json(element.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      return Json(nullptr);
  }
  return Json(nullptr);
}

// The wanted keys, for a look-up of every key in the file: an open-addressed
// table under a hash of the length and the last eight bytes, where ids
// differ. At 50,000 entries hashing each whole key with std::hash was a fifth
// of a listing.
class WantedKeys {
 public:
  explicit WantedKeys(const std::unordered_set<std::string_view>& wanted) {
    std::size_t size = 16;
    while (size < wanted.size() * 4) size *= 2;
    slots_.resize(size);
    mask_ = size - 1;
    for (const std::string_view key : wanted) {
      std::size_t i = slot_of(key);
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = {key, true};
    }
  }

  [[nodiscard]] bool contains(std::string_view key) const {
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (!slot.used) return false;
      if (slot.key == key) return true;
    }
  }

 private:
  struct Slot {
    std::string_view key;
    bool used = false;
  };

  [[nodiscard]] std::size_t slot_of(std::string_view key) const {
    std::uint64_t tail = 0;
    const std::size_t n = std::min<std::size_t>(key.size(), sizeof tail);
    if (n > 0) std::memcpy(&tail, key.data() + key.size() - n, n);
    constexpr std::uint64_t MIX = 0x9E3779B97F4A7C15ULL;
    const std::uint64_t h = (tail ^ (key.size() * MIX)) * MIX;
    return static_cast<std::size_t>(h >> 32) & mask_;
  }

  std::vector<Slot> slots_;  // a quarter used at most, so probes stay short
  std::size_t mask_ = 0;
};

// Up to eight kept while listings overlap, so that concurrent listings do
// not page-fault fresh buffers for the whole file each time (at 50,000
// entries that was a third of their cost). Once none is reading, two are kept
// whatever the file's size, and more only while they fit in 4 MiB together:
// memory stays a small multiple of the file, and a quiet service with a small
// file (~1,000 entries, as it mostly is) still keeps one per listing in
// flight. The depth limit is the store's own rule for a malformed file.
JsonParserPool& state_parsers() {
  static JsonParserPool pool{MAX_JSON_DEPTH, {.most = 8,
                                              .largest = 32 * 1024 * 1024,
                                              .quiet = 2,
                                              .quiet_budget = 4 * 1024 * 1024}};
  return pool;
}

}  // namespace

ParserLease lease_state_parser() { return state_parsers().lease(); }

std::optional<Json> fast_wanted_orders(ParserLease& parser, const std::string& text,
                                       const std::unordered_set<std::string_view>& wanted) {
  const bool padded = text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING;
  dom::element document;
  if (parser.parse(text, /*realloc_if_needed=*/!padded, document) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  Json orders = Json::object();
  // The last "orders" member counts, as in a parse of the whole document.
  const dom::element stored = json_member(document, "orders");
  if (!stored.is_object()) return orders;
  const WantedKeys keys{wanted};
  for (dom::key_value_pair entry : dom::object(stored)) {
    if (keys.contains(entry.key)) orders[std::string{entry.key}] = to_json(entry.value);
  }
  return orders;
}

}  // namespace mirevo
