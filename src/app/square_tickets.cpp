/*
 * Writes one Square order, joined with its stored state, as a JSON ticket. write_square_ticket
 * drives the rest: it reads members from the parsed order, copies some through unchanged and
 * derives others, such as the display name, the age, the fulfilment label and the item quantities.
 * Missing or unusable data gives a fallback or null instead of stopping the ticket. The order's
 * values point into its document, which must outlive the call.
 */
#include "app/square_tickets.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace mirevo {
namespace chr = std::chrono;

namespace {

// ---- Square timestamps ----

// `n` ASCII digits at `pos`, which moves past them.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // A bad digit leaves `pos` at that digit, not at the start, so a caller has to give up and not
  // try another reading from there.
  if (pos + n > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t end = pos + n; pos < end; ++pos) {
    if (s[pos] < '0' || s[pos] > '9') return std::nullopt;
    value = value * 10 + (s[pos] - '0');
  }
  return value;
}

// Moves `pos` only on a match, so the same character can be tested again, as read_iso does with
// 'T' and then a blank.
bool take(std::string_view s, std::size_t& pos, char c) {
  return pos < s.size() && s[pos] == c && (++pos, true);
}

// "HH:MM" at `pos` as minutes, nullopt when out of range (24:00 included).
std::optional<int> hours_minutes(std::string_view s, std::size_t& pos) {
  const auto h = digits(s, pos, 2);
  if (!h || !take(s, pos, ':')) return std::nullopt;
  const auto m = digits(s, pos, 2);
  // The same limits serve clock times and offsets, so an offset may reach 23:59.
  if (!m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

// YYYY-MM-DD[(T| )HH:MM[:SS[.fraction]][(+|-)HH:MM]], nothing around it.
std::optional<UtcMicros> read_iso(std::string_view s) {
  std::size_t pos = 0;
  const auto y = digits(s, pos, 4);
  // Each part is tried only when the one before it was read, so having a day means that year and
  // month hold values too.
  const auto mo = y && take(s, pos, '-') ? digits(s, pos, 2) : std::nullopt;
  const auto d = mo && take(s, pos, '-') ? digits(s, pos, 2) : std::nullopt;
  if (!d) return std::nullopt;
  const chr::year_month_day date{chr::year{*y}, chr::month(static_cast<unsigned>(*mo)),
                                 chr::day(static_cast<unsigned>(*d))};
  // chrono accepts year 0, hence the separate test; ok() refuses days such as 30 February.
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
        // Later digits are still walked over so that the offset can follow: ".1234567" gives
        // 123456 microseconds, while ".25" is padded below to 250000.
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
    // An offset east of UTC is taken off: 12:00+02:00 is 10:00 UTC. A time without an offset is
    // kept as UTC.
    at -= chr::minutes{sign * *offset};
  }
  return pos == s.size() ? std::optional(at) : std::nullopt;
}

// ---- Reading the order's JSON ----

// A field Square sends as text: the text, or a number's JSON form; nullopt
// for an empty value and for true, arrays and objects.
std::optional<std::string> text_of(SquareJson v) {
  if (json_is_empty(v)) return std::nullopt;
  if (const auto text = json_string(v)) return std::string{*text};
  std::string number = square_number_text(v);
  return number.empty() ? std::nullopt : std::optional(std::move(number));
}

// Gives "" both for a value with no text and for one of blanks only, so callers need a single
// test.
std::string trimmed_text(SquareJson v) {
  const auto text = text_of(v);
  return text ? std::string{trim_white_space(*text)} : std::string{};
}

// The elements of an array; nothing to walk for any other type.
simdjson::dom::array array_of(SquareJson v) {
  // Static because values live only as long as their document: an array from a local one would
  // dangle once returned. The type is tested first, since converting an element that is no array
  // throws.
  static const SquareDocument EMPTY = *SquareDocument::parse("[]");
  return simdjson::dom::array(v.is_array() ? v : EMPTY.root());
}

// The first usable name wins: ticket name, receipt number, reference_id, id, then a fixed text.
// The first two are trimmed, so blanks alone fall through to the next; the last two members are
// taken as sent.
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

// A 'Z' is rewritten wherever it stands, and read_iso then refuses one that is not in the place of
// an offset. "2026-01-02Z" is refused too, as an offset needs a time before it.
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

std::optional<UtcMicros> parse_square_datetime(SquareJson value) {
  const auto text = json_string(value);
  return text ? parse_square_datetime(*text) : std::nullopt;
}

// Trimmed, and "" when the order has no usable id.
std::string square_order_id(SquareJson order) { return trimmed_text(json_member(order, "id")); }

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

// The order is the precedence: when several members hold a known label, the earliest key here
// decides.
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
      // A blank is only noted here and written before the next word, so runs shrink to one and
      // none is left at either end: "dine__in-" becomes "DINE IN", which maps to "FOR HERE".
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
  // An absent or unreadable quantity keeps this default, so the item still shows as one.
  std::int64_t count = 1;
  std::optional<std::string> exact;  // set when the amount is not a whole number
};

