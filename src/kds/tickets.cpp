#include "kds/tickets.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <span>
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

}  // namespace

std::string square_ticket_name(const SquareOrder& order) {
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

// ---- Fulfilment details ----

std::optional<std::string> nonempty(std::string text) {
  return text.empty() ? std::nullopt : std::optional(std::move(text));
}

// Square's measurement units by their enum names, as a cook reads them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 39> UNIT_WORDS{{
    {"IMPERIAL_WEIGHT_OUNCE", "oz"},   {"IMPERIAL_POUND", "lb"},
    {"IMPERIAL_STONE", "st"},          {"METRIC_MILLIGRAM", "mg"},
    {"METRIC_GRAM", "g"},              {"METRIC_KILOGRAM", "kg"},
    {"GENERIC_FLUID_OUNCE", "fl oz"},  {"GENERIC_SHOT", "shot"},
    {"GENERIC_CUP", "cup"},            {"GENERIC_PINT", "pt"},
    {"GENERIC_QUART", "qt"},           {"GENERIC_GALLON", "gal"},
    {"IMPERIAL_CUBIC_INCH", "cu in"},  {"IMPERIAL_CUBIC_FOOT", "cu ft"},
    {"IMPERIAL_CUBIC_YARD", "cu yd"},  {"METRIC_MILLILITER", "ml"},
    {"METRIC_LITER", "l"},             {"IMPERIAL_INCH", "in"},
    {"IMPERIAL_FOOT", "ft"},           {"IMPERIAL_YARD", "yd"},
    {"IMPERIAL_MILE", "mi"},           {"METRIC_MILLIMETER", "mm"},
    {"METRIC_CENTIMETER", "cm"},       {"METRIC_METER", "m"},
    {"METRIC_KILOMETER", "km"},        {"IMPERIAL_ACRE", "acre"},
    {"IMPERIAL_SQUARE_INCH", "sq in"}, {"IMPERIAL_SQUARE_FOOT", "sq ft"},
    {"IMPERIAL_SQUARE_YARD", "sq yd"}, {"IMPERIAL_SQUARE_MILE", "sq mi"},
    {"METRIC_SQUARE_CENTIMETER", "cm²"}, {"METRIC_SQUARE_METER", "m²"},
    {"METRIC_SQUARE_KILOMETER", "km²"}, {"GENERIC_MILLISECOND", "ms"},
    {"GENERIC_SECOND", "s"},           {"GENERIC_MINUTE", "min"},
    {"GENERIC_HOUR", "h"},             {"GENERIC_DAY", "day"},
    {"UNIT", "unit"},
}};

// A line's `quantity_unit` as a short text: a custom unit's abbreviation
// (else its name), or the word for Square's standard unit; nullopt when
// Square gives none that is known.
std::optional<std::string> unit_text(JsonValue quantity_unit) {
  const JsonValue unit = json_member(quantity_unit, "measurement_unit");
  if (!unit.is_object()) return std::nullopt;
  const JsonValue custom = json_member(unit, "custom_unit");
  if (auto text = nonempty(trimmed_text(json_member(custom, "abbreviation")))) return text;
  if (auto text = nonempty(trimmed_text(json_member(custom, "name")))) return text;
  for (const char* key : {"weight_unit", "volume_unit", "length_unit", "area_unit", "time_unit",
                          "generic_unit"}) {
    const auto name = json_string(json_member(unit, key));
    if (!name) continue;
    for (const auto& [known, word] : UNIT_WORDS) {
      if (*name == known) return std::string{word};
    }
  }
  return std::nullopt;
}

// The details object of a fulfilment, whichever of Square's three it has.
JsonValue fulfillment_details(JsonValue fulfillment) {
  for (const char* key : {"pickup_details", "delivery_details", "shipment_details"}) {
    if (const JsonValue details = json_member(fulfillment, key); details.is_object()) return details;
  }
  return json_null();
}

