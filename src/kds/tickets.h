// Square orders as the display receives them (tickets). Pure: no I/O,
// inputs unchanged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/document.h"
#include "json/writer.h"
#include "kds/state_store.h"
#include "square/datetime.h"
#include "square/orders.h"
#include "text/unicode.h"
#include "text/utc_time.h"

namespace mirevo {

inline constexpr std::string_view KDS_ORDER_PREFIX = "square:";

// One of "FOR HERE", "TO GO", "PICK UP", "DELIVERY", "SHIPMENT" for a text
// that cleans to one of the aliases, or for an object whose name, label,
// type, fulfillment_method or dining_option (tried in this order, nested
// objects searched to any depth) gives one; nullopt otherwise.
[[nodiscard]] std::optional<std::string> normalize_fulfillment_method(JsonValue value);
// The order's own fields, then its line items, then its fulfillments.
[[nodiscard]] std::optional<std::string> square_fulfillment_method(JsonValue order);

// The order's `id` as text, trimmed; "" when it is missing or not usable.
[[nodiscard]] std::string square_order_id(JsonValue order);
// The name a ticket shows: the order's ticket name, receipt number,
// reference id or id, the first that is there.
[[nodiscard]] std::string square_ticket_name(const SquareOrder& order);
// The guest's name as the ticket's recipient_name gives it, or nullopt.
[[nodiscard]] std::optional<std::string> square_recipient_name(JsonValue order);
// "square:" + the trimmed Square order id: the key of the order's state and
// the ticket's `id`.
[[nodiscard]] std::string kds_order_id(std::string_view square_order_id);

// A ticket's `kds_status`: the record's status, "active" when it has none.
[[nodiscard]] std::string_view ticket_kds_status(const OrderStateRecord& state);

// Writes more members into each ticket item, given its line, right after
// the members every item has always had (through variant_id) and before
// this conversion's additions.
using ItemExtra = std::function<void(JsonWriter& out, JsonValue line)>;
// Writes more members at the very end of a ticket.
using TicketExtra = std::function<void(JsonWriter& out)>;

// One Square order and its state record as a ticket, the fields in the
// display's order, written as JSON. Added after the members every ticket
// has always had (so their order stays): on
// each item `note` (the line's note, trimmed, or null) and `quantity_unit`
// (the unit of an amount sold by measure, as "lb", "kg" or a custom unit's
// abbreviation, or null), and for a line whose quantity is not a whole
// number `quantity_text`, the exact amount (its `quantity` is rounded up: a
// cook never sees less than was ordered); on the ticket `recipient_name`,
// `due_at` (Square's text), `schedule` ("ASAP", "SCHEDULED"),
// `prep_minutes` and `fulfillment_note`, each from the first fulfilment that
// gives it (cancelled and failed ones only when there is no other), or null.
// `item_end` writes members after every other member of each item,
// `ticket_end` after every other member of the ticket.
void write_square_ticket(JsonWriter& out, const SquareOrder& order, const OrderStateRecord& state,
                         TimePoint now, const ItemExtra& item_extra = {},
                         const ItemExtra& item_end = {}, const TicketExtra& ticket_end = {});
// The same ticket as JSON text; the clock is read once.
[[nodiscard]] std::string serialize_square_order(const SquareOrder& order,
                                                 const OrderStateRecord& state,
                                                 const Clock& clock = system_now);

}  // namespace mirevo
