// Connecting a Square account: OAuth 2.0 with PKCE as a public client. The
// authorization URL, the rules of Square's callback, the code exchange and
// what is stored of the account.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "square/client.h"
#include "square/pkce.h"

namespace mirevo {

inline constexpr std::string_view SQUARE_OAUTH_SCOPES =
    "ORDERS_READ PAYMENTS_READ MERCHANT_PROFILE_READ";
// Asked for as well when a station routes by item or category: reading the
// catalog needs it.
inline constexpr std::string_view SQUARE_CATALOG_SCOPE = "ITEMS_READ";
// Asked for as well while the kitchen tells Square its orders are ready.
inline constexpr std::string_view SQUARE_ORDERS_WRITE_SCOPE = "ORDERS_WRITE";
inline constexpr std::string_view DEFAULT_SQUARE_REDIRECT_URI =
    "http://localhost:8003/square/oauth/callback";
// Connecting an account goes to production when SQUARE_ENVIRONMENT is
// absent: a merchant connects a real account. (Fetching orders with the
// configured credentials defaults to the sandbox instead; see refresh.cpp.)
inline constexpr std::string_view OAUTH_DEFAULT_ENVIRONMENT = "production";
// Fixed targets of a successful callback, never built from the request.
inline constexpr std::string_view SQUARE_CONNECTED_TARGET =
    "http://127.0.0.1:8003/kds?square_connected=1";
inline constexpr std::string_view SQUARE_LOCATION_REQUIRED_TARGET =
    "http://127.0.0.1:8003/connections?square_connected=1&location_required=1";

namespace square_message {
inline constexpr std::string_view AUTHORIZATION_FAILED = "Square authorization failed: ";
inline constexpr std::string_view STATE_MISSING = "Square OAuth state was missing.";
inline constexpr std::string_view STATE_INVALID =
    "Square OAuth state validation failed or the authorization session expired.";
inline constexpr std::string_view NO_CODE = "Square did not return an authorization code.";
inline constexpr std::string_view TOKEN_NO_REPLY = "Could not connect to Square OAuth: ";
inline constexpr std::string_view TOKEN_REFUSED = "Square OAuth token exchange failed: ";
inline constexpr std::string_view TOKEN_INCOMPLETE =
    "Square OAuth response was missing required token data.";
}  // namespace square_message

// The settings of connecting. A variable that is present but blank gives "",
// never the default.
// SQUARE_ENVIRONMENT lower-cased; OAUTH_DEFAULT_ENVIRONMENT when absent.
[[nodiscard]] std::string oauth_environment(const config::Settings& settings);
// SQUARE_OAUTH_REDIRECT_URI; DEFAULT_SQUARE_REDIRECT_URI when absent.
[[nodiscard]] std::string oauth_redirect_uri(const config::Settings& settings);

// Square's authorisation page for this state and challenge: client_id, scope,
// state, code_challenge, redirect_uri and, only for exactly "production",
// session=false, form-encoded in that order. The scope gets ITEMS_READ
// when `with_catalog`, then ORDERS_WRITE when `with_orders_write`.
[[nodiscard]] std::string square_authorization_url(const config::Settings& settings,
                                                   const std::string& state,
                                                   const std::string& code_challenge,
                                                   bool with_catalog = false,
                                                   bool with_orders_write = false);

// A fresh state and PKCE pair, the verifier remembered under the state for
// `device` ("" for this PC's own screen, PendingPkce::put); the
// authorization URL to send the browser to.
[[nodiscard]] std::string start_authorization(const config::Settings& settings,
                                              PendingPkce& pending, std::string device = {},
                                              bool with_catalog = false,
                                              bool with_orders_write = false);

// Square's redirect back, as its query carried it.
struct OAuthCallback {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

// Finishes the authorization of a callback: the pending state is redeemed
// (spent from then on whatever follows), the code exchanged for tokens, the
// merchant's only active location looked up, and the account stored as the
// active connection. Gives the target to send the browser to.
// SquareError callback_rejected (AUTHORIZATION_FAILED with Square's reason,
// STATE_MISSING, STATE_INVALID, NO_CODE), then unreachable / refused /
// incomplete of the exchange (TOKEN_*) or of the lookup (LOCATIONS_*).
[[nodiscard]] std::string finish_authorization(const SquareClient& client, PendingPkce& pending,
                                               const OAuthCallback& callback);

}  // namespace mirevo