// An ISO 8601 duration such as "PT20M" or "P1DT1H30M" in whole minutes,
// rounded up (a lead time is never cut short); weeks, days, hours, minutes
// and seconds, each a number with an optional fraction. Years and months
// have no fixed length and give nullopt, as does anything unreadable.
std::optional<std::int64_t> duration_minutes(std::string_view t) {
  std::size_t pos = 0;
  if (!take(t, pos, 'P')) return std::nullopt;
  constexpr std::array<std::pair<char, double>, 2> DATE_UNITS{{{'W', 604800.0}, {'D', 86400.0}}};
  constexpr std::array<std::pair<char, double>, 3> TIME_UNITS{{{'H', 3600.0}, {'M', 60.0}, {'S', 1.0}}};
  double seconds = 0;
  bool any = false;
  bool in_time = false;
  std::size_t next_unit = 0;  // units must come in order, each at most once
  while (pos < t.size()) {
    if (!in_time && take(t, pos, 'T')) {
      in_time = true;
      next_unit = 0;
      if (pos == t.size()) return std::nullopt;
      continue;
    }
    const std::size_t start = pos;
    while (pos < t.size() && ((t[pos] >= '0' && t[pos] <= '9') || t[pos] == '.' || t[pos] == ',')) ++pos;
    if (pos == start || pos == t.size()) return std::nullopt;
    std::string number{t.substr(start, pos - start)};
    for (char& c : number) c = c == ',' ? '.' : c;
    if (number.find('.') != number.rfind('.') || number == ".") return std::nullopt;
    const double amount = std::strtod(number.c_str(), nullptr);
    const char unit = t[pos++];
    bool matched = false;
    const auto units = in_time ? std::span<const std::pair<char, double>>{TIME_UNITS}
                               : std::span<const std::pair<char, double>>{DATE_UNITS};
    for (std::size_t k = next_unit; k < units.size(); ++k) {
      if (units[k].first == unit) {
        seconds += amount * units[k].second;
        next_unit = k + 1;
        matched = true;
        break;
      }
    }
    if (!matched) return std::nullopt;
    any = true;
  }
  if (!any || !(seconds < 1.0e12)) return std::nullopt;
  return static_cast<std::int64_t>(std::ceil(seconds / 60.0 - 1e-9));
}

// What the ticket tells of the guest and the time: each member from the
// first fulfilment that gives it. A cancelled or failed fulfilment counts
// only when the order has no other: its time no longer holds.
struct FulfillmentFacts {
  std::optional<std::string> recipient_name;
  std::optional<std::string> due_at;
  std::optional<std::string> schedule;
  std::optional<std::int64_t> prep_minutes;
  std::optional<std::string> note;
};

bool ended(JsonValue fulfillment) {
  const auto state = json_string(json_member(fulfillment, "state"));
  return state == std::optional<std::string_view>{"CANCELED"} ||
         state == std::optional<std::string_view>{"FAILED"};
}

