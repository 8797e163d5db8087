/*
 * Runs both halves of the Square sign-in. The first stores a fresh PKCE verifier under a random
 * state and builds the URL for the browser; the second takes the callback, trades its code for
 * tokens and stores the account. The two halves share only the `PendingPkce` store, so a callback
 * succeeds only if its state was put there earlier. Failures leave as exceptions, and the
 * connection record is written as the last step, after every call to Square has succeeded.
 */
#include "square/oauth.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "square/connection_store.h"
#include "square/locations.h"
#include "text/form.h"

namespace mirevo {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A parameter that is present but empty, as in `?code=`, counts as missing.
bool filled(const std::optional<std::string>& value) { return value && !value->empty(); }

// Always throws, so the callers may dereference an optional right after the check that rejects it.
[[noreturn]] void reject(std::string_view fixed, std::string_view appended = {}) {
  throw SquareError(SquareFailure::callback_rejected, std::string(fixed) + std::string(appended));
}

// Carries the tokens from the exchange to `finish_authorization`, which moves them on into the
// account.
struct TokenGrant {
  text::Secret access_token;
  text::Secret refresh_token;
  std::string merchant_id;
  std::optional<TimePoint> expires_at;
};

// The code and the verifier of its pending state. Square's error comes
// first and leaves the state pending; once the state is found it is spent,
// so a missing code spends it too.
std::pair<std::string, text::Secret> redeemable_code(PendingPkce& pending,
                                                    const OAuthCallback& callback) {
  // Without a description the bare error code is shown: `error=access_denied` alone ends the
  // message with "access_denied".
  if (filled(callback.error)) {
    reject(square_message::AUTHORIZATION_FAILED,
           filled(callback.error_description) ? *callback.error_description : *callback.error);
  }
  if (!filled(callback.state)) reject(square_message::STATE_MISSING);
  std::optional<text::Secret> verifier = pending.take(*callback.state);
  if (!verifier) reject(square_message::STATE_INVALID);
  if (!filled(callback.code)) reject(square_message::NO_CODE);
  return {*callback.code, std::move(*verifier)};
}

// Public client: the verifier, not a secret, proves the code is ours.
TokenGrant exchange_code(const SquareClient& client, const std::string& code,
                         const text::Secret& verifier, const std::string& environment) {
  const config::Settings& settings = client.configuration();
  // The ordered type keeps the fields in the order they are added; plain `Json` would sort them by
  // key.
  OrderedJson body;
  body["client_id"] = square_application_id(settings);
  body["code"] = code;
  body["code_verifier"] = verifier.str();
  body["grant_type"] = "authorization_code";
  // OAuth requires the same redirect URI here as in the authorization request, so both take it
  // from `oauth_redirect_uri`.
  body["redirect_uri"] = oauth_redirect_uri(settings);

  // Compact output. The code comes from the callback's query and may hold invalid UTF-8; `replace`
  // substitutes such bytes, where the default handler would throw.
  text::Secret grant_body{body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)};
  // The JSON tree holds its own plain copy of the verifier, wiped in place through the reference.
  // This must follow the dump, which still needs the value.
  text::secure_wipe(body["code_verifier"].get_ref<std::string&>());
  HttpClientReply answer = client.send_accepted(
      {.method = "POST",
       .environment = environment,
       .path = "/oauth2/token",
       .access_token = std::nullopt,
       .body = std::move(grant_body)},
      {square_message::TOKEN_NO_REPLY, square_message::TOKEN_REFUSED,
       SquareCallTexts::Refusal::raw_body});

  Json reply = square_reply_object(answer.body, "token");
  // The raw text contains both tokens; it can go once parsed, since `reply` owns its strings.
  text::secure_wipe(answer.body);
  TokenGrant grant;
  grant.access_token = take_reply_secret(reply, "access_token");
  grant.refresh_token = take_reply_secret(reply, "refresh_token");
  grant.merchant_id = reply_trimmed_text(reply, "merchant_id");
  if (grant.access_token.empty() || grant.refresh_token.empty() || grant.merchant_id.empty()) {
    throw SquareError(SquareFailure::incomplete, square_message::TOKEN_INCOMPLETE);
  }
  // A missing or unreadable expiry never stops the connection.
  grant.expires_at = token_expiry(reply);
  return grant;
}

}  // namespace

std::string oauth_environment(const config::Settings& settings) {
  return environment_text(
      settings.square_environment.value_or(std::string{OAUTH_DEFAULT_ENVIRONMENT}));
}

std::string oauth_redirect_uri(const config::Settings& settings) {
  return settings.square_oauth_redirect_uri.value_or(std::string{DEFAULT_SQUARE_REDIRECT_URI});
}

std::string square_authorization_url(const config::Settings& settings, const std::string& state,
                                     const std::string& code_challenge, bool with_catalog,
                                     bool with_orders_write) {
  const std::string environment = oauth_environment(settings);
  // Scopes are separated by blanks; with both flags the list ends in "MERCHANT_PROFILE_READ
  // ITEMS_READ ORDERS_WRITE".
  std::string scope{SQUARE_OAUTH_SCOPES};
  if (with_catalog) scope.append(" ").append(SQUARE_CATALOG_SCOPE);
  if (with_orders_write) scope.append(" ").append(SQUARE_ORDERS_WRITE_SCOPE);
  text::FormPairs query{{"client_id", square_application_id(settings)},
                        {"scope", std::move(scope)},
                        {"state", state},
                        {"code_challenge", code_challenge},
                        {"redirect_uri", oauth_redirect_uri(settings)}};
  if (environment == "production") query.emplace_back("session", "false");
  return base_url(settings, environment) + "/oauth2/authorize?" + text::form_encode(query);
}

std::string start_authorization(const config::Settings& settings, PendingPkce& pending,
                                std::string device, bool with_catalog, bool with_orders_write) {
  const std::string state = generate_oauth_state();
  const PkcePair pkce = generate_pkce();
  // Only the challenge goes into the URL. The verifier stays here until the callback brings the
  // same state back.
  pending.put(state, pkce.verifier, std::move(device));
  return square_authorization_url(settings, state, pkce.challenge, with_catalog,
                                  with_orders_write);
}

std::string finish_authorization(const SquareClient& client, PendingPkce& pending,
                                 const OAuthCallback& callback) {
  // Redeemed before any network call, so if a later step fails the user has to start again with a
  // new state.
  const auto [code, verifier] = redeemable_code(pending, callback);
  // Read once, so the exchange, the lookup and the record agree.
  const std::string environment = oauth_environment(client.configuration());
  TokenGrant grant = exchange_code(client, code, verifier, environment);

  AuthorisedSquareAccount account;
  // Runs before the store, so a failed lookup leaves the previous connection untouched, and before
  // the access token is moved out of `grant` below.
  account.location = single_active_location(client, grant.access_token, environment);
  account.merchant_id = std::move(grant.merchant_id);
  account.access_token = std::move(grant.access_token);
  account.refresh_token = std::move(grant.refresh_token);
  account.token_expires_at = grant.expires_at;
  account.environment = environment;
  const SquareConnection stored =
      store_square_connection(client.engine(), client.connections(), account);

  // Judged by the stored row, not by `account.location`: a returning merchant with several active
  // locations gets none from the lookup but keeps an earlier choice, and so goes straight to the
  // connected target.
  const bool has_location = stored.location_id && !stored.location_id->empty();
  return std::string{has_location ? SQUARE_CONNECTED_TARGET : SQUARE_LOCATION_REQUIRED_TARGET};
}

}  // namespace mirevo
