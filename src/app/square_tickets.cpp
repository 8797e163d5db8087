#include "app/square_tickets.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace mirevo {
namespace chr = std::chrono;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// ---- Square timestamps ----

// `n` ASCII digits at `pos`, which moves past them.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t end = pos + n; pos < end; ++pos) {
    if (s[pos] < '0' || s[pos] > '9') return std::nullopt;
    value = value * 10 + (s[pos] - '0');
  }
  return value;
}

bool take(std::string_view s, std::size_t& pos, char c) {
  return pos < s.size() && s[pos] == c && (++pos, true);
}

// "HH:MM" at `pos` as minutes, nullopt when out of range (24:00 included).
std::optional<int> hours_minutes(std::string_view s, std::size_t& pos) {
  const auto h = digits(s, pos, 2);
  if (!h || !take(s, pos, ':')) return std::nullopt;
  const auto m = digits(s, pos, 2);
  if (!m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

// YYYY-MM-DD[(T| )HH:MM[:SS[.fraction]][(+|-)HH:MM]], nothing around it.
std::optional<UtcMicros> read_iso(std::string_view s) {
  std::size_t pos = 0;
  const auto y = digits(s, pos, 4);
  const auto mo = y && take(s, pos, '-') ? digits(s, pos, 2) : std::nullopt;
  const auto d = mo && take(s, pos, '-') ? digits(s, pos, 2) : std::nullopt;
  if (!d) return std::nullopt;
  const chr::year_month_day date{chr::year{*y}, chr::month(static_cast<unsigned>(*mo)),
                                 chr::day(static_cast<unsigned>(*d))};
  if (*y < 1 || !date.ok()) return std::nullopt;
  UtcMicros at{chr::sys_days{date}};
  if (pos == s.size()) return at;  // a date alone is midnight
  if (!take(s, pos, 'T') && !take(s, pos, ' ')) return std::nullopt;
  const auto minutes = hours_minutes(s, pos);
  if (!minutes) return std::nullopt;
  at += chr::minutes{*minutes};
  if (take(s, pos, ':')) {
    const auto sec = digits(s, pos, 2);
    if (!sec || *sec > 59) return std::nullopt;
    at += chr::seconds{*sec};
    if (take(s, pos, '.')) {
      const std::size_t first = pos;
      int micros = 0;
      for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
        if (pos - first < 6) micros = micros * 10 + (s[pos] - '0');  // beyond 6 digits: cut
      }
      if (pos == first) return std::nullopt;
      for (std::size_t k = pos - first; k < 6; ++k) micros *= 10;
      at += chr::microseconds{micros};
    }
  }
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos++] == '-' ? -1 : 1;
    const auto offset = hours_minutes(s, pos);
    if (!offset) return std::nullopt;
    at -= chr::minutes{sign * *offset};
  }
  return pos == s.size() ? std::optional(at) : std::nullopt;
}

// ---- Reading the order's JSON ----

const Json& member(const Json& object, const char* key) {
  static const Json absent = nullptr;
  if (!object.is_object()) return absent;
  const auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// Missing, null, "", [], {}, 0 and false.
bool is_empty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_float()) return v.get<double>() == 0.0;
  return v.is_number() && v == 0;
}

// A field Square sends as text: the text, or a number's JSON form; nullopt
// for an empty value and for true, arrays and objects.
std::optional<std::string> text_of(const Json& v) {
  if (is_empty(v)) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

std::string trimmed_text(const Json& v) {
  const auto text = text_of(v);
  return text ? std::string{trim_white_space(*text)} : std::string{};
}

// The array, or nothing to walk for an empty value or any other type.
const Json& array_of(const Json& v) {
  static const Json none = Json::array();
  return v.is_array() ? v : none;
}

std::string display_name(const Json& order) {
  if (auto name = trimmed_text(member(order, "ticket_name")); !name.empty()) return name;
  if (auto name = trimmed_text(member(order, "_receipt_number")); !name.empty()) return name;
  if (auto name = text_of(member(order, "reference_id")); name && !name->empty()) return *name;
  if (auto name = text_of(member(order, "id")); name && !name->empty()) return *name;
  return "Square Order";
}

}  // namespace

std::optional<UtcMicros> parse_square_datetime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string replaced;
  replaced.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == 'Z') {
      replaced += "+00:00";
    } else {
      replaced += c;
    }
  }
  return read_iso(replaced);
}

