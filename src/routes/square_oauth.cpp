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

// Sends a browser to Square to authorise an account and takes it back in afterwards. The connect
// route redirects to the address start_authorization returns; the callback route reads Square's
// query into an OAuthCallback and redirects to the one finish_authorization returns. Both use the
// same PendingPkce, which holds an authorisation between the two visits. All four parameters are
// optional, so a callback carrying an error and no code still reaches finish_authorization.
const auto CALLBACK_QUERY = http::Query<OAuthCallback>()
    .optional_text("code", &OAuthCallback::code, {}, "Square's authorization code")
    .optional_text("state", &OAuthCallback::state, {}, "The state sent to Square")
    .optional_text("error", &OAuthCallback::error, {}, "Square's error code")
    .optional_text("error_description", &OAuthCallback::error_description, {},
                   "Square's description of the error");

// Without an application ID Square's page could only refuse the visit, so the
// browser gets a page of the app instead (its stylesheet, its header) that
// says in plain words what to do: a copy with Square sign-in built in or the
// two settings of an own Square application, else one location's access token.
http::Response not_configured_page() {
  http::Response page = http::html_reply(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<meta name="color-scheme" content="dark">
<title>Mirevo: connecting Square</title>
<link rel="icon" href="/assets/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/assets/app.css"></head>
<body data-page="square-setup"><div class="page">
<header class="page-header"><div class="head-brand"><span class="brand">Mirevo</span></div>
<nav class="head-tools" aria-label="Pages"><a class="btn btn-tool" href="/kds">Board</a>
<a class="btn btn-tool" href="/connections" aria-current="page">Connections</a>
<a class="btn btn-tool" href="/settings">Settings</a></nav></header>
<main class="page-content"><h1 class="page-title">Connecting Square</h1>
<section class="card" aria-label="Sign in with Square">
<h2>This copy of Mirevo cannot sign in to Square yet</h2>
<p>Signing in needs a Square application, and none came with this copy. Either install a copy
of Mirevo that has Square sign-in built in, or make your own application in the Square Developer
Dashboard and give Mirevo its two settings: write these lines into the file <code>.env</code> in
the folder of the Mirevo program, then quit Mirevo and start it again.</p>
<pre class="setup-lines">SQUARE_APPLICATION_ID=<i>the application ID from the Developer Dashboard</i>
SQUARE_OAUTH_REDIRECT_URI=http://localhost:8003/square/oauth/callback</pre>
<p>Register that same redirect address with the application in the Developer Dashboard.</p>
</section>
<section class="card" aria-label="Use an access token">
<h2>Or: use an access token</h2>
<p>Without signing in, Mirevo can read one location's orders with an access token from the
Developer Dashboard. Write these two lines into the same <code>.env</code> file instead, then
start Mirevo again:</p>
<pre class="setup-lines">SQUARE_ACCESS_TOKEN=<i>the access token</i>
SQUARE_LOCATION_ID=<i>the location's ID</i></pre>
<p>Keep that file private: the token gives access to the account's orders.</p>
</section>
<div class="actions"><a class="btn btn-primary" href="/connections">Back to the Square connection</a>
<a class="btn" href="/docs">API documentation</a></div>
</main></div></body></html>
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
