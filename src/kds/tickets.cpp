#include "kds/tickets.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace mirevo {
namespace chr = std::chrono;

namespace {

bool take(std::string_view s, std::size_t& pos, char c) {
  return pos < s.size() && s[pos] == c && (++pos, true);
}

// ---- Reading the order's JSON ----

// A field Square sends as text: the text, or a number's JSON form; nullopt
// for an empty value and for true, arrays and objects.
std::optional<std::string> text_of(JsonValue v) {
  if (json_is_empty(v)) return std::nullopt;
  if (const auto text = json_string(v)) return std::string{*text};
  std::string number = json_value_number_text(v);
  return number.empty() ? std::nullopt : std::optional(std::move(number));
}

std::string trimmed_text(JsonValue v) {
  const auto text = text_of(v);
  return text ? std::string{trim_white_space(*text)} : std::string{};
}

// The elements of an array; nothing to walk for any other type.
simdjson::dom::array array_of(JsonValue v) {
  static const JsonDocument EMPTY = *JsonDocument::parse("[]");
  return simdjson::dom::array(v.is_array() ? v : EMPTY.root());
}

std::string display_name(const SquareOrder& order) {
  if (auto name = trimmed_text(json_member(order.json, "ticket_name")); !name.empty()) return name;
  if (order.receipt_number) {
    if (auto name = trim_white_space(*order.receipt_number); !name.empty()) return std::string{name};
  }
  if (auto name = text_of(json_member(order.json, "reference_id")); name && !name->empty()) {
    return *name;
  }
  if (auto name = text_of(json_member(order.json, "id")); name && !name->empty()) return *name;
  return "Square Order";
}

}  // namespace

std::string square_order_id(JsonValue order) { return trimmed_text(json_member(order, "id")); }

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

Quantity quantity_of(JsonValue v) {
  using simdjson::dom::element_type;
  if (json_is_empty(v)) return {};
  switch (v.type()) {
    case element_type::INT64: return {v.get_int64().value_unsafe(), std::nullopt};
    case element_type::UINT64: return {1, json_value_number_text(v)};  // beyond 64-bit signed
    case element_type::DOUBLE: {
      const double amount = v.get_double().value_unsafe();
      if (!(amount > -9.0e18 && amount < 9.0e18)) return {1, json_value_number_text(v)};
      const auto whole = static_cast<std::int64_t>(amount);  // toward zero
      if (static_cast<double>(whole) == amount) return {whole, std::nullopt};
      return {amount > 0 ? whole + 1 : whole, json_value_number_text(v)};
    }
    case element_type::STRING: break;
    default: return {};
  }
  const std::string_view text = trim_white_space(*json_string(v));
  if (text.empty()) return {};
  const auto decimal = read_decimal(text);
  if (decimal && decimal->whole) return {decimal->rounded_up, std::nullopt};
  // Anything else is shown as sent; a text that is no number counts as one.
  return {decimal ? decimal->rounded_up : 1, std::string{text}};
}

// ---- The ticket ----

// A member holding a value of Square's as it is.
void write_field(JsonWriter& out, std::string_view name, JsonValue value) {
  out.key(name);
  write_json(out, value);
}

void write_item(JsonWriter& out, JsonValue line, const ItemExtra& extra) {
  out.begin_object();
  write_field(out, "id", json_member(line, "uid"));
  const auto name = text_of(json_member(line, "name"));
  const std::string_view title = name && !name->empty() ? std::string_view{*name} : "Item";
  out.key("title").text(title);
  out.key("name").text(title);
  const Quantity quantity = quantity_of(json_member(line, "quantity"));
  out.key("quantity").integer(quantity.count);
  write_field(out, "variant_title", json_member(line, "variation_name"));
  out.key("modifiers").begin_array();
  for (JsonValue modifier : array_of(json_member(line, "modifiers"))) {
    const std::string text = trimmed_text(json_member(modifier, "name"));
    if (!text.empty()) out.begin_object().key("key").text("").key("value").text(text).end_object();
  }
  out.end_array();
  write_field(out, "product_id", json_member(line, "catalog_object_id"));
  write_field(out, "variant_id", json_member(line, "catalog_version"));
  if (quantity.exact) out.key("quantity_text").text(*quantity.exact);
  if (extra) extra(out, line);
  out.end_object();
}