std::optional<UtcMicros> parse_square_datetime(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_square_datetime(std::string_view{value.get_ref<const std::string&>()});
}

std::string square_order_id(const Json& order) { return trimmed_text(member(order, "id")); }

std::string kds_order_id(std::string_view square_order_id) {
  return std::string{KDS_ORDER_PREFIX}.append(square_order_id);
}

namespace {

// ---- Fulfilment labels ----

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> FULFILLMENT_ALIASES{{
    {"DINE IN", "FOR HERE"},
    {"DINEIN", "FOR HERE"},
    {"FOR HERE", "FOR HERE"},
    {"TAKE OUT", "TO GO"},
    {"TAKEOUT", "TO GO"},
    {"TO GO", "TO GO"},
    {"PICKUP", "PICK UP"},
    {"PICK UP", "PICK UP"},
    {"CURBSIDE PICKUP", "PICK UP"},
    {"DELIVERY", "DELIVERY"},
    {"SHIPMENT", "SHIPMENT"},
}};

constexpr std::array<const char*, 5> LABEL_KEYS{"name", "label", "type", "fulfillment_method",
                                                "dining_option"};

// Trimmed, upper-cased, "_" and "-" as blanks, words joined by single blanks.
std::optional<std::string_view> label_of_text(std::string_view text) {
  const auto upper = upper_ascii(trim_white_space(text));
  if (!upper) return std::nullopt;
  std::string cleaned;
  bool gap = false;
  for (const char c : *upper) {
    if (c == ' ' || c == '_' || c == '-') {
      gap = !cleaned.empty();
    } else {
      if (gap) cleaned += ' ';
      gap = false;
      cleaned += c;
    }
  }
  for (const auto& [alias, label] : FULFILLMENT_ALIASES) {
    if (cleaned == alias) return label;
  }
  return std::nullopt;
}

// ---- Quantities ----

struct Quantity {
  std::int64_t count = 1;
  std::optional<std::string> exact;  // set when the amount is not a whole number
};

struct Decimal {
  std::int64_t rounded_up = 0;
  bool whole = false;  // sign and digits only, as Square sends whole amounts
};

// [sign] digits [. digits], within 64 bits, rounded up: items sold by
// measure must never show a cook less than was ordered.
std::optional<Decimal> read_decimal(std::string_view t) {
  std::size_t pos = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) ++pos;
  const auto is_digit = [&t](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  std::size_t count = 0;
  for (; is_digit(pos); ++pos, ++count) {
    const int digit = t[pos] - '0';
    if (value > (MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  const bool point = take(t, pos, '.');
  bool above = false;
  for (; is_digit(pos); ++pos, ++count) above = above || t[pos] != '0';
  if (pos != t.size() || count == 0) return std::nullopt;
  if (negative) return Decimal{-value, !point};
  if (above && value == MAX) return std::nullopt;
  return Decimal{above ? value + 1 : value, !point};
}

Quantity quantity_of(const Json& v) {
  if (is_empty(v)) return {};
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return {1, v.dump()};
    }
    return {v.get<std::int64_t>(), std::nullopt};
  }
  if (v.is_number_float()) {
    const double amount = v.get<double>();
    if (!(amount > -9.0e18 && amount < 9.0e18)) return {1, v.dump()};
    const auto whole = static_cast<std::int64_t>(amount);  // toward zero
    if (static_cast<double>(whole) == amount) return {whole, std::nullopt};
    return {amount > 0 ? whole + 1 : whole, v.dump()};
  }
  if (!v.is_string()) return {};
  const std::string_view text = trim_white_space(v.get_ref<const std::string&>());
  if (text.empty()) return {};
  const auto decimal = read_decimal(text);
  if (decimal && decimal->whole) return {decimal->rounded_up, std::nullopt};
  // Anything else is shown as sent; a text that is no number counts as one.
  return {decimal ? decimal->rounded_up : 1, std::string{text}};
}

// ---- The ticket ----

OJson copied(const Json& object, const char* key) { return OJson(member(object, key)); }

OJson ticket_item(const Json& line) {
  OJson item;
  item["id"] = copied(line, "uid");
  const auto name = text_of(member(line, "name"));
  const std::string title = name && !name->empty() ? *name : "Item";
  item["title"] = title;
  item["name"] = title;
  const Quantity quantity = quantity_of(member(line, "quantity"));
  item["quantity"] = quantity.count;
  item["variant_title"] = copied(line, "variation_name");
  OJson modifiers = OJson::array();
  for (const Json& modifier : array_of(member(line, "modifiers"))) {
    std::string text = trimmed_text(member(modifier, "name"));
    if (!text.empty()) modifiers.push_back(OJson{{"key", ""}, {"value", std::move(text)}});
  }
  item["modifiers"] = std::move(modifiers);
  item["product_id"] = copied(line, "catalog_object_id");
  item["variant_id"] = copied(line, "catalog_version");
  if (quantity.exact) item["quantity_text"] = *quantity.exact;
  return item;
}

OJson ticket_total(const Json& money) {
  OJson total{{"amount", nullptr}, {"currency_code", nullptr}};
  if (is_empty(money) || !money.is_object()) return total;
  // The divisor is 100 whatever the currency.
  if (const Json& amount = member(money, "amount"); amount.is_number()) {
    total["amount"] = amount.get<double>() / 100.0;
  }
  total["currency_code"] = copied(money, "currency");
  return total;
}

std::int64_t age_seconds(const Json& created_at, TimePoint now) {
  const auto created = parse_square_datetime(created_at);
  if (!created) return 0;
  // In microseconds: nanoseconds would overflow for instants centuries away.
  const auto age = chr::duration_cast<chr::seconds>(chr::floor<chr::microseconds>(now) - *created)
                       .count();  // toward zero
  return age < 0 ? 0 : age;
}

}  // namespace

std::optional<std::string> normalize_fulfillment_method(const Json& value) {
  // Depth first in key order, with an explicit stack so that no nesting
  // depth can exhaust the call stack.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      if (const auto label = label_of_text(v->get_ref<const std::string&>())) {
        return std::string{*label};
      }
    } else if (v->is_object()) {
      for (auto key = LABEL_KEYS.rbegin(); key != LABEL_KEYS.rend(); ++key) {
        if (const auto it = v->find(*key); it != v->end()) pending.push_back(&*it);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> square_fulfillment_method(const Json& order) {
  for (const char* key : {"fulfillment_method", "dining_option", "order_fulfillment_method"}) {
    if (auto label = normalize_fulfillment_method(member(order, key))) return label;
  }
  for (const Json& line : array_of(member(order, "line_items"))) {
    for (const char* key : {"fulfillment_method", "dining_option", "fulfillment"}) {
      if (auto label = normalize_fulfillment_method(member(line, key))) return label;
    }
  }
  for (const Json& fulfillment : array_of(member(order, "fulfillments"))) {
    if (auto label = normalize_fulfillment_method(fulfillment)) return label;
  }
  return std::nullopt;
}

OJson serialize_square_order(const Json& order, const OrderStateRecord& state, const Clock& clock) {
  const TimePoint now = clock();
  const std::string ticket_name = trimmed_text(member(order, "ticket_name"));
  const Json& state_text = member(order, "state");
  OJson ticket;
  ticket["id"] = kds_order_id(square_order_id(order));
  ticket["name"] = display_name(order);
  ticket["ticket_name"] = ticket_name.empty() ? OJson(nullptr) : OJson(ticket_name);
  const auto method = square_fulfillment_method(order);
  ticket["fulfillment_method"] = method ? OJson(*method) : OJson(nullptr);
  ticket["created_at"] = copied(order, "created_at");
  ticket["processed_at"] = copied(order, "updated_at");
  ticket["age_seconds"] = age_seconds(member(order, "created_at"), now);
  ticket["source_name"] = "square";
  ticket["source_identifier"] = copied(order, "id");
  ticket["financial_status"] = OJson(state_text);
  ticket["cancelled"] = state_text.is_string() && state_text.get_ref<const std::string&>() == "CANCELED";
  ticket["location"] = copied(order, "location_id");
  ticket["note"] = nullptr;
  ticket["attributes"] = OJson::array();
  ticket["total"] = ticket_total(member(order, "total_money"));
  OJson items = OJson::array();
  for (const Json& line : array_of(member(order, "line_items"))) items.push_back(ticket_item(line));
  ticket["items"] = std::move(items);
  ticket["kds_status"] = state.status.empty() ? std::string{STATUS_ACTIVE} : state.status;
  ticket["kds_updated_at"] = OJson(state.updated_at);
  ticket["pickup_ready_sent"] = false;
  ticket["pickup_ready_sent_at"] = nullptr;
  return ticket;
}

}  // namespace mirevo
