#include "routes/square_oauth.h"

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "http/errors.h"
#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "routes/square_location.h"
#include "routes/square_pos.h"
#include "square/client.h"
#include "square/connection_store.h"
#include "square/http_client.h"
#include "square/pkce.h"
#include "text/form.h"
#include "text/unicode.h"

namespace mirevo {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using http::HttpError;

namespace message {
constexpr std::string_view AUTHORIZATION_FAILED = "Square authorization failed: ";
constexpr std::string_view STATE_MISSING = "Square OAuth state was missing.";
constexpr std::string_view STATE_INVALID =
    "Square OAuth state validation failed or the authorization session expired.";
constexpr std::string_view NO_CODE = "Square did not return an authorization code.";
constexpr std::string_view TOKEN_NO_REPLY = "Could not connect to Square OAuth: ";
constexpr std::string_view TOKEN_REFUSED = "Square OAuth token exchange failed: ";
constexpr std::string_view TOKEN_INCOMPLETE =
    "Square OAuth response was missing required token data.";
constexpr std::string_view LOCATIONS_NO_REPLY =
    "Square was connected, but locations could not be loaded: ";
constexpr std::string_view LOCATIONS_REFUSED = "Square was connected, but location lookup failed: ";
}  // namespace message

struct OAuthCallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

const auto CALLBACK_QUERY = http::Query<OAuthCallbackQuery>()
    .optional_text("code", &OAuthCallbackQuery::code, {}, "Square's authorization code")
    .optional_text("state", &OAuthCallbackQuery::state, {}, "The state sent to Square")
    .optional_text("error", &OAuthCallbackQuery::error, {}, "Square's error code")
    .optional_text("error_description", &OAuthCallbackQuery::error_description, {},
                   "Square's description of the error");

bool filled(const std::optional<std::string>& value) { return value && !value->empty(); }

HttpError failure(int status, std::string_view fixed, std::string_view appended = {}) {
  return HttpError(status, std::string(fixed) + std::string(appended));
}

struct TokenGrant {
  std::string access_token;
  std::string refresh_token;
  std::string merchant_id;
  std::optional<TimePoint> expires_at;
};

// Steps 1-5 of the callback: the verifier of a pending state, which is spent
// from here on whatever follows.
std::pair<std::string, std::string> redeemable_code(PendingPkce& pending,
                                                    const OAuthCallbackQuery& query) {
  if (filled(query.error)) {
    const std::string& reason = filled(query.error_description) ? *query.error_description
                                                                : *query.error;
    throw failure(400, message::AUTHORIZATION_FAILED, reason);
  }
  if (!filled(query.state)) throw failure(400, message::STATE_MISSING);
  std::optional<std::string> verifier = pending.take(*query.state);
  if (!verifier) throw failure(400, message::STATE_INVALID);
  if (!filled(query.code)) throw failure(400, message::NO_CODE);
  return {*query.code, std::move(*verifier)};
}

// Public client: the verifier, not a secret, proves the code is ours.
TokenGrant exchange_code(const std::string& code, const std::string& verifier,
                         const std::string& environment) {
  OrderedJson body;
  body["client_id"] = square_application_id();
  body["code"] = code;
  body["code_verifier"] = verifier;
  body["grant_type"] = "authorization_code";
  body["redirect_uri"] = square_redirect_uri();

  HttpClientRequest request;
  request.method = "POST";
  request.url = base_url(environment) + "/oauth2/token";
  request.headers = token_endpoint_headers();
  request.body = body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  const HttpClientResult result = http_send(request);
  if (!result) throw failure(502, message::TOKEN_NO_REPLY, result.error());
  if (result.reply().status >= 400) {
    throw failure(502, message::TOKEN_REFUSED, result.reply().body);
  }

  const Json reply = square_reply_object(result.reply().body, "token");
  TokenGrant grant;
  grant.access_token = reply_trimmed_text(reply, "access_token");
  grant.refresh_token = reply_trimmed_text(reply, "refresh_token");
  grant.merchant_id = reply_trimmed_text(reply, "merchant_id");
  if (grant.access_token.empty() || grant.refresh_token.empty() || grant.merchant_id.empty()) {
    throw failure(502, message::TOKEN_INCOMPLETE);
  }
  // A missing or unreadable expiry never stops the connection.
  grant.expires_at = token_expiry(reply);
  return grant;
}

// The location to select: the only active one, or none for zero or several.
std::optional<SquareLocationChoice> single_active_location(const std::string& access_token,
                                                           const std::string& environment) {
  HttpClientRequest request;
  request.method = "GET";
  request.url = base_url(environment) + "/v2/locations";
  request.headers = headers(access_token);
  const HttpClientResult result = http_send(request);
  if (!result) throw failure(502, message::LOCATIONS_NO_REPLY, result.error());
  if (result.reply().status >= 400) {
    throw failure(502, message::LOCATIONS_REFUSED, result.reply().body);
  }
  std::vector<SquareLocationChoice> active = active_square_locations(result.reply().body);
  if (active.size() != 1) return std::nullopt;
  return std::move(active.front());
}

http::Response square_connect(PendingPkce& pending) {
  const std::string state = generate_oauth_state();
  const PkcePair pkce = generate_pkce();
  pending.put(state, pkce.verifier);
  return http::redirect_reply(square_authorization_url(state, pkce.challenge));
}

http::Response square_oauth_callback(PendingPkce& pending, db::Database& engine,
                                     const SquareConnections& connections,
                                     const http::Request& request) {
  const OAuthCallbackQuery query = CALLBACK_QUERY.read(request);
  const auto [code, verifier] = redeemable_code(pending, query);
  // Read once, so the exchange, the lookup and the record agree.
  const std::string environment = square_environment();
  TokenGrant grant = exchange_code(code, verifier, environment);

  AuthorisedSquareAccount account;
  account.location = single_active_location(grant.access_token, environment);
  account.merchant_id = std::move(grant.merchant_id);
  account.access_token = std::move(grant.access_token);
  account.refresh_token = std::move(grant.refresh_token);
  account.token_expires_at = grant.expires_at;
  account.environment = environment;
  const SquareConnection stored = store_square_connection(engine, connections, account);

  const bool has_location = stored.location_id && !stored.location_id->empty();
  return http::redirect_reply(has_location ? SQUARE_CONNECTED_TARGET
                                           : SQUARE_LOCATION_REQUIRED_TARGET);
}

}  // namespace

