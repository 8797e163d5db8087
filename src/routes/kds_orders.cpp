/*
 * Serves the kitchen display's tickets and health, and takes the changes its screens make. Listing
 * tickets asks Square for orders, lets the kitchen note them, and merges them with the stored
 * state into the reply. Each change handler parses its body and calls one store method, then
 * builds its reply from what the store returns. Registration binds all these handlers to the store
 * inside the shared kitchen and keeps the Square call on a route of its own.
 */
#include "routes/kds_orders.h"

#include <memory>
#include <utility>

#include "http/errors.h"
#include "http/fields.h"
#include "http/guard.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "kds/kitchen.h"
#include "kds/tickets.h"
#include "routes/square_failure.h"
#include "square/client.h"

namespace mirevo {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// The two words a status body may carry. Must stay above STATUS_BODY and ITEM_STATUS_BODY, which
// read it while they are built.
const std::vector<std::string> STATUSES{std::string{STATUS_ACTIVE}, std::string{STATUS_COMPLETED}};
// Shared by order and item ids: an empty id or one over 200 is refused while the body is read,
// before a handler uses it.
constexpr http::TextRule ID_RULE{.min_length = 1, .max_length = 200};

const auto ORDER_BODY = http::Body<KdsOrderAction>("KdsOrderAction")
                            .text("order_id", &KdsOrderAction::order_id, ID_RULE);
const auto STATUS_BODY = http::Body<KdsStatusAction>("KdsStatusAction")
                             .text("order_id", &KdsStatusAction::order_id, ID_RULE)
                             .one_of("status", &KdsStatusAction::status, STATUSES);
const auto ITEM_STATUS_BODY = http::Body<KdsItemStatusAction>("KdsItemStatusAction")
                                  .text("order_id", &KdsItemStatusAction::order_id, ID_RULE)
                                  .text("item_id", &KdsItemStatusAction::item_id, ID_RULE)
                                  .one_of("status", &KdsItemStatusAction::status, STATUSES);
// A member left out of the query takes the default given here: 50 orders, 12 hours, completed ones
// included. The age limit tops out at 168 hours, one week.
const auto ORDERS_QUERY =
    http::Query<KdsOrdersQuery>()
        .integer("first", &KdsOrdersQuery::first, 50, {.ge = 1, .le = 100},
                 "How many of the location's newest orders are asked of Square")
        .integer("max_age_hours", &KdsOrdersQuery::max_age_hours, 12, {.ge = 1, .le = 168},
                 "Orders created longer ago are left out")
        .boolean("include_completed", &KdsOrdersQuery::include_completed, true,
                 "false leaves out the orders the kitchen has completed")
        .boolean("pos_only", &KdsOrdersQuery::pos_only, false, "Accepted; has no effect");

// ok, order_id, then the members of the state record in their order.
OrderedJson order_reply(const std::string& order_id, const OrderStateRecord& record,
                        bool with_ready_notification) {
  // The JSON type keeps insertion order, so the order of these assignments is the order of the
  // reply.
  OrderedJson body;
  body["ok"] = true;
  body["order_id"] = order_id;
  if (with_ready_notification) {
    // A Square order's guest is told by Square's own app, never from here.
    body["ready_notification"] = {
        {"attempted", false}, {"sent", false}, {"reason", "square_order"}};
  }
  // A named variable, because the loop's items() refers to it and must not outlive it. A state
  // member named like one set above would overwrite its value.
  const OrderedJson state = order_state_json(record);
  for (const auto& [key, value] : state.items()) body[key] = value;
  return body;
}

// Refuses an id without the Square prefix with a 400. Callers run it before the store call, so a
// refused request changes nothing. Recall and status do without it and take any id that ID_RULE
// accepts.
void require_square_order(const std::string& order_id) {
  if (!order_id.starts_with(KDS_ORDER_PREFIX))
    throw http::HttpError(400, std::string(SQUARE_ONLY_DETAIL));
}

// Reports the display's state without asking Square. The state file is shown as a full path to a
// loopback peer and as a bare file name to any other.
http::Response kds_health(const fs::path& state_file, const Kitchen& kitchen,
                          const http::Request& request) {
  OrderedJson body;
  body["ok"] = true;
  body["source"] = "square";
  // The data folder's place is the PC's own business: the network gets the name alone.
  const fs::path shown = http::is_loopback_address(request.peer_address) ? state_file
                                                                          : state_file.filename();
  // UTF-8 in the platform's own form: string() would use the ANSI code page on Windows.
  const std::u8string text = shown.u8string();
  // u8string holds char8_t, which does not convert to std::string by itself, so the bytes are
  // copied one by one and stay UTF-8, as JSON text requires.
  body["state_file"] = std::string(text.begin(), text.end());
  body["time"] = iso_now(system_now);
  // The event record: whether its writes go in, and what waits in memory.
  body["record"] = kitchen.recorder().health();
  return http::json_ok(body);
}

http::Response kds_orders(SquareClient& client, Kitchen& kitchen, const http::Request& request) {
  // Read before Square is asked, so an invalid query costs no outside call.
  const KdsOrdersQuery query = ORDERS_QUERY.read(request);
  SquareOrders orders;
  try {
    orders = client.get_square_orders(query.first);
  } catch (const SquareError& failure) {
    // A missing connection is an expected state, so the screen gets an ordinary JSON reply that
    // says so. Every other Square failure is thrown as an error reply with the "Square: " prefix.
    if (means_not_connected(failure.kind())) {
      return http::json_ok(kds_not_connected_reply(failure.what()));
    }
    throw square_failure_reply(failure, "Square: ");
  }
  // What a station's finish needs of these tickets is kept.
  kitchen.orders_seen(orders);
  // kds_orders_reply returns finished JSON text, so it is sent as it stands. It takes the query
  // along, because the age and completed filters are not part of the Square call, which receives
  // only `first`.
  return http::json_text_reply(
      200, kds_orders_reply(orders, query, kitchen.store(), system_now, kitchen.stations().routing(),
                            kitchen.ready()));
}

// Completes one Square order. Unlike recall and status, its reply carries the ready_notification
// member.
http::Response kds_complete(KdsStateStore& store, const http::Request& request) {
  const KdsOrderAction action = ORDER_BODY.read(request);
  require_square_order(action.order_id);
  const OrderStateRecord record =
      store.set_order_status(action.order_id, std::string{STATUS_COMPLETED});
  return http::json_ok(order_reply(action.order_id, record, true));
}

// Completes a ticket not yet completed first, in the same save.
http::Response kds_handoff(KdsStateStore& store, const http::Request& request) {
  const KdsOrderAction action = ORDER_BODY.read(request);
  require_square_order(action.order_id);
  const OrderStateRecord record = store.hand_off_order(action.order_id);
  OrderedJson body;
  body["ok"] = true;
  body["order_id"] = action.order_id;
  // The time comes from the record the store returns; without one the member is an empty string,
  // so it is present in every reply.
  body["handed_off_at"] = record.handed_off_at.value_or("");
  return http::json_ok(body);
}

// The reply shows the state after the recall, as the store's returned record is passed straight to
// order_reply.
http::Response kds_recall(KdsStateStore& store, const http::Request& request) {
  const KdsOrderAction action = ORDER_BODY.read(request);
  return http::json_ok(order_reply(action.order_id, store.recall_order(action.order_id), false));
}

// STATUS_BODY admits only the words in STATUSES, so the status goes to the store without a further
// check.
http::Response kds_set_status(KdsStateStore& store, const http::Request& request) {
  const KdsStatusAction action = STATUS_BODY.read(request);
  const OrderStateRecord record = store.set_order_status(action.order_id, action.status);
  return http::json_ok(order_reply(action.order_id, record, false));
}

http::Response kds_set_item_status(KdsStateStore& store, const http::Request& request) {
  const KdsItemStatusAction action = ITEM_STATUS_BODY.read(request);
  require_square_order(action.order_id);
  const ItemStatusChange change =
      store.set_item_status(action.order_id, action.item_id, action.status);
  OrderedJson body;
  body["ok"] = true;
  body["order_id"] = action.order_id;
  body["item_id"] = action.item_id;
  // Status and time are taken from the store's result, not echoed from the request, so the screen
  // shows what was recorded.
  body["status"] = change.status;
  body["updated_at"] = change.updated_at;
  return http::json_ok(body);
}

// A screen has seen a cancelled order's card: the acknowledgement is kept
// with the order and goes to every screen on the feed, which drops the card.
http::Response kds_void_ack(KdsStateStore& store, const http::Request& request) {
  const KdsOrderAction action = ORDER_BODY.read(request);
  require_square_order(action.order_id);
  OrderedJson body;
  body["ok"] = true;
  body["order_id"] = action.order_id;
  // The value sent back is the one the store returns for the acknowledgement.
  body["void_acked_at"] = store.acknowledge_void(action.order_id);
  return http::json_ok(body);
}

}  // namespace