struct Decimal {
  // For a negative amount, up means toward zero.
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
    // Tested before multiplying, since signed overflow is undefined: value * 10 + digit fits
    // exactly when this is false.
    if (value > (MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  const bool point = take(t, pos, '.');
  bool above = false;
  // Fraction digits add to the count, so ".5" is a number. Beyond that it only matters whether one
  // is not zero: "1.20" gives 2, "1.00" gives 1.
  for (; is_digit(pos); ++pos, ++count) above = above || t[pos] != '0';
  if (pos != t.size() || count == 0) return std::nullopt;
  // Dropping the fraction of a negative amount already rounds it up: "-1.5" gives -1.
  if (negative) return Decimal{-value, !point};
  if (above && value == MAX) return std::nullopt;
  return Decimal{above ? value + 1 : value, !point};
}

// Gives a whole count for each type of value, and keeps the exact text beside it when the count
// alone would lose something.
Quantity quantity_of(SquareJson v) {
  using simdjson::dom::element_type;
  if (json_is_empty(v)) return {};
  switch (v.type()) {
    case element_type::INT64: return {v.get_int64().value_unsafe(), std::nullopt};
    case element_type::UINT64: return {1, square_number_text(v)};  // beyond 64-bit signed
    case element_type::DOUBLE: {
      const double amount = v.get_double().value_unsafe();
      // Casting a double outside the 64-bit range is undefined, so such amounts count as one and
      // keep their text. The negated test catches NaN as well.
      if (!(amount > -9.0e18 && amount < 9.0e18)) return {1, square_number_text(v)};
      const auto whole = static_cast<std::int64_t>(amount);  // toward zero
      if (static_cast<double>(whole) == amount) return {whole, std::nullopt};
      // The cast has already rounded a negative amount up: 2.5 gives 3 and -2.5 gives -2, each
      // with its text.
      return {amount > 0 ? whole + 1 : whole, square_number_text(v)};
    }
    case element_type::STRING: break;
    default: return {};
  }
  // Only strings leave the switch, so json_string has a value here.
  const std::string_view text = trim_white_space(*json_string(v));
  if (text.empty()) return {};
  const auto decimal = read_decimal(text);
  // "2" gives 2 alone; "2.0" gives 2 and "1.5" gives 2, both with the text as sent.
  if (decimal && decimal->whole) return {decimal->rounded_up, std::nullopt};
  // Anything else is shown as sent; a text that is no number counts as one.
  return {decimal ? decimal->rounded_up : 1, std::string{text}};
}

// ---- The ticket ----

// A member holding a value of Square's as it is.
void write_field(JsonWriter& out, std::string_view name, SquareJson value) {
  out.key(name);
  write_json(out, value);
}

void write_item(JsonWriter& out, SquareJson line, const ItemExtra& extra) {
  out.begin_object();
  write_field(out, "id", json_member(line, "uid"));
  const auto name = text_of(json_member(line, "name"));
  // Points into `name`, which must stay alive until the title has been written.
  const std::string_view title = name && !name->empty() ? std::string_view{*name} : "Item";
  out.key("title").text(title);
  out.key("name").text(title);
  const Quantity quantity = quantity_of(json_member(line, "quantity"));
  out.key("quantity").integer(quantity.count);
  write_field(out, "variant_title", json_member(line, "variation_name"));
  out.key("modifiers").begin_array();
  for (SquareJson modifier : array_of(json_member(line, "modifiers"))) {
    const std::string text = trimmed_text(json_member(modifier, "name"));
    // Modifiers without a usable name are left out, so the array may be shorter than Square's.
    if (!text.empty()) out.begin_object().key("key").text("").key("value").text(text).end_object();
  }
  out.end_array();
  write_field(out, "product_id", json_member(line, "catalog_object_id"));
  write_field(out, "variant_id", json_member(line, "catalog_version"));
  if (quantity.exact) out.key("quantity_text").text(*quantity.exact);
  // Runs while the item object is still open, so what it writes becomes further members of the
  // item. An empty function is skipped.
  if (extra) extra(out, line);
  out.end_object();
}

void write_total(JsonWriter& out, SquareJson money) {
  out.key("total").begin_object();
  // Both members are written even without a total, so readers find the same shape either way.
  if (json_is_empty(money) || !money.is_object()) {
    out.key("amount").null().key("currency_code").null().end_object();
    return;
  }
  // The divisor is 100 whatever the currency.
  const SquareJson amount = json_member(money, "amount");
  out.key("amount");
  if (amount.is_number()) {
    // Integers are converted to double first, so 1250 is written as 12.5 and not cut to 12.
    out.number(amount.get_double().value_unsafe() / 100.0);
  } else {
    out.null();
  }
  write_field(out, "currency_code", json_member(money, "currency"));
  out.end_object();
}

std::int64_t age_seconds(SquareJson created_at, TimePoint now) {
  const auto created = parse_square_datetime(created_at);
  if (!created) return 0;
  // In microseconds: nanoseconds would overflow for instants centuries away.
  const auto age = chr::duration_cast<chr::seconds>(chr::floor<chr::microseconds>(now) - *created)
                       .count();  // toward zero
  // A created_at ahead of the clock gives 0, not a negative age.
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

std::optional<std::string> normalize_fulfillment_method(SquareJson value) {
  // Depth first in key order, with an explicit stack so that no nesting
  // depth can exhaust the call stack.
  std::vector<SquareJson> pending{value};
  while (!pending.empty()) {
    const SquareJson v = pending.back();
    pending.pop_back();
    if (const auto text = json_string(v)) {
      // Text that matches no alias does not end the search: {"name": "Lunch", "type": "PICKUP"}
      // goes on to the type and gives "PICK UP".
      if (const auto label = label_of_text(*text)) return std::string{*label};
    } else if (v.is_object()) {
      // Pushed in reverse because the stack hands back the last one first; "name" and all it holds
      // are thus searched before "label". Arrays and numbers are dropped without a look inside.
      for (auto key = LABEL_KEYS.rbegin(); key != LABEL_KEYS.rend(); ++key) {
        if (const SquareJson member = json_member(v, *key); !member.is_null()) {
          pending.push_back(member);
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> square_fulfillment_method(SquareJson order) {
  // The order's own members outrank its line items, and those outrank the fulfillments list.
  // Within each group the first known label is returned, so items with differing labels give the
  // earliest one.
  for (const char* key : {"fulfillment_method", "dining_option", "order_fulfillment_method"}) {
    if (auto label = normalize_fulfillment_method(json_member(order, key))) return label;
  }
  for (SquareJson line : array_of(json_member(order, "line_items"))) {
    for (const char* key : {"fulfillment_method", "dining_option", "fulfillment"}) {
      if (auto label = normalize_fulfillment_method(json_member(line, key))) return label;
    }
  }
  for (SquareJson fulfillment : array_of(json_member(order, "fulfillments"))) {
    if (auto label = normalize_fulfillment_method(fulfillment)) return label;
  }
  return std::nullopt;
}

// The view may point into `state`, so it must not outlive that record.
std::string_view ticket_kds_status(const OrderStateRecord& state) {
  return state.status.empty() ? STATUS_ACTIVE : std::string_view{state.status};
}

// Members appear in the order of these calls, and each object or array opened must be closed
// before the next member of its parent.
void write_square_ticket(JsonWriter& out, const SquareOrder& order, const OrderStateRecord& state,
                         TimePoint now, const ItemExtra& item_extra) {
  const SquareJson json = order.json;
  const std::string ticket_name = trimmed_text(json_member(json, "ticket_name"));
  const SquareJson state_text = json_member(json, "state");
  const SquareJson created_at = json_member(json, "created_at");
  out.begin_object();
  // This id is trimmed and prefixed, whereas source_identifier below repeats Square's value
  // unchanged.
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
  // Compared as optionals, so a missing state or one that is no string gives false and needs no
  // test of its own.
  out.key("cancelled").boolean(json_string(state_text) == std::optional<std::string_view>{"CANCELED"});
  write_field(out, "location", json_member(json, "location_id"));
  out.key("note").null();
  out.key("attributes").begin_array().end_array();
  write_total(out, json_member(json, "total_money"));
  out.key("items").begin_array();
  for (SquareJson line : array_of(json_member(json, "line_items"))) write_item(out, line, item_extra);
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
  // The clock is read once per ticket, and only the age depends on it.
  write_square_ticket(out, order, state, clock());
  return std::move(out).take();
}

}  // namespace mirevo