std::string square_environment() {
  return environment_text(square_setting("SQUARE_ENVIRONMENT", "production"));
}

std::string square_application_id() {
  return square_setting("SQUARE_APPLICATION_ID", DEFAULT_SQUARE_APPLICATION_ID);
}

std::string square_redirect_uri() {
  return square_setting("SQUARE_OAUTH_REDIRECT_URI", DEFAULT_SQUARE_REDIRECT_URI);
}

std::string square_authorization_url(const std::string& state, const std::string& code_challenge) {
  const std::string environment = square_environment();
  text::FormPairs query{{"client_id", square_application_id()},
                        {"scope", std::string(SQUARE_OAUTH_SCOPES)},
                        {"state", state},
                        {"code_challenge", code_challenge},
                        {"redirect_uri", square_redirect_uri()}};
  if (environment == "production") query.emplace_back("session", "false");
  return base_url(environment) + "/oauth2/authorize?" + text::form_encode(query);
}

void setup_square_routes(ServiceContext& context) {
  context.pending_pkce = std::make_shared<PendingPkce>();
}

void add_square_routes(http::RouteTable& table, ServiceContext& context) {
  http::RouteGroup group{table, "/square", SQUARE_TAG};
  const std::shared_ptr<PendingPkce> pending = context.pending_pkce;
  const std::shared_ptr<SquareClient> client = context.square_client;

  group.add("GET", "/connect", [pending](const http::Request&) { return square_connect(*pending); },
            "square_connect")
      .summary = "Start connecting a Square account (redirects to Square)";
  http::Route& callback = group.add(
      "GET", "/oauth/callback",
      [pending, client](const http::Request& request) {
        return square_oauth_callback(*pending, client->engine(), client->connections(), request);
      },
      "square_oauth_callback");
  callback.summary = "Finish connecting a Square account (Square redirects here)";
  callback.params = CALLBACK_QUERY.params();

  add_square_location_routes(group, context);
  add_square_pos_routes(group, context);
}

}  // namespace mirevo