void write_total(JsonWriter& out, JsonValue money) {
  out.key("total").begin_object();
  if (json_is_empty(money) || !money.is_object()) {
    out.key("amount").null().key("currency_code").null().end_object();
    return;
  }
  // The divisor is 100 whatever the currency.
  const JsonValue amount = json_member(money, "amount");
  out.key("amount");
  if (amount.is_number()) {
    out.number(amount.get_double().value_unsafe() / 100.0);
  } else {
    out.null();
  }
  write_field(out, "currency_code", json_member(money, "currency"));
  out.end_object();
}

std::int64_t age_seconds(JsonValue created_at, TimePoint now) {
  const auto created = parse_square_datetime(created_at);
  if (!created) return 0;
  // In microseconds: nanoseconds would overflow for instants centuries away.
  const auto age = chr::duration_cast<chr::seconds>(chr::floor<chr::microseconds>(now) - *created)
                       .count();  // toward zero
  return age < 0 ? 0 : age;
}

void write_optional_text(JsonWriter& out, std::string_view name,
                         const std::optional<std::string>& text) {
  out.key(name);
  if (text) {
    out.text(*text);
  } else {
    out.null();
  }
}

}  // namespace

std::optional<std::string> normalize_fulfillment_method(JsonValue value) {
  // Depth first in key order, with an explicit stack so that no nesting
  // depth can exhaust the call stack.
  std::vector<JsonValue> pending{value};
  while (!pending.empty()) {
    const JsonValue v = pending.back();
    pending.pop_back();
    if (const auto text = json_string(v)) {
      if (const auto label = label_of_text(*text)) return std::string{*label};
    } else if (v.is_object()) {
      for (auto key = LABEL_KEYS.rbegin(); key != LABEL_KEYS.rend(); ++key) {
        if (const JsonValue member = json_member(v, *key); !member.is_null()) {
          pending.push_back(member);
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> square_fulfillment_method(JsonValue order) {
  for (const char* key : {"fulfillment_method", "dining_option", "order_fulfillment_method"}) {
    if (auto label = normalize_fulfillment_method(json_member(order, key))) return label;
  }
  for (JsonValue line : array_of(json_member(order, "line_items"))) {
    for (const char* key : {"fulfillment_method", "dining_option", "fulfillment"}) {
      if (auto label = normalize_fulfillment_method(json_member(line, key))) return label;
    }
  }
  for (JsonValue fulfillment : array_of(json_member(order, "fulfillments"))) {
    if (auto label = normalize_fulfillment_method(fulfillment)) return label;
  }
  return std::nullopt;
}

std::string_view ticket_kds_status(const OrderStateRecord& state) {
  return state.status.empty() ? STATUS_ACTIVE : std::string_view{state.status};
}

void write_square_ticket(JsonWriter& out, const SquareOrder& order, const OrderStateRecord& state,
                         TimePoint now, const ItemExtra& item_extra) {
  const JsonValue json = order.json;
  const std::string ticket_name = trimmed_text(json_member(json, "ticket_name"));
  const JsonValue state_text = json_member(json, "state");
  const JsonValue created_at = json_member(json, "created_at");
  out.begin_object();
  out.key("id").text(kds_order_id(square_order_id(json)));
  out.key("name").text(display_name(order));
  write_optional_text(out, "ticket_name",
                      ticket_name.empty() ? std::nullopt : std::optional(ticket_name));
  write_optional_text(out, "fulfillment_method", square_fulfillment_method(json));
  write_field(out, "created_at", created_at);
  write_field(out, "processed_at", json_member(json, "updated_at"));
  out.key("age_seconds").integer(age_seconds(created_at, now));
  out.key("source_name").text("square");
  write_field(out, "source_identifier", json_member(json, "id"));
  write_field(out, "financial_status", state_text);
  out.key("cancelled").boolean(json_string(state_text) == std::optional<std::string_view>{"CANCELED"});
  write_field(out, "location", json_member(json, "location_id"));
  out.key("note").null();
  out.key("attributes").begin_array().end_array();
  write_total(out, json_member(json, "total_money"));
  out.key("items").begin_array();
  for (JsonValue line : array_of(json_member(json, "line_items"))) write_item(out, line, item_extra);
  out.end_array();
  out.key("kds_status").text(ticket_kds_status(state));
  out.key("kds_updated_at").value(state.updated_at);
  out.key("pickup_ready_sent").boolean(false);
  out.key("pickup_ready_sent_at").null();
  out.end_object();
}

std::string serialize_square_order(const SquareOrder& order, const OrderStateRecord& state,
                                   const Clock& clock) {
  JsonWriter out{1024};
  write_square_ticket(out, order, state, clock());
  return std::move(out).take();
}

}  // namespace mirevo
