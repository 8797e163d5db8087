// GET /square/connect and Square's redirect back to /square/oauth/callback.
#include <memory>

#include "base/catalog_facts.h"
#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "routes/square_failure.h"
#include "routes/square_routes.h"
#include "square/client.h"
#include "square/oauth.h"

namespace mirevo {
namespace {

const auto CALLBACK_QUERY = http::Query<OAuthCallback>()
    .optional_text("code", &OAuthCallback::code, {}, "Square's authorization code")
    .optional_text("state", &OAuthCallback::state, {}, "The state sent to Square")
    .optional_text("error", &OAuthCallback::error, {}, "Square's error code")
    .optional_text("error_description", &OAuthCallback::error_description, {},
                   "Square's description of the error");

// Without an application ID Square's page could only refuse the visit, so the
// browser is told here what to set instead of being sent there.
http::Response not_configured_page() {
  http::Response page = http::html_reply(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Mirevo: Square is not set up</title>
<style>body{font:18px/1.5 system-ui,sans-serif;max-width:40rem;margin:3rem auto;padding:0 1rem;color:#111}
code{background:#eee;padding:0 .25rem;border-radius:3px}a{color:#0645ad}</style></head>
<body><h1>Square is not set up yet</h1>
<p>Connecting a Square account needs a Square application. Put its two settings in the
<code>.env</code> file beside the Mirevo program, then start Mirevo again:</p>
<ul><li><code>SQUARE_APPLICATION_ID</code>: the application ID from the Square Developer Dashboard</li>
<li><code>SQUARE_OAUTH_REDIRECT_URI</code>: this computer's <code>/square/oauth/callback</code> address,
as registered with the application</li></ul>
<p>Or use one location's access token instead: <code>SQUARE_ACCESS_TOKEN</code> and
<code>SQUARE_LOCATION_ID</code>.</p>
<p><a href="/connections">Back to the connections page</a> &middot; <a href="/docs">API documentation</a></p>
</body></html>
)");
  page.status = 400;
  return page;
}

}  // namespace

void register_square_oauth_routes(http::RouteTable& table, const SquareRouteDeps& deps) {
  http::RouteGroup group{table, "/square", SQUARE_TAG};
  const std::shared_ptr<PendingPkce> pending = deps.pending;
  const std::shared_ptr<SquareClient> client = deps.client;
  const auto device_of = deps.device_of;
  // Only while a station routes by item or category: with no such rule the
  // authorize URL asks for nothing more than it always has, even when the
  // catalog was found unreadable (a reconnection then brings the permission,
  // since the rule is there).
  const auto wants_catalog = [wanted = deps.wants_catalog] { return wanted && wanted(); };
  const auto wants_orders_write = [wanted = deps.wants_orders_write] { return wanted && wanted(); };

  // Only builds Square's address; the callback exchanges the code with Square.
  group.add(http::LOCAL_WORKER, "GET", "/connect",
            answering_square_failures([pending, client, device_of, wants_catalog,
                                       wants_orders_write](const http::Request& request) {
              if (square_application_id(client->configuration()).empty()) {
                return not_configured_page();
              }
              return http::redirect_reply(start_authorization(
                  client->configuration(), *pending, device_of ? device_of(request) : std::string{},
                  wants_catalog(), wants_orders_write()));
            }),
            "square_connect")
      .summary = "Start connecting a Square account (redirects to Square)";
  // Another site's page could otherwise fill the pending authorisations and
  // push out the merchant's own, whose callback would then fail.
  table.back().own_pages_only = true;
  http::Route& callback = group.add_waiting_on(
      client, "GET", "/oauth/callback",
      answering_square_failures([pending](SquareClient& square, const http::Request& request) {
        const OAuthCallback query = CALLBACK_QUERY.read(request);
        return http::redirect_reply(finish_authorization(square, *pending, query));
      }),
      "square_oauth_callback");
  callback.summary = "Finish connecting a Square account (Square redirects here)";
  callback.params = CALLBACK_QUERY.params();
}

}  // namespace mirevo
