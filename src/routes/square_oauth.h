// Every route under /square: connecting an account (OAuth 2.0 with PKCE as a
// public client, here), the connection and its location, and the
// point-of-sale hand-off (their own modules).
#pragma once

#include <string>
#include <string_view>

#include "http/types.h"
#include "routes/context.h"

namespace mirevo {

inline constexpr const char* SQUARE_TAG = "Square";

inline constexpr std::string_view SQUARE_OAUTH_SCOPES =
    "ORDERS_READ PAYMENTS_READ MERCHANT_PROFILE_READ";
inline constexpr std::string_view DEFAULT_SQUARE_REDIRECT_URI =
    "http://localhost:8003/square/oauth/callback";
// Fixed targets of a successful callback, never built from the request.
inline constexpr std::string_view SQUARE_CONNECTED_TARGET =
    "http://127.0.0.1:8003/kds?square_connected=1";
inline constexpr std::string_view SQUARE_LOCATION_REQUIRED_TARGET =
    "http://127.0.0.1:8003/connections?square_connected=1&location_required=1";

// The settings of connecting, read at each use and trimmed. A variable that is
// present but blank gives "", never the default.
// SQUARE_ENVIRONMENT, lower-cased; "production" when absent.
[[nodiscard]] std::string square_environment();
// SQUARE_APPLICATION_ID; the product's own ID when absent.
[[nodiscard]] std::string square_application_id();
// SQUARE_OAUTH_REDIRECT_URI; DEFAULT_SQUARE_REDIRECT_URI when absent.
[[nodiscard]] std::string square_redirect_uri();

// Square's authorisation page for this state and challenge: client_id, scope,
// state, code_challenge, redirect_uri and, only for exactly "production",
// session=false, form-encoded in that order.
[[nodiscard]] std::string square_authorization_url(const std::string& state,
                                                   const std::string& code_challenge);

// Makes the pending-authorisation map, empty.
void setup_square_routes(ServiceContext& context);
// connect, oauth/callback, connection, locations, location, disconnect,
// pos-config, pos-callback, in this order, all on the worker pool.
void add_square_routes(http::RouteTable& table, ServiceContext& context);

}  // namespace mirevo
