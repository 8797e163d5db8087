// GET /square/connect and Square's redirect back to /square/oauth/callback.
#include <memory>

#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "routes/square_failure.h"
#include "routes/square_routes.h"
#include "square/oauth.h"

namespace mirevo {
namespace {

const auto CALLBACK_QUERY = http::Query<OAuthCallback>()
    .optional_text("code", &OAuthCallback::code, {}, "Square's authorization code")
    .optional_text("state", &OAuthCallback::state, {}, "The state sent to Square")
    .optional_text("error", &OAuthCallback::error, {}, "Square's error code")
    .optional_text("error_description", &OAuthCallback::error_description, {},
                   "Square's description of the error");

}  // namespace

void register_square_oauth_routes(http::RouteTable& table, const SquareRouteDeps& deps) {
  http::RouteGroup group{table, "/square", SQUARE_TAG};
  const std::shared_ptr<PendingPkce> pending = deps.pending;
  const std::shared_ptr<SquareClient> client = deps.client;

  group.add("GET", "/connect",
            answering_square_failures([pending, client](const http::Request&) {
              return http::redirect_reply(start_authorization(client->configuration(), *pending));
            }),
            "square_connect")
      .summary = "Start connecting a Square account (redirects to Square)";
  http::Route& callback = group.add(
      "GET", "/oauth/callback",
      answering_square_failures([pending, client](const http::Request& request) {
        const OAuthCallback query = CALLBACK_QUERY.read(request);
        return http::redirect_reply(finish_authorization(*client, *pending, query));
      }),
      "square_oauth_callback");
  callback.summary = "Finish connecting a Square account (Square redirects here)";
  callback.params = CALLBACK_QUERY.params();
}

}  // namespace mirevo
