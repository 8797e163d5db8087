#include "app/state_file_reader.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <simdjson.h>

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

// Parsers kept for reuse. A parser's buffers grow with the file, and fresh
// ones cost a page fault per 4 KiB on first use: at 50,000 entries that is
// most of a listing. Only a few are kept, so memory stays bounded by a small
// multiple of the file rather than one per worker thread.
class ParserPool {
 public:
  std::unique_ptr<dom::parser> take() {
    {
      const std::lock_guard hold{mutex_};
      if (!idle_.empty()) {
        std::unique_ptr<dom::parser> parser = std::move(idle_.back());
        idle_.pop_back();
        return parser;
      }
    }
    return std::make_unique<dom::parser>();
  }

  void give_back(std::unique_ptr<dom::parser> parser) {
    if (parser->capacity() > MAX_KEPT_CAPACITY) return;
    const std::lock_guard hold{mutex_};
    if (idle_.size() < MAX_IDLE) idle_.push_back(std::move(parser));
  }

 private:
  static constexpr std::size_t MAX_IDLE = 2;
  static constexpr std::size_t MAX_KEPT_CAPACITY = 32 * 1024 * 1024;
  std::mutex mutex_;
  std::vector<std::unique_ptr<dom::parser>> idle_;
};

ParserPool& parser_pool() {
  static ParserPool pool;
  return pool;
}

// A pooled parser for one call; back to the pool when the call ends.
class PooledParser {
 public:
  PooledParser() : parser_(parser_pool().take()) {}
  ~PooledParser() { parser_pool().give_back(std::move(parser_)); }
  PooledParser(const PooledParser&) = delete;
  PooledParser& operator=(const PooledParser&) = delete;
  dom::parser& operator*() { return *parser_; }

 private:
  std::unique_ptr<dom::parser> parser_;
};

}  // namespace

std::optional<Json> fast_wanted_orders(const std::string& text,
                                       const std::unordered_set<std::string_view>& wanted) {
  PooledParser parser;
  const bool padded = text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING;
  dom::element document;
  if ((*parser).parse(text.data(), text.size(), /*realloc_if_needed=*/!padded).get(document) !=
      simdjson::SUCCESS) {
    return std::nullopt;
  }
  Json orders = Json::object();
  if (!document.is_object()) return orders;
  // The last "orders" member counts, as in a parse of the whole document.
  dom::element last_orders;
  bool found = false;
  for (dom::key_value_pair field : dom::object(document)) {
    if (field.key == "orders") {
      last_orders = field.value;
      found = true;
    }
  }
  if (!found || !last_orders.is_object()) return orders;
  for (dom::key_value_pair entry : dom::object(last_orders)) {
    if (wanted.contains(entry.key)) orders[std::string{entry.key}] = to_json(entry.value);
  }
  return orders;
}

}  // namespace mirevo
