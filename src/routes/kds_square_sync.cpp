/*
 * Exposes the settings of the kitchen's ReadyWriter and lets a screen ask it to retry one order.
 * GET and PUT both end in sync_reply, which reads the settings back from the writer. A retry first
 * looks up the order's status in the ticket store and hands it to the writer, which accepts or
 * refuses.
 */
#include "routes/kds_square_sync.h"

#include <string>

#include "http/errors.h"
#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "kds/kitchen.h"
#include "kds/tickets.h"
#include "routes/kds_orders.h"

namespace mirevo {
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr http::IntRule GRACE{.ge = 0, .le = GRACE_SECONDS_MAX};
constexpr http::TextRule ID_RULE{.min_length = 1, .max_length = 200};

// A member left out keeps the value in force.
http::Body<SquareSyncSettings> sync_body(const SquareSyncSettings& current) {
  // The body is built anew for each request because its defaults are the current settings. With
  // mark_ready true and grace_seconds 30 in force, a body holding just grace_seconds 60 yields
  // true and 60.
  return http::Body<SquareSyncSettings>("SquareSyncUpdate")
      .boolean("mark_ready", &SquareSyncSettings::mark_ready, current.mark_ready)
      .integer("grace_seconds", &SquareSyncSettings::grace_seconds, current.grace_seconds, GRACE)
      .boolean("complete_on_handoff", &SquareSyncSettings::complete_on_handoff,
               current.complete_on_handoff);
}

const auto RETRY_BODY = http::Body<KdsOrderAction>("SquareReadyRetry")
                            .text("order_id", &KdsOrderAction::order_id, ID_RULE);

// The permission has three states: true, false, and null when the writer has no answer.
http::Response sync_reply(const ReadyWriter& writer) {
  OrderedJson body = square_sync_json(writer.settings());
  const std::optional<bool> permission = writer.write_permission();
  body["write_permission"] = permission ? OrderedJson(*permission) : OrderedJson(nullptr);
  return http::json_ok(body);
}

// A body that fails its checks throws in read, before set_settings, and leaves the settings as
// they were.
http::Response put_sync(Kitchen& kitchen, const http::Request& request) {
  ReadyWriter& writer = kitchen.ready_writer();
  const SquareSyncSettings settings = sync_body(writer.settings()).read(request);
  writer.set_settings(settings);
  return sync_reply(writer);
}

// An id without the Square prefix is turned away with 400 before the store or the writer is asked.
http::Response retry(Kitchen& kitchen, const http::Request& request) {
  const KdsOrderAction action = RETRY_BODY.read(request);
  if (!action.order_id.starts_with(KDS_ORDER_PREFIX)) {
    throw http::HttpError(400, std::string(SQUARE_ONLY_DETAIL));
  }
  const bool completed =
      kitchen.store().get_order_state(action.order_id).status == STATUS_COMPLETED;
  // The condition holds when the writer returns a refusal, whose text becomes the 409 reply; an
  // empty result means the retry was taken.
  if (const RetryRefusal refusal = kitchen.ready_writer().retry(action.order_id, completed)) {
    return http::error_reply(409, *refusal);
  }
  OrderedJson body;
  body["ok"] = true;
  body["order_id"] = action.order_id;
  return http::json_ok(body);
}

}  // namespace

void register_kds_square_sync_routes(http::RouteTable& table, std::shared_ptr<Kitchen> kitchen) {
  http::RouteGroup group{table, "/kds", KDS_TAG};
  // Each reads or writes the kitchen's own file; the writes to Square run apart.
  http::Route& get = group.add(
      http::LOCAL_WORKER, "GET", "/square-sync",
      [kitchen](const http::Request&) { return sync_reply(kitchen->ready_writer()); },
      "get_square_sync");
  get.summary = "Whether the kitchen tells Square when an order is ready";
  http::Route& put = group.add(
      http::LOCAL_WORKER, "PUT", "/square-sync",
      [kitchen](const http::Request& request) { return put_sync(*kitchen, request); },
      "update_square_sync");
  put.summary = "Change whether and how the kitchen tells Square an order is ready";
  // The schema is made once, at registration, so it shows the built-in defaults, while a PUT fills
  // gaps from the settings then in force.
  put.body_schema = sync_body(SquareSyncSettings{}).schema();
  http::Route& again = group.add(
      http::LOCAL_WORKER, "POST", "/square-ready/retry",
      [kitchen](const http::Request& request) { return retry(*kitchen, request); },
      "retry_square_ready");
  again.summary = "Try again to tell Square that an order is ready";
  again.body_schema = RETRY_BODY.schema();
}

}  // namespace mirevo