FulfillmentFacts fulfillment_facts(JsonValue order) {
  FulfillmentFacts facts;
  const auto fulfillments = array_of(json_member(order, "fulfillments"));
  bool any_live = false;
  for (JsonValue fulfillment : fulfillments) any_live = any_live || !ended(fulfillment);
  for (JsonValue fulfillment : fulfillments) {
    if (any_live && ended(fulfillment)) continue;
    const JsonValue details = fulfillment_details(fulfillment);
    if (!details.is_object()) continue;
    if (!facts.recipient_name) {
      facts.recipient_name =
          nonempty(trimmed_text(json_member(json_member(details, "recipient"), "display_name")));
    }
    if (!facts.due_at) {
      for (const char* key : {"pickup_at", "deliver_at", "expected_shipped_at"}) {
        const auto text = json_string(json_member(details, key));
        if (text && !trim_white_space(*text).empty()) {
          facts.due_at = std::string{*text};
          break;
        }
      }
    }
    if (!facts.schedule) {
      const auto upper = upper_ascii(trimmed_text(json_member(details, "schedule_type")));
      if (upper && (*upper == "ASAP" || *upper == "SCHEDULED")) facts.schedule = std::string{*upper};
    }
    if (!facts.prep_minutes) {
      if (const auto text = json_string(json_member(details, "prep_time_duration"))) {
        facts.prep_minutes = duration_minutes(trim_white_space(*text));
      }
    }
    if (!facts.note) facts.note = nonempty(trimmed_text(json_member(details, "note")));
  }
  return facts;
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

// ---- The ticket ----

// A member holding a value of Square's as it is.
void write_field(JsonWriter& out, std::string_view name, JsonValue value) {
  out.key(name);
  write_json(out, value);
}

void write_item(JsonWriter& out, JsonValue line, const ItemExtra& extra, const ItemExtra& end) {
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
  // The listing's own member (kds_status) comes right after the members
  // every ticket item has always had (through variant_id), so a screen that
  // knows only those finds them in place; this conversion's additions follow.
  if (extra) extra(out, line);
  write_optional_text(out, "note", nonempty(trimmed_text(json_member(line, "note"))));
  write_optional_text(out, "quantity_unit", unit_text(json_member(line, "quantity_unit")));
  if (quantity.exact) out.key("quantity_text").text(*quantity.exact);
  if (end) end(out, line);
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

}  // namespace

std::optional<std::string> normalize_fulfillment_method(JsonValue value) {
  // Depth first in key order.
  return json_depth_first(value, [](JsonValue v, const auto& push) -> std::optional<std::string> {
    if (const auto text = json_string(v)) {
      if (const auto label = label_of_text(*text)) return std::string{*label};
    } else if (v.is_object()) {
      for (auto key = LABEL_KEYS.rbegin(); key != LABEL_KEYS.rend(); ++key) {
        if (const JsonValue member = json_member(v, *key); !member.is_null()) push(member);
      }
    }
    return std::nullopt;
  });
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
                         TimePoint now, const ItemExtra& item_extra, const ItemExtra& item_end,
                         const TicketExtra& ticket_end) {
  const JsonValue json = order.json;
  const std::string ticket_name = trimmed_text(json_member(json, "ticket_name"));
  const JsonValue state_text = json_member(json, "state");
  const JsonValue created_at = json_member(json, "created_at");
  out.begin_object();
  out.key("id").text(kds_order_id(square_order_id(json)));
  out.key("name").text(square_ticket_name(order));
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
  for (JsonValue line : array_of(json_member(json, "line_items"))) write_item(out, line, item_extra, item_end);
  out.end_array();
  out.key("kds_status").text(ticket_kds_status(state));
  out.key("kds_updated_at").value(state.updated_at);
  out.key("pickup_ready_sent").boolean(false);
  out.key("pickup_ready_sent_at").null();
  // Added after the members every ticket has always had, so their order
  // stays: the guest and the time.
  const FulfillmentFacts facts = fulfillment_facts(json);
  write_optional_text(out, "recipient_name", facts.recipient_name);
  write_optional_text(out, "due_at", facts.due_at);
  write_optional_text(out, "schedule", facts.schedule);
  out.key("prep_minutes");
  if (facts.prep_minutes) {
    out.integer(*facts.prep_minutes);
  } else {
    out.null();
  }
  write_optional_text(out, "fulfillment_note", facts.note);
  // Only on a ticket brought back: the items Square added after the
  // kitchen had completed it.
  if (!state.added_item_ids.empty()) {
    out.key("added_item_ids").begin_array();
    for (const std::string& id : state.added_item_ids) out.text(id);
    out.end_array();
  }
  if (ticket_end) ticket_end(out);
  out.end_object();
}

std::optional<std::string> square_recipient_name(JsonValue order) {
  return fulfillment_facts(order).recipient_name;
}

std::string serialize_square_order(const SquareOrder& order, const OrderStateRecord& state,
                                   const Clock& clock) {
  JsonWriter out{1024};
  write_square_ticket(out, order, state, clock());
  return std::move(out).take();
}

}  // namespace mirevo