// Binds the handlers to their routes. `store` is an aliasing shared pointer: it points at the
// store inside the kitchen but shares ownership of the kitchen itself, so a handler holding it
// keeps the whole kitchen alive.
void register_kds_routes(http::RouteTable& table, const KdsRouteDeps& deps) {
  http::RouteGroup group{table, "/kds", KDS_TAG};
  // The kitchen's store: its changes reach every screen through the kitchen's feed.
  const std::shared_ptr<KdsStateStore> store(deps.kitchen, &deps.kitchen->store());
  // Taken once here and copied into the health handler, so that route goes on showing the path
  // known at registration.
  const fs::path state_file = store->state_file();
  const std::shared_ptr<SquareClient> client = deps.client;

  http::Route& health = group.add(
      http::LOCAL_WORKER, "GET", "/health",
      [state_file, kitchen = deps.kitchen](const http::Request& request) {
        return kds_health(state_file, *kitchen, request);
      },
      "kds_health");
  health.summary = "State of the display API";
  // The one route here that calls Square. It is registered as waiting on the client, and its
  // handler receives the client by reference.
  http::Route& orders = group.add_waiting_on(
      client, "GET", "/orders",
      [kitchen = deps.kitchen](SquareClient& square, const http::Request& request) {
        return kds_orders(square, *kitchen, request);
      },
      "kds_orders");
  orders.summary = "The current tickets of the Square location, oldest first";
  orders.params = ORDERS_QUERY.params();

  // One row for each POST change. The handlers share a signature, so a plain function pointer is
  // enough, and a new change of that shape needs only a handler and a row.
  struct Change {
    const char* path;
    http::Response (*handler)(KdsStateStore&, const http::Request&);
    const char* operation_id;
    const char* summary;
    OrderedJson body_schema;
  };
  const Change changes[] = {
      {"/complete", kds_complete, "kds_complete", "Complete a Square order", ORDER_BODY.schema()},
      {"/recall", kds_recall, "kds_recall", "Reopen an order and clear its items",
       ORDER_BODY.schema()},
      {"/status", kds_set_status, "kds_set_status", "Set an order's status, keeping its items",
       STATUS_BODY.schema()},
      {"/handoff", kds_handoff, "kds_handoff",
       "Record that the guest has a Square order, completing it first", ORDER_BODY.schema()},
      {"/item-status", kds_set_item_status, "kds_set_item_status",
       "Mark an item of a Square order done or not done", ITEM_STATUS_BODY.schema()},
      {"/void-ack", kds_void_ack, "kds_void_ack",
       "Acknowledge a cancelled Square order on every screen", ORDER_BODY.schema()},
  };
  // `changes` is local and ends with this function, so each lambda copies the handler pointer out
  // of its row; capturing the row by reference would dangle.
  for (const Change& change : changes) {
    // The kitchen's changes never wait on Square.
    http::Route& route = group.add(
        http::LOCAL_WORKER, "POST", change.path,
        [store, handler = change.handler](const http::Request& request) {
          return handler(*store, request);
        },
        change.operation_id);
    route.summary = change.summary;
    // The schema comes from the same Body object the handler parses with, so each row must name
    // the body its handler reads.
    route.body_schema = change.body_schema;
  }
}

}  // namespace mirevo
