// Square orders into tickets: the fixture orders field for field, then small
// synthetic orders for each rule (names, totals, quantities, modifiers,
// fulfilment aliases and their search, timestamps and ages).
#include "kds/tickets.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_fixture.h"
#include "support/square_orders.h"

namespace mirevo {
namespace {
namespace chr = std::chrono;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using test::square_order;
using test::square_value;

// 2026-03-14T18:40:00Z, a few minutes after the fixture orders.
const TimePoint NOW = chr::sys_days{chr::year{2026} / 3 / 14} + chr::hours{18} + chr::minutes{40};

// Inputs are parsed into plain Json, which sorts an object's keys; that is fine for input, while
// expected tickets are read as OJson to keep their order. Malformed text makes the parse throw, so
// a broken fixture fails the test instead of giving empty data.
Json read_json(const std::string& name) {
  return Json::parse(test::read_file(std::string{MIREVO_FIXTURES_DIR} + "/" + name));
}

// Runs the whole path from order to ticket: the order goes through square_value into a
// JsonDocument, square_order reads its root, and the serialized text is parsed back as ordered
// JSON so callers can check members and their order. The clock is fixed at NOW, which makes every
// age a constant; without a state argument the ticket gets a default OrderStateRecord.
OJson ticket_of(const Json& order, const OrderStateRecord& state = {}) {
  // Kept in a local so the document is still alive while the ticket is serialized from what
  // square_order read out of its root.
  const JsonDocument document = square_value(order);
  return OJson::parse(serialize_square_order(square_order(document.root()), state, fixed_clock(NOW)));
}

TEST(SquareTickets, FixtureOrdersBecomeTheExpectedTickets) {
  Json orders = read_json("orders-search.json")["orders"];
  // As the orders fetch leaves them: each with the receipt number of its
  // payments (the dine-in order's older payment wins), or null.
  const char* receipts[] = {nullptr, "Rt5Y", nullptr, "Hs3J"};
  // Receipts are paired with orders by position, so an order added to or moved in the fixture
  // needs the same change in `receipts`.
  for (std::size_t i = 0; i < orders.size(); ++i) {
    // Both arms are built as Json so that a missing receipt is stored as an explicit null; a null
    // pointer must not reach the conversion from a C string.
    orders[i]["_receipt_number"] = receipts[i] ? Json(receipts[i]) : Json(nullptr);
  }
  // The saved state given to the order at index 1; the others are converted with a default record,
  // so the fixture covers both.
  OrderStateRecord delivered;
  delivered.status = "completed";
  delivered.updated_at = "2026-03-14T18:35:00+00:00";
  // Parsed into ordered_json so that the member order is compared too.
  const OJson expected = OJson::parse(
      test::read_file(std::string{MIREVO_FIXTURES_DIR} + "/orders-search-tickets.json"));
  // Fatal on purpose: the loop below indexes `expected` by the position of the order, so the two
  // lists must be equally long before it starts.
  ASSERT_EQ(orders.size(), expected.size());
  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(orders[i]["id"].get<std::string>());
    // This copy and `state_before` are compared again after the conversion, to show that making a
    // ticket changes neither the order nor its state.
    const Json order_before = orders[i];
    const OrderStateRecord state = i == 1 ? delivered : OrderStateRecord{};
    const OrderStateRecord state_before = state;
    // Comparing the dumped text is stricter than comparing values: it also catches a changed
    // member order, or 5 where 5.0 is expected.
    EXPECT_EQ(ticket_of(orders[i], state).dump(), expected[i].dump());
    EXPECT_EQ(orders[i], order_before);
    EXPECT_EQ(order_state_json(state), order_state_json(state_before));
  }
}

TEST(SquareTickets, AnOrderWithOnlyAnIdAndTheClockReadOnce) {
  int reads = 0;
  OrderStateRecord state;
  state.status = "completed";
  state.updated_at = "2026-03-14T18:00:00+00:00";
  const JsonDocument document = square_value(Json{{"id", "A1"}});
  // Calls the serializer directly instead of through ticket_of, because it needs a clock that
  // counts its reads and the raw text before any parsing.
  const std::string ticket = serialize_square_order(square_order(document.root()), state, [&reads] {
    ++reads;
    return NOW;
  });
  // The order has no created_at, so its age is 0 without any subtraction, and the clock is still
  // read exactly once.
  EXPECT_EQ(reads, 1);
  // The raw text pins all 25 members, their order and the absence of spaces. Members the order
  // does not give appear as null, an empty list or a default; none is left out.
  EXPECT_EQ(ticket,
            R"({"id":"square:A1","name":"A1","ticket_name":null,"fulfillment_method":null,)"
            R"("created_at":null,"processed_at":null,"age_seconds":0,"source_name":"square",)"
            R"("source_identifier":"A1","financial_status":null,"cancelled":false,)"
            R"("location":null,"note":null,"attributes":[],)"
            R"("total":{"amount":null,"currency_code":null},"items":[],)"
            R"("kds_status":"completed","kds_updated_at":"2026-03-14T18:00:00+00:00",)"
            R"("pickup_ready_sent":false,"pickup_ready_sent_at":null,)"
            R"("recipient_name":null,"due_at":null,"schedule":null,"prep_minutes":null,)"
            R"("fulfillment_note":null})");
}

// Selected ticket members of small orders; `expected` lists only those checked.
TEST(SquareTickets, OrderFields) {
  // Both fields are JSON text. `order` is converted as it stands, and `expected` may name just
  // members that a ticket has, since they are looked up in a const object.
  struct Case {
    const char* order;
    const char* expected;
  };
  // The name comes from ticket_name, then _receipt_number, both trimmed and skipped when blank;
  // then reference_id and id, used untrimmed, with "Square Order" last. So a reference_id of two
  // spaces wins over the id, but an empty one does not. Ages are measured from 18:40:00:
  // 18:38:29.1 is 90.9 seconds earlier and gives 90, and 20:39:59+02:00 is 18:39:59 UTC and gives
  // 1. The year 1 row spans about 2025 years, more than a signed 64-bit count of nanoseconds can
  // hold.
  const Case cases[] = {
      // Display name precedence, trimming and blanks.
      {R"({"id":"X","ticket_name":"  Bob  ","_receipt_number":"R1"})",
       R"({"name":"Bob","ticket_name":"Bob"})"},
      {R"({"id":"X","ticket_name":"   ","_receipt_number":" R1 "})",
       R"({"name":"R1","ticket_name":null})"},
      {R"({"id":"X","_receipt_number":null,"reference_id":"  "})", R"({"name":"  "})"},
      {R"({"id":"X","_receipt_number":"  ","reference_id":" ref "})", R"({"name":" ref "})"},
      {R"({"id":" X ","reference_id":""})",
       R"({"id":"square:X","name":" X ","source_identifier":" X "})"},
      {R"({"ticket_name":"\u3000"})",
       R"({"id":"square:","name":"Square Order","ticket_name":null,"source_identifier":null})"},
      // Other JSON types: numbers read as their text, anything else as absent.
      {R"({"id":"X","ticket_name":12})", R"({"name":"12","ticket_name":"12"})"},
      {R"({"id":"X","ticket_name":true,"_receipt_number":{"a":1},"reference_id":[1]})",
       R"({"name":"X","ticket_name":null})"},
      {R"({"id":7})", R"({"id":"square:7","name":"7","source_identifier":7})"},
      // Totals: always divided by 100, as a floating-point number.
      {R"({"total_money":{"amount":850,"currency":"JPY"}})",
       R"({"total":{"amount":8.5,"currency_code":"JPY"}})"},
      {R"({"total_money":{"amount":500,"currency":"USD"}})",
       R"({"total":{"amount":5.0,"currency_code":"USD"}})"},
      {R"({"total_money":{"amount":0,"currency":"USD"}})",
       R"({"total":{"amount":0.0,"currency_code":"USD"}})"},
      {R"({"total_money":{"amount":-250}})", R"({"total":{"amount":-2.5,"currency_code":null}})"},
      {R"({"total_money":{"currency":"EUR"}})", R"({"total":{"amount":null,"currency_code":"EUR"}})"},
      {R"({"total_money":{"amount":null,"currency":"EUR"}})",
       R"({"total":{"amount":null,"currency_code":"EUR"}})"},
      {R"({"total_money":{"amount":"850","currency":"USD"}})",
       R"({"total":{"amount":null,"currency_code":"USD"}})"},
      {R"({"total_money":{}})", R"({"total":{"amount":null,"currency_code":null}})"},
      {R"({"total_money":"8.50"})", R"({"total":{"amount":null,"currency_code":null}})"},
      // State: copied; only the exact "CANCELED" cancels.
      {R"({"state":"CANCELED"})", R"({"financial_status":"CANCELED","cancelled":true})"},
      {R"({"state":"canceled"})", R"({"financial_status":"canceled","cancelled":false})"},
      {R"({"state":"CANCELLED"})", R"({"financial_status":"CANCELLED","cancelled":false})"},
      {R"({"state":5})", R"({"financial_status":5,"cancelled":false})"},
      // Copied unchanged, whatever they hold.
      {R"({"location_id":"L1","created_at":"2026-03-14 18:39:00","updated_at":5})",
       R"({"location":"L1","created_at":"2026-03-14 18:39:00","processed_at":5,"age_seconds":60})"},
      // Ages: whole seconds toward zero; unreadable or future times give 0.
      {R"({"created_at":"2026-03-14T18:38:29.1Z"})", R"({"age_seconds":90})"},
      {R"({"created_at":"2026-03-14T20:39:59+02:00"})", R"({"age_seconds":1})"},
      {R"({"created_at":"2026-03-14T19:40:00Z"})", R"({"age_seconds":0})"},
      {R"({"created_at":"2026-03-14T18:39:59.000001Z"})", R"({"age_seconds":0})"},
      {R"({"created_at":"0001-01-01"})", R"({"age_seconds":63909110400})"},
      {R"({"created_at":"9999-12-31T23:59:59.999999Z"})", R"({"age_seconds":0})"},
      {R"({"created_at":"yesterday"})", R"({"created_at":"yesterday","age_seconds":0})"},
      {R"({"created_at":1773513600})", R"({"age_seconds":0})"},
      // Items: none for a missing, empty or wrongly typed line_items.
      {R"({"line_items":{}})", R"({"items":[]})"},
      {R"({"line_items":"x"})", R"({"items":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    const OJson ticket = ticket_of(Json::parse(c.order));
    // The member count is the same whatever the order holds, even with no id. It is fatal because
    // the lookups below must not ask a const object for a missing key.
    ASSERT_EQ(ticket.size(), 25U);
    const OJson expected = OJson::parse(c.expected);
    for (const auto& [key, value] : expected.items()) {
      // Dumped because the JSON library treats 5 and 5.0 as equal; as text they differ, which is
      // what holds totals to floating-point form.
      EXPECT_EQ(ticket[key].dump(), value.dump()) << key;
    }
  }
}

// One line each; the whole ticket item is compared.
TEST(SquareTickets, ItemFields) {
  // The last six of an item's ten members, in order, at their empty values. It has no closing
  // brace because each row supplies its own after the "...".
  constexpr const char* DEFAULTS = R"("variant_title":null,"modifiers":[],"product_id":null,)"
                                   R"("variant_id":null,"note":null,"quantity_unit":null)";
  struct Case {
    const char* line;
    const char* item;  // with "..." standing for DEFAULTS
  };
  // A name keeps its outer spaces ("  Soup "), while an empty, null or missing one becomes "Item".
  // Modifier names are trimmed, and those that are blank, missing or not inside an object are
  // dropped: of the seven in the list, "Extra" and "No ice" remain. A line that is no object still
  // yields an item, so it is not lost from the ticket.
  const Case cases[] = {
      {R"({})", R"({"id":null,"title":"Item","name":"Item","quantity":1,...})"},
      {R"("not an object")", R"({"id":null,"title":"Item","name":"Item","quantity":1,...})"},
      {R"({"uid":"u","name":"  Soup ","variation_name":"Bowl","catalog_object_id":"C",)"
       R"("catalog_version":17,"quantity":" 2 "})",
       R"({"id":"u","title":"  Soup ","name":"  Soup ","quantity":2,"variant_title":"Bowl",)"
       R"("modifiers":[],"product_id":"C","variant_id":17,"note":null,"quantity_unit":null})"},
      {R"({"name":"","quantity":"0"})", R"({"id":null,"title":"Item","name":"Item","quantity":0,...})"},
      {R"({"name":7,"quantity":null})", R"({"id":null,"title":"7","name":"7","quantity":1,...})"},
      {R"({"name":null,"modifiers":[{"name":"  Extra  "},{"name":""},{"name":"   "},{},)"
       R"({"name":null},"Oat",{"name":"No ice"}]})",
       R"({"id":null,"title":"Item","name":"Item","quantity":1,"variant_title":null,)"
       R"("modifiers":[{"key":"","value":"Extra"},{"key":"","value":"No ice"}],)"
       R"("product_id":null,"variant_id":null,"note":null,"quantity_unit":null})"},
      {R"({"modifiers":{"name":"x"}})", R"({"id":null,"title":"Item","name":"Item","quantity":1,...})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string item = c.item;
    // The 3 is the length of "...". Rows without the marker spell out the whole item and are
    // compared as written.
    if (const auto at = item.find("..."); at != std::string::npos) item.replace(at, 3, DEFAULTS);
    // Json::array makes the list of one explicit; plain braces around a single Json value can be
    // taken as a copy of that value instead of an array holding it.
    const OJson ticket = ticket_of(Json{{"id", "A"}, {"line_items", Json::array({Json::parse(c.line)})}});
    ASSERT_EQ(ticket["items"].size(), 1U);
    EXPECT_EQ(ticket["items"][0].dump(), item);
  }
}

// A quantity written as a whole number is shown as it is; any other is shown
// rounded up (1 when it is no number) and also given as sent, in
// quantity_text; a missing or empty one is 1.
TEST(SquareTickets, Quantities) {
  // Each row is checked for the number shown and for whether quantity_text is there at all, since
  // that member is left out, not set to null, when the shown number says everything.
  struct Case {
    const char* quantity;  // JSON
    std::int64_t shown;
    const char* exact;  // quantity_text, or nullptr for none
  };
  // "2.25" is shown as 3 with "2.25" beside it. "1.0" is shown as 1 and still keeps its text,
  // because it is not written as a whole number, whereas the JSON number 2.0 counts as plain 2.
  // The text "0" stays 0, but the JSON number 0 is treated as missing and becomes 1. Digits too
  // long for a 64-bit signed integer are handled like "abc": 1 is shown and the text is kept.
  const Case cases[] = {
      {R"("3")", 3, nullptr},      {R"("0")", 0, nullptr},      {R"(" 2 ")", 2, nullptr},
      {R"("+4")", 4, nullptr},     {R"("007")", 7, nullptr},    {R"("-2")", -2, nullptr},
      {R"("")", 1, nullptr},       {R"(null)", 1, nullptr},     {R"("  ")", 1, nullptr},
      {R"("1.5")", 2, "1.5"},      {R"("2.25")", 3, "2.25"},    {R"("0.5")", 1, "0.5"},
      {R"(" 0.333 ")", 1, "0.333"}, {R"("1.0")", 1, "1.0"},     {R"("2.")", 2, "2."},
      {R"(".75")", 1, ".75"},      {R"("abc")", 1, "abc"},      {R"("1e3")", 1, "1e3"},
      {R"("1_000")", 1, "1_000"},  {R"("\u0663")", 1, "\u0663"},
      {R"("99999999999999999999")", 1, "99999999999999999999"},
      // Other JSON types.
      {R"(3)", 3, nullptr},        {R"(2.0)", 2, nullptr},      {R"(2.5)", 3, "2.5"},
      {R"(0)", 1, nullptr},        {R"(true)", 1, nullptr},     {R"(["2"])", 1, nullptr},
      {R"(18446744073709551615)", 1, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantity);
    const Json line{{"name", "Brisket"}, {"quantity", Json::parse(c.quantity)}};
    // The item is copied out of the temporary ticket, so it remains valid after this statement.
    const OJson item = ticket_of(Json{{"id", "A"}, {"line_items", Json::array({line})}})["items"][0];
    EXPECT_EQ(item["quantity"], c.shown);
    if (c.exact) {
      // Eleven is the ten members every item has plus quantity_text. It is fatal so that the
      // lookup by key below finds the member.
      ASSERT_EQ(item.size(), 11U);
      EXPECT_EQ(item.back(), c.exact);  // last, after the members every item has
      EXPECT_EQ(item["quantity_text"], c.exact);
    } else {
      // Ten members mean quantity_text was left out.
      EXPECT_EQ(item.size(), 10U);
    }
  }
}

// The guest and the time, read from the order's fulfilments: each member
// from the first fulfilment that gives it, null where none does.
TEST(SquareTickets, FulfilmentMembers) {
  struct Case {
    const char* fulfillments;  // JSON, the order's `fulfillments`
    const char* expected;      // the five members, in their order
  };
  // Values are read from the details object, so a fulfilment without a `type` still counts. Text
  // is trimmed, and a blank counts as not given: the empty note in the first fulfilment lets "Gate
  // 4" come from the second. The schedule is upper-cased, so "asap" gives "ASAP", and an unknown
  // one such as "LATER" gives null. A cancelled fulfilment is passed over as a whole when another
  // is live: "Old" is not borrowed even though the live pickup has no recipient. Times are copied
  // as sent, offset included.
  const Case cases[] = {
      // None, or nothing usable.
      {R"(null)", R"({"recipient_name":null,"due_at":null,"schedule":null,"prep_minutes":null,"fulfillment_note":null})"},
      {R"([])", R"({"recipient_name":null,"due_at":null,"schedule":null,"prep_minutes":null,"fulfillment_note":null})"},
      {R"({"type":"PICKUP"})", R"({"recipient_name":null,"due_at":null,"schedule":null,"prep_minutes":null,"fulfillment_note":null})"},
      {R"([{"type":"PICKUP"},"x",7,{"pickup_details":"soon"}])",
       R"({"recipient_name":null,"due_at":null,"schedule":null,"prep_minutes":null,"fulfillment_note":null})"},
      // A pickup, a delivery and a shipment, each with its own time field.
      {R"([{"type":"PICKUP","pickup_details":{"recipient":{"display_name":" Ana "},"schedule_type":"SCHEDULED",)"
       R"("pickup_at":"2026-03-14T20:00:00Z","prep_time_duration":"PT20M","note":" Side door "}}])",
       R"({"recipient_name":"Ana","due_at":"2026-03-14T20:00:00Z","schedule":"SCHEDULED","prep_minutes":20,"fulfillment_note":"Side door"})"},
      {R"([{"type":"DELIVERY","delivery_details":{"recipient":{"display_name":"Bo"},"schedule_type":"asap",)"
       R"("deliver_at":"2026-03-14T19:00:00.5+01:00","prep_time_duration":"PT1H"}}])",
       R"({"recipient_name":"Bo","due_at":"2026-03-14T19:00:00.5+01:00","schedule":"ASAP","prep_minutes":60,"fulfillment_note":null})"},
      {R"([{"type":"SHIPMENT","shipment_details":{"recipient":{"display_name":"Cy"},"expected_shipped_at":"2026-03-16"}}])",
       R"({"recipient_name":"Cy","due_at":"2026-03-16","schedule":null,"prep_minutes":null,"fulfillment_note":null})"},
      // Each member from the first fulfilment that has it.
      {R"([{"pickup_details":{"schedule_type":"ASAP","note":""}},)"
       R"({"delivery_details":{"recipient":{"display_name":"Di"},"schedule_type":"SCHEDULED","note":"Gate 4"}}])",
       R"({"recipient_name":"Di","due_at":null,"schedule":"ASAP","prep_minutes":null,"fulfillment_note":"Gate 4"})"},
      // A cancelled or failed fulfilment only when there is no other.
      {R"([{"state":"CANCELED","pickup_details":{"recipient":{"display_name":"Old"},"pickup_at":"2026-03-14T19:00:00Z"}},)"
       R"({"state":"PROPOSED","pickup_details":{"pickup_at":"2026-03-14T20:00:00Z"}}])",
       R"({"recipient_name":null,"due_at":"2026-03-14T20:00:00Z","schedule":null,"prep_minutes":null,"fulfillment_note":null})"},
      {R"([{"state":"FAILED","delivery_details":{"recipient":{"display_name":"Fay"}}}])",
       R"({"recipient_name":"Fay","due_at":null,"schedule":null,"prep_minutes":null,"fulfillment_note":null})"},
      // Wrong JSON types: numbers read as their text where text is shown,
      // anything else as absent; a time must be text.
      {R"([{"pickup_details":{"recipient":{"display_name":42},"pickup_at":1773513600,)"
       R"("schedule_type":["ASAP"],"prep_time_duration":20,"note":{"text":"x"}}}])",
       R"({"recipient_name":"42","due_at":null,"schedule":null,"prep_minutes":null,"fulfillment_note":null})"},
      {R"([{"pickup_details":{"recipient":"Ed","pickup_at":"  ","schedule_type":"LATER","note":true}}])",
       R"({"recipient_name":null,"due_at":null,"schedule":null,"prep_minutes":null,"fulfillment_note":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fulfillments);
    const OJson ticket = ticket_of(Json{{"id", "A"}, {"fulfillments", Json::parse(c.fulfillments)}});
    // Twenty members, at positions 0 to 19, come before the five checked here, which makes 25.
    ASSERT_EQ(ticket.size(), 25U);
    OJson members = OJson::object();
    // The order of `members` comes from this list and not from the ticket, so the comparison of
    // the dump checks values; where the five sit in the ticket is checked after it.
    for (const char* key : {"recipient_name", "due_at", "schedule", "prep_minutes", "fulfillment_note"}) {
      members[key] = ticket[key];
    }
    EXPECT_EQ(members.dump(), c.expected);
    // Added after the nineteen members every ticket has, which keep their places.
    EXPECT_EQ(std::next(ticket.begin(), 19).key(), "pickup_ready_sent_at");
    // A fulfilment's note must not leak into the ticket's own `note`, which stays null in all
    // these rows.
    EXPECT_EQ(ticket["note"], nullptr);
  }
}

// Square's prep_time_duration as whole minutes, rounded up.
TEST(SquareTickets, PrepTimeDurations) {
  struct Case {
    const char* duration;
    // An optional keeps a real zero apart from no answer: "PT0S" must give 0, while "PT" must give
    // null.
    std::optional<std::int64_t> minutes;
  };
  // Parts are added up and the sum is rounded up: P1DT1H is 1440 + 60 = 1500, P1W is 7 * 1440 =
  // 10080, and PT90S is 1.5 and becomes 2. Either a point or a comma may mark the decimals. Months
  // and years are refused, having no fixed length in minutes. Units must run from larger to
  // smaller without repeats, which rules out PT5M5H and PT5M5M, and a P or T with nothing after it
  // is no duration.
  const Case cases[] = {
      {"PT20M", 20},     {"PT1H30M", 90},  {"P1DT1H", 1500},  {"P1W", 10080}, {"PT90S", 2},
      {"PT0S", 0},       {"PT0.5H", 30},   {"PT1,5M", 2},     {" PT5M ", 5},  {"PT59.9S", 1},
      {"PT", std::nullopt},   {"P", std::nullopt},      {"PT5", std::nullopt},
      {"P1M", std::nullopt},  {"P1Y", std::nullopt},    {"PT5M5H", std::nullopt},
      {"PT5M5M", std::nullopt}, {"pt5m", std::nullopt}, {"20", std::nullopt},
      {"PT-5M", std::nullopt}, {"PT1..5M", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    // The braces build `fulfillments` as an array of one object: the outermost pair there holds a
    // single object, not a key and its value. Reading the brackets that way matters, since an
    // object in place of the array would give null in every row.
    const Json order{{"id", "A"},
                     {"fulfillments", {{{"pickup_details", {{"prep_time_duration", c.duration}}}}}}};
    const OJson ticket = ticket_of(order);
    if (c.minutes) {
      EXPECT_EQ(ticket["prep_minutes"], *c.minutes);
    } else {
      EXPECT_EQ(ticket["prep_minutes"], nullptr);
    }
  }
}

// A line's note and the unit of an amount sold by measure.
TEST(SquareTickets, ItemNotesAndUnits) {
  struct Case {
    const char* line;
    const char* expected;  // note, quantity_unit
  };
  // Notes lose their outer spaces but keep inner line breaks, and a blank note becomes null. Known
  // measurement units map to a short form, such as IMPERIAL_POUND to "lb", and an unknown name
  // gives null instead of being shown raw. A custom unit uses its trimmed abbreviation, or its
  // name when it has none.
  const Case cases[] = {
      {R"({"note":"  ALLERGY: PEANUTS  "})", R"(["ALLERGY: PEANUTS",null])"},
      {R"({"note":"Line one\nline two"})", R"(["Line one\nline two",null])"},
      {R"({"note":"   "})", R"([null,null])"},
      {R"({"note":12})", R"(["12",null])"},
      {R"({"note":["nuts"]})", R"([null,null])"},
      {R"({"quantity_unit":{"measurement_unit":{"weight_unit":"IMPERIAL_POUND"},"precision":2}})",
       R"([null,"lb"])"},
      {R"({"quantity_unit":{"measurement_unit":{"weight_unit":"METRIC_KILOGRAM"}}})", R"([null,"kg"])"},
      {R"({"quantity_unit":{"measurement_unit":{"volume_unit":"METRIC_LITER"}}})", R"([null,"l"])"},
      {R"({"quantity_unit":{"measurement_unit":{"custom_unit":{"name":"Scoop","abbreviation":" sc "}}}})",
       R"([null,"sc"])"},
      {R"({"quantity_unit":{"measurement_unit":{"custom_unit":{"name":"Scoop"}}}})", R"([null,"Scoop"])"},
      {R"({"quantity_unit":{"measurement_unit":{"weight_unit":"IMPERIAL_FURLONG"}}})", R"([null,null])"},
      {R"({"quantity_unit":{"measurement_unit":"lb"}})", R"([null,null])"},
      {R"({"quantity_unit":{"precision":1}})", R"([null,null])"},
      {R"({"quantity_unit":"lb"})", R"([null,null])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const OJson item = ticket_of(Json{{"id", "A"}, {"line_items", Json::array({Json::parse(c.line)})}})["items"][0];
    // Putting both members into one array lets a single comparison cover them, and tells null from
    // the text "null".
    EXPECT_EQ(OJson::array({item["note"], item["quantity_unit"]}).dump(), c.expected);
  }
}

// Orders of our own fixture: a scheduled pickup with a note on a line, a
// custom unit, and a cancelled pickup ahead of a shipment.
TEST(SquareTickets, FulfilmentFixtureOrders) {
  // These orders are converted as the fixture holds them; unlike the first test, nothing sets
  // _receipt_number on them beforehand.
  const Json orders = read_json("orders-search-fulfilments.json")["orders"];
  // Fatal because both orders are indexed below.
  ASSERT_EQ(orders.size(), 2U);
  const OJson pickup = ticket_of(orders[0]);
  EXPECT_EQ(pickup["items"][0]["note"], "ALLERGY: PEANUTS - NO PEANUT OIL");
  // Paired with the check above it, this shows that a note stays on its own line and does not
  // spread to the next.
  EXPECT_EQ(pickup["items"][1]["note"], nullptr);
  EXPECT_EQ(pickup["items"][1]["quantity_unit"], "sc");
  // An amount below one is shown rounded up, so the exact 0.4 has to travel in quantity_text for
  // the unit beside it to make sense.
  EXPECT_EQ(pickup["items"][1]["quantity_text"], "0.4");
  EXPECT_EQ(pickup["recipient_name"], "Priya Natarajan");
  EXPECT_EQ(pickup["due_at"], "2026-03-14T20:40:00Z");
  EXPECT_EQ(pickup["schedule"], "SCHEDULED");
  EXPECT_EQ(pickup["prep_minutes"], 66);
  EXPECT_EQ(pickup["fulfillment_note"], "Pick up at the side door");
  EXPECT_EQ(pickup["name"], "sC8hD2uL5pQ9vT1xN4bM7kRwEaZY");
  const OJson shipment = ticket_of(orders[1]);
  EXPECT_EQ(shipment["recipient_name"], "Morgan Lee");
  EXPECT_EQ(shipment["due_at"], "2026-03-16T12:00:00Z");
  EXPECT_EQ(shipment["schedule"], nullptr);  // the cancelled pickup's no longer counts
  EXPECT_EQ(shipment["fulfillment_note"], nullptr);
  EXPECT_EQ(shipment["items"][0]["note"], "Gift wrap");
}

// The fraction is printed with six digits or left out when there are no microseconds, and the
// offset is written as +00:00, not Z. One microsecond therefore gives .000001, with its leading
// zeros.
TEST(UtcTimestampText, SixDigitFractionOrNone) {
  const TimePoint at = NOW + chr::microseconds{123456};
  EXPECT_EQ(utc_timestamp_text(at), "2026-03-14T18:40:00.123456+00:00");
  EXPECT_EQ(utc_timestamp_text(NOW), "2026-03-14T18:40:00+00:00");
  // Nanoseconds are dropped, never rounded up into the next microsecond.
  EXPECT_EQ(utc_timestamp_text(at + chr::nanoseconds{999}), "2026-03-14T18:40:00.123456+00:00");
  EXPECT_EQ(utc_timestamp_text(TimePoint{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(utc_timestamp_text(TimePoint{} + chr::microseconds{1}),
            "1970-01-01T00:00:00.000001+00:00");
}

// Each accepted text is parsed and written back by utc_timestamp_text, so one comparison checks
// the date, the offset and the fraction together.
TEST(SquareDatetime, FormsReadAndRefused) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: nothing
  };
  // The offset is subtracted to reach UTC: 05:04:05+02:00 is 03:04:05, and 01:34:05.5-01:30 is
  // 03:04:05.5. It can cross a date, as 00:30+01:00 on 1 January falls in the previous year. A
  // time without a zone is taken as UTC, seconds may be missing, and digits past the sixth are
  // cut, so .1234569 ends in 456. Fields have fixed widths and real ranges: 29 February is refused
  // in 2026 but read in 2024, and hour 24 and second 60 are refused.
  const Case cases[] = {
      {"2026-01-02T03:04:05.123Z", "2026-01-02T03:04:05.123000+00:00"},
      {"2026-01-02T05:04:05.123+02:00", "2026-01-02T03:04:05.123000+00:00"},
      {"2026-01-02T01:34:05.5-01:30", "2026-01-02T03:04:05.500000+00:00"},
      {"2026-01-02T03:04:05-00:00", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02T03:04:05", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02 03:04:05", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02T03:04", "2026-01-02T03:04:00+00:00"},
      {"2026-01-02T03:04Z", "2026-01-02T03:04:00+00:00"},
      {"2026-01-02", "2026-01-02T00:00:00+00:00"},
      {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456+00:00"},
      {"2026-01-02T03:04:05.1234569", "2026-01-02T03:04:05.123456+00:00"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00+00:00"},
      {"2024-02-29T23:59:59.999999Z", "2024-02-29T23:59:59.999999+00:00"},
      {"", nullptr},
      {"yesterday", nullptr},
      {" 2026-01-02T03:04:05Z", nullptr},
      {"2026-01-02T03:04:05Z ", nullptr},
      {"2026-01-02T03:04:05z", nullptr},
      {"2026-01-02t03:04:05", nullptr},
      {"2026-01-02T03:04:05ZZ", nullptr},
      {"2026-13-02", nullptr},
      {"2026-02-29", nullptr},
      {"2026-04-31", nullptr},
      {"0000-01-01", nullptr},
      {"2026-01-02T25:00", nullptr},
      {"2026-01-02T24:00", nullptr},
      {"2026-01-02T03:60", nullptr},
      {"2026-01-02T03:04:60", nullptr},
      {"2026-01-02T03:04:05.", nullptr},
      {"2026-01-02T03:04:05+0200", nullptr},
      {"2026-01-02T03:04:05+24:00", nullptr},
      {"2026-01-02T03:04:05+02:60", nullptr},
      {"2026-01-02T03", nullptr},
      {"2026-1-2", nullptr},
      {"20260102T030405Z", nullptr},
      {"2026-W01-1", nullptr},
      {"2026-01-02Z", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary document lives until the end of this statement, long enough for the parse;
    // what is kept is the resulting time.
    const auto at = parse_square_datetime(square_value(Json(c.text)).root());
    if (c.utc) {
      // Fatal because the optional is dereferenced next; it ends the whole test, so later rows are
      // not tried after such a failure.
      ASSERT_TRUE(at.has_value());
      EXPECT_EQ(utc_timestamp_text(*at), c.utc);
    } else {
      EXPECT_FALSE(at.has_value());
    }
  }
  // A time must be JSON text: a number is not taken as seconds since 1970, and a valid date inside
  // an array is not unwrapped.
  for (const char* other : {"null", "1767322800", "true", R"(["2026-01-02"])"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(parse_square_datetime(square_value(Json::parse(other)).root()).has_value());
  }
}

TEST(SquareFulfillment, LabelOfOneValue) {
  struct Case {
    const char* value;  // JSON
    const char* label;  // nullptr: nothing
  };
  // Hyphens, underscores and runs of white space become one space, the ends are trimmed and the
  // letters upper-cased; the result must then equal a known alias in full. So "  dine \t  in  "
  // becomes "DINE IN" and gives FOR HERE, while "DINE IN NOW" and "TOGO" match nothing. In the
  // SHIPMENT row with nested objects, the search goes through all of `name` and finds its
  // dining_option before it tries the outer `label`, which would have given TO GO.
  const Case cases[] = {
      {R"("Dine-In")", "FOR HERE"},
      {R"("dine_in")", "FOR HERE"},
      {R"("  dine \t  in  ")", "FOR HERE"},
      {R"("dine\u3000in")", "FOR HERE"},
      {R"("FOR_HERE")", "FOR HERE"},
      {R"("dinein")", "FOR HERE"},
      {R"("take-out")", "TO GO"},
      {R"("To Go")", "TO GO"},
      {R"("TAKEOUT")", "TO GO"},
      {R"("Curbside Pickup")", "PICK UP"},
      {R"("curbside-pickup")", "PICK UP"},
      {R"("pick_up")", "PICK UP"},
      {R"("p\u0131ckup")", "PICK UP"},  // dotless i upper-cases to I
      {R"("delivery")", "DELIVERY"},
      {R"("Shipment")", "SHIPMENT"},
      {R"("CURBSIDE PICK UP")", nullptr},
      {R"("TOGO")", nullptr},
      {R"("DINE")", nullptr},
      {R"("DINE IN NOW")", nullptr},
      {R"("dine\u2013in")", nullptr},  // an en dash is not a hyphen
      {R"("\uff50\uff49\uff43\uff4b\uff55\uff50")", nullptr},  // full-width letters
      {R"("")", nullptr},
      {R"(null)", nullptr},
      {R"(5)", nullptr},
      {R"(true)", nullptr},
      {R"(["pickup"])", nullptr},
      // Objects: five keys in order, nested objects searched fully first.
      {R"({"name":"Dine In","type":"PICKUP"})", "FOR HERE"},
      {R"({"type":"PICKUP","uid":"x"})", "PICK UP"},
      {R"({"type":{"name":"delivery"}})", "DELIVERY"},
      {R"({"name":{"label":{"type":"nothing"}},"label":"to go"})", "TO GO"},
      {R"({"name":{"label":{"x":"pickup"}, "dining_option":"shipment"},"label":"to go"})", "SHIPMENT"},
      {R"({"name":"unknown","dining_option":"for here"})", "FOR HERE"},
      {R"({"name":["pickup"],"fulfillment_method":"Delivery"})", "DELIVERY"},
      {R"({"other":"pickup","pickup_details":{"type":"PICKUP"}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto label = normalize_fulfillment_method(square_value(Json::parse(c.value)).root());
    // "(none)" stands for no label on both sides, so a missing label compares as ordinary text and
    // is readable in a failure message.
    EXPECT_EQ(label.value_or("(none)"), c.label ? c.label : "(none)");
  }
  // As deep as a Square reply may nest; a deeper one is not read at all.
  std::string deep = R"("take out")";
  // Each pass wraps the text in one more object, leaving it under exactly MAX_JSON_DEPTH levels,
  // all of which the search must go through to find the label.
  for (int i = 0; i < MAX_JSON_DEPTH; ++i) deep = R"({"type":)" + deep + "}";
  const std::optional<JsonDocument> document = JsonDocument::parse(deep);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(normalize_fulfillment_method(document->root()).value_or("(none)"), "TO GO");
  // One array more puts the text over the limit, and the parse gives nothing. The depth of the
  // label search is thus bounded by the parser.
  EXPECT_FALSE(JsonDocument::parse("[" + deep + "]").has_value());
}

TEST(SquareFulfillment, SearchOfAnOrder) {
  struct Case {
    const char* order;
    const char* label;  // nullptr: nothing
  };
  // The order's own members are tried first, then each line item in turn, then the fulfilments. A
  // value that yields no label does not stop the search: 5 and ["pickup"] are passed over until
  // "takeout" gives TO GO. Entries that are not objects are skipped, a list given as an object is
  // ignored, and `source` is not searched at all.
  const Case cases[] = {
      {R"({"dining_option":"Dine In","line_items":[{"fulfillment_method":"to go"}],)"
       R"("fulfillments":[{"type":"PICKUP"}]})", "FOR HERE"},
      {R"({"fulfillment_method":5,"dining_option":["pickup"],"order_fulfillment_method":"takeout"})",
       "TO GO"},
      {R"({"line_items":[{"fulfillment":{"type":"DELIVERY"}}],"fulfillments":[{"type":"PICKUP"}]})",
       "DELIVERY"},
      {R"({"fulfillment_method":"soon","line_items":[{"dining_option":"x"},)"
       R"({"fulfillment_method":"shipment"}]})", "SHIPMENT"},
      {R"({"line_items":[{"fulfillment":"delivery"},{"fulfillment_method":"pickup"}]})", "DELIVERY"},
      {R"({"line_items":["pickup",{"fulfillment":"delivery"}]})", "DELIVERY"},
      {R"({"fulfillments":[{"type":"WEIRD"},{"type":"SHIPMENT"}]})", "SHIPMENT"},
      {R"({"fulfillments":[{"name":"Dine In","type":"PICKUP"}]})", "FOR HERE"},
      {R"({"fulfillments":{"type":"PICKUP"}})", nullptr},
      {R"({"line_items":{"fulfillment":"pickup"}})", nullptr},
      {R"({"source":{"name":"pickup"}})", nullptr},
      {R"({})", nullptr},
      {R"("pickup")", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    const Json order = Json::parse(c.order);
    EXPECT_EQ(square_fulfillment_method(square_value(order).root()).value_or("(none)"),
              c.label ? c.label : "(none)");
    // The bare "pickup" row tests the search function alone. For rows that are objects, the ticket
    // must carry the same label, or an explicit null when there is none.
    if (order.is_object()) {
      EXPECT_EQ(ticket_of(order)["fulfillment_method"],
                c.label ? OJson(c.label) : OJson(nullptr));
    }
  }
}

}  // namespace
}  // namespace mirevo
