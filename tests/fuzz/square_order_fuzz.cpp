// The order-to-ticket conversion fed arbitrary JSON in place of a Square
// order: it never fails, the ticket has its members in the display's order
// with the types the display relies on, and its text is valid UTF-8 JSON in
// the form a JSON library writes it.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "kds/tickets.h"

namespace {

namespace chr = std::chrono;
using OJson = nlohmann::ordered_json;

// The clock is pinned to 2026-01-02T03:00:00.123456 UTC, so an input gives the same ticket on
// every run and a saved failure can be replayed. The fraction is not zero, so the conversion also
// meets a clock reading that is not a whole second.
const mirevo::TimePoint FIXED_NOW =
    chr::sys_days{chr::year{2026} / 1 / 2} + chr::hours{3} + chr::microseconds{123456};

// The members every ticket has, in their order, then the guest's and the schedule's.
constexpr std::array<std::string_view, 25> TICKET_MEMBERS{
    "id",          "name",          "ticket_name",       "fulfillment_method", "created_at",
    "processed_at", "age_seconds",  "source_name",       "source_identifier",  "financial_status",
    "cancelled",   "location",      "note",              "attributes",         "total",
    "items",       "kds_status",    "kds_updated_at",    "pickup_ready_sent",  "pickup_ready_sent_at",
    "recipient_name", "due_at",     "schedule",          "prep_minutes",       "fulfillment_note",
};

void check_item(const OJson& item) {
  FUZZ_CHECK(item.is_object());
  FUZZ_CHECK(item["title"].is_string() && !item["title"].get_ref<const std::string&>().empty());
  FUZZ_CHECK(item["name"] == item["title"]);
  FUZZ_CHECK(item["quantity"].is_number_integer());
  FUZZ_CHECK(item["modifiers"].is_array());
  for (const OJson& modifier : item["modifiers"]) {
    FUZZ_CHECK(modifier["key"] == "" && modifier["value"].is_string());
  }
  // Only this member is tested with contains() first, so a line may leave it out. The others are
  // read straight away, and operator[] on a const value needs the key to exist.
  if (item.contains("quantity_text")) FUZZ_CHECK(item["quantity_text"].is_string());
  FUZZ_CHECK(item["note"].is_null() || item["note"].is_string());
  FUZZ_CHECK(item["quantity_unit"].is_null() || item["quantity_unit"].is_string());
}

// Checks order and presence first, since the lookups by name further down need every key to exist.
// The state is the one given to the conversion, so that kds_status can be compared with it.
void check_ticket(const OJson& ticket, const mirevo::OrderStateRecord& state) {
  FUZZ_CHECK(ticket.is_object());
  std::size_t i = 0;
  // ordered_json iterates in the order of the text; plain json would sort the keys and hide a
  // misplaced member.
  for (auto it = ticket.begin(); it != ticket.end() && i < TICKET_MEMBERS.size(); ++it, ++i) {
    FUZZ_CHECK(it.key() == TICKET_MEMBERS[i]);
  }
  // The walk stops at the shorter side, so both counts matter: 24 members leave i at 24, while 26
  // leave i at 25 and only size() shows the extra one.
  FUZZ_CHECK(i == TICKET_MEMBERS.size() && ticket.size() == TICKET_MEMBERS.size());
  const auto& id = ticket["id"];
  FUZZ_CHECK(id.is_string() && id.get_ref<const std::string&>().starts_with("square:"));
  FUZZ_CHECK(ticket["name"].is_string() && !ticket["name"].get_ref<const std::string&>().empty());
  FUZZ_CHECK(ticket["age_seconds"].is_number_integer() && ticket["age_seconds"] >= 0);
  FUZZ_CHECK(ticket["cancelled"].is_boolean());
  FUZZ_CHECK(ticket["items"].is_array());
  for (const OJson& item : ticket["items"]) check_item(item);
  // An empty status means none is stored, and the ticket then says "active".
  FUZZ_CHECK(ticket["kds_status"] == (state.status.empty() ? "active" : state.status));
  for (const char* member : {"recipient_name", "due_at", "fulfillment_note"}) {
    FUZZ_CHECK(ticket[member].is_null() || ticket[member].is_string());
  }
  FUZZ_CHECK(ticket["schedule"].is_null() || ticket["schedule"] == "ASAP" ||
             ticket["schedule"] == "SCHEDULED");
  FUZZ_CHECK(ticket["prep_minutes"].is_null() || ticket["prep_minutes"].is_number_integer());
  const auto& method = ticket["fulfillment_method"];
  FUZZ_CHECK(method.is_null() || method == "FOR HERE" || method == "TO GO" || method == "PICK UP" ||
             method == "DELIVERY" || method == "SHIPMENT");
  mirevo::fuzz::check_dumps_as_json(ticket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(data), size};
  const std::optional<mirevo::JsonDocument> order = mirevo::JsonDocument::parse(text);
  if (!order) return 0;

  mirevo::OrderStateRecord state;
  // The input's length picks the variant, so no byte is taken from the JSON: size 3 sets only the
  // state, 4 only the receipt number, 7 both and 6 neither.
  if (size % 2 == 1) {
    state.status = "completed";
    state.updated_at = "2026-01-02T02:00:00+00:00";
  }
  mirevo::SquareOrder square_order{order->root(), std::nullopt};
  if (size % 3 == 1) square_order.receipt_number = " R-1 ";
  const std::string written =
      mirevo::serialize_square_order(square_order, state, mirevo::fixed_clock(FIXED_NOW));
  // What the display receives must read back as JSON, as it was written.
  const OJson ticket = OJson::parse(written, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!ticket.is_discarded());
  // Byte-for-byte comparison works because ordered_json keeps the member order; it also catches
  // stray white space or different escaping.
  FUZZ_CHECK(ticket.dump() == written);
  check_ticket(ticket, state);
  return 0;
}
