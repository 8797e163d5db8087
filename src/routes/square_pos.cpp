// GET /square/pos-config and the Point of Sale app's return to
// /square/pos-callback.
#include <memory>

#include <nlohmann/json.hpp>

#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "routes/square_failure.h"
#include "routes/square_routes.h"
#include "square/pos.h"

namespace mirevo {
namespace {

using OrderedJson = nlohmann::ordered_json;

// One table takes both forms of the app's result, `data` as JSON or the separate android_pos
// parameters. All are declared optional because a callback brings one form or the other.
const auto POS_CALLBACK_QUERY = http::Query<PosCallback>()
    .optional_text("data", &PosCallback::data, {}, "The Point of Sale app's result (JSON)")
    .optional_text(std::string(android_pos::SERVER_TRANSACTION_ID),
                   &PosCallback::server_transaction_id, {}, "Android result")
    .optional_text(std::string(android_pos::CLIENT_TRANSACTION_ID),
                   &PosCallback::client_transaction_id, {}, "Android result")
    .optional_text(std::string(android_pos::ERROR_CODE), &PosCallback::error_code, {},
                   "Android result")
    .optional_text(std::string(android_pos::ERROR_DESCRIPTION), &PosCallback::error_description,
                   {}, "Android result");

// The members appear in the reply in the order they are assigned here, since ordered_json keeps
// insertion order.
http::Response square_pos_config(const SquareClient& client) {
  const PosConfig config = pos_config(client);
  OrderedJson body;
  body["ok"] = true;
  body["application_id"] = config.application_id;
  body["location_id"] = config.location_id;
  // The key is present even without a name, as null. Both branches are spelled OrderedJson because
  // the conditional needs one common type.
  body["location_name"] =
      config.location_name ? OrderedJson(*config.location_name) : OrderedJson(nullptr);
  body["environment"] = config.environment;
  body["pos_supported"] = config.pos_supported;
  return http::json_ok(body);
}

}  // namespace

void register_square_pos_routes(http::RouteTable& table, const SquareRouteDeps& deps) {
  http::RouteGroup group{table, "/square", SQUARE_TAG};
  // Each handler captures its own copy of this pointer, so the client outlives `deps`, which is
  // only borrowed for this call.
  const std::shared_ptr<SquareClient> client = deps.client;

  // Both read only the settings and the stored connection.
  group.add(http::LOCAL_WORKER, "GET", "/pos-config",
            answering_square_failures(
                [client](const http::Request&) { return square_pos_config(*client); }),
            "square_pos_config")
      .summary = "What the front end needs to hand a payment to Square Point of Sale";
  // Unlike pos-config, this handler is not wrapped in answering_square_failures, so a Square
  // failure thrown in it would not be turned into a reply here.
  http::Route& callback = group.add(
      http::LOCAL_WORKER, "GET", "/pos-callback",
      [client](const http::Request& request) {
        const PosCallback query = POS_CALLBACK_QUERY.read(request.query);
        return http::redirect_reply(pos_callback_target(client->configuration(), query));
      },
      "square_pos_callback");
  callback.summary = "Where Square Point of Sale returns; redirects to the result page";
  // Taken from the same table the handler reads with, so the declared parameters and the accepted
  // ones cannot drift apart.
  callback.params = POS_CALLBACK_QUERY.params();
}

}  // namespace mirevo
