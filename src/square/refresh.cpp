// The credentials of an orders fetch and the refresh of a stored token.
#include <utility>

#include "log/log.h"
#include "square/client.h"
#include "text/unicode.h"

namespace mirevo {
using Json = nlohmann::json;

namespace {

std::string trimmed(std::string_view text) { return std::string{trim_white_space(text)}; }

// A token member of the refresh reply, trimmed and moved out of it: "" when
// missing or null.
text::Secret token_member(Json& reply, const char* key) {
  const auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return {};
  if (!it->is_string()) {
    throw SquareReplyError(std::string("Square's token refresh reply holds a non-text ") + key);
  }
  return take_reply_secret(reply, key);
}

text::Secret trimmed_secret(const text::Secret& token) {
  return text::Secret{trim_white_space(token.view())};
}

// Without a connection the configured credentials are used, and a
// SQUARE_ENVIRONMENT that is absent selects the sandbox (the OAuth routes
// default to production instead; see square/oauth.h).
constexpr std::string_view CREDENTIALS_DEFAULT_ENVIRONMENT = "sandbox";

}  // namespace

// Used only while no connection is active.
SquareCredentials SquareClient::configured_credentials() const {
  SquareCredentials credentials;
  if (settings_.square_access_token) credentials.access_token = *settings_.square_access_token;
  credentials.location_id = settings_.square_location_id.value_or(std::string{});
  // Set to blanks gives "", which selects the sandbox as well.
  credentials.environment = environment_text(
      settings_.square_environment.value_or(std::string{CREDENTIALS_DEFAULT_ENVIRONMENT}));
  if (credentials.access_token.empty()) {
    throw SquareError(SquareFailure::not_connected, square_message::NOT_CONNECTED_NO_TOKEN);
  }
  if (credentials.location_id.empty()) {
    throw SquareError(SquareFailure::not_connected, square_message::NOT_CONNECTED_NO_LOCATION);
  }
  return credentials;
}

// One refresh of one connection: its outcome, for the callers that waited.
// Each waiter throws an exception of its own, made from the kind and message
// kept here: one shared exception object would be caught and released on
// several threads at once.
struct SquareClient::Flight {
  struct Failure {
    SquareFailure kind;
    std::string message;
  };
  bool landed = false;
  bool failed = false;
  std::optional<Failure> square_failure;  // when it failed with a SquareError
};

SquareCredentials SquareClient::credentials() {
  std::optional<SquareConnection> active;
  {
    db::Session session = SessionLocal(engine_);
    active = connections_.find_active(session);
    // Hands the pooled connection back: a refresh may wait for Square.
    session.commit();
    if (active) active = with_unstored_grant(std::move(*active), session);
    if (active && token_needs_refresh(*active)) active = fresh_connection(*active, session);
  }
  if (!active) return configured_credentials();

  SquareCredentials credentials;
  credentials.access_token = trimmed_secret(active->access_token);
  credentials.location_id = trimmed(active->location_id.value_or(std::string{}));
  credentials.environment = normalize_environment(active->environment);
  credentials.connection_id = active->id;
  if (credentials.access_token.empty()) {
    throw SquareError(SquareFailure::no_token, square_message::NO_ACCESS_TOKEN);
  }
  if (credentials.location_id.empty()) {
    throw SquareError(SquareFailure::no_location, square_message::NO_LOCATION);
  }
  return credentials;
}

bool SquareClient::token_needs_refresh(const SquareConnection& connection) const {
  return connection.token_expires_at &&
         *connection.token_expires_at <= clock_() + SQUARE_REFRESH_MARGIN;
}

// Square's refresh tokens for this client are single-use: two refreshes with
// the same one would leave the connection holding a spent token. So the first
// caller refreshes and the others wait for its outcome, then read the row it
// stored. The lock guards only the bookkeeping, never the Square call.
SquareConnection SquareClient::fresh_connection(const SquareConnection& connection,
                                                db::Session& session) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::unique_lock lock{flights_mutex_};
    std::shared_ptr<Flight>& slot = flights_[connection.id];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
    if (!leader) flight_landed_.wait(lock, [&flight] { return flight->landed; });
  }

  // The row as stored, with a grant kept in memory applied, so a spent
  // refresh token is never what the next refresh sends.
  const auto reread = [&]() {
    std::optional<SquareConnection> row = connections_.find_by_id(session, connection.id);
    session.commit();
    if (row) row = with_unstored_grant(std::move(*row), session);
    return row;
  };
  if (!leader) {
    if (flight->square_failure) {
      throw SquareError(flight->square_failure->kind, flight->square_failure->message);
    }
    if (flight->failed) throw std::runtime_error("the Square token refresh of another call failed");
    return reread().value_or(connection);
  }

  const auto land = [&](bool failed, std::optional<Flight::Failure> square_failure) {
    {
      const std::lock_guard lock{flights_mutex_};
      flight->landed = true;
      flight->failed = failed;
      flight->square_failure = std::move(square_failure);
      flights_.erase(connection.id);
    }
    flight_landed_.notify_all();
  };
  try {
    // Another refresh may have landed between our read and our flight.
    const SquareConnection current = reread().value_or(connection);
    SquareConnection result =
        token_needs_refresh(current) ? refresh_square_token(current, session) : current;
    land(false, std::nullopt);
    return result;
  } catch (const SquareError& failure) {
    land(true, Flight::Failure{failure.kind(), failure.what()});
    throw;
  } catch (...) {
    land(true, std::nullopt);
    throw;
  }
}

SquareConnection SquareClient::refresh_square_token(const SquareConnection& connection,
                                                    db::Session& session) {
  const text::Secret refresh_token = trimmed_secret(connection.refresh_token);
  if (refresh_token.empty()) {
    throw SquareError(SquareFailure::expired, square_message::AUTHORIZATION_EXPIRED);
  }
  const std::string application_id = square_application_id(settings_);
  if (application_id.empty()) {
    throw SquareError(SquareFailure::not_configured, square_message::NO_APPLICATION_ID);
  }

  nlohmann::ordered_json body;
  body["client_id"] = application_id;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = refresh_token.str();
  text::Secret grant_body{body.dump()};
  text::secure_wipe(body["refresh_token"].get_ref<std::string&>());
  HttpClientResult result = send({.method = "POST",
                                  .environment = normalize_environment(connection.environment),
                                  .path = "/oauth2/token",
                                  .access_token = std::nullopt,
                                  .body = std::move(grant_body)});
  if (!result) {
    throw SquareError(SquareFailure::unreachable,
                      std::string(square_message::REFRESH_NO_REPLY) + result.error());
  }
  if (!is_accepted_status(result.reply().status)) {
    throw SquareError(SquareFailure::refresh_failed, square_message::REFRESH_REFUSED);
  }

  HttpClientReply answer = std::move(result).reply();
  Json reply = square_reply_object(answer.body, "token refresh");
  text::secure_wipe(answer.body);
  text::Secret access_token = token_member(reply, "access_token");
  text::Secret new_refresh_token = token_member(reply, "refresh_token");
  if (access_token.empty() || new_refresh_token.empty()) {
    throw SquareError(SquareFailure::incomplete, square_message::REFRESH_INCOMPLETE);
  }

  // An unreadable or empty expiry gives none: the token is then never refreshed again.
  UnstoredGrant grant{refresh_token, std::move(access_token), std::move(new_refresh_token),
                      token_expiry(reply)};
  try {
    connections_.replace_tokens(session, connection.id, grant.access_token, grant.refresh_token,
                                grant.expires_at);
    session.commit();
    const std::lock_guard lock{flights_mutex_};
    unstored_grants_.erase(connection.id);
  } catch (const std::exception& e) {
    {
      const std::lock_guard lock{flights_mutex_};
      // Refreshed from a grant that was itself never stored: the row still
      // holds the token that one spent.
      if (const auto kept = unstored_grants_.find(connection.id);
          kept != unstored_grants_.end() && kept->second.refresh_token == refresh_token) {
        grant.spent_refresh_token = kept->second.spent_refresh_token;
      }
      unstored_grants_[connection.id] = grant;
    }
    log::warning(std::string("A Square token refresh could not be stored; it is kept in memory "
                             "and stored again on the next use: ") +
                 e.what());
    SquareConnection granted = connection;
    granted.access_token = grant.access_token;
    granted.refresh_token = grant.refresh_token;
    granted.token_expires_at = grant.expires_at;
    return granted;
  }
  std::optional<SquareConnection> reloaded = connections_.find_by_id(session, connection.id);
  session.commit();
  if (!reloaded) throw db::DbError("the refreshed Square connection is no longer stored");
  return std::move(*reloaded);
}

SquareConnection SquareClient::with_unstored_grant(SquareConnection connection,
                                                   db::Session& session) {
  std::optional<UnstoredGrant> grant;
  {
    const std::lock_guard lock{flights_mutex_};
    const auto it = unstored_grants_.find(connection.id);
    if (it == unstored_grants_.end()) return connection;
    if (trimmed_secret(connection.refresh_token) != it->second.spent_refresh_token) {
      unstored_grants_.erase(it);  // the row changed since: the grant is not its own any more
      return connection;
    }
    grant = it->second;
  }
  try {
    connections_.replace_tokens(session, connection.id, grant->access_token, grant->refresh_token,
                                grant->expires_at);
    session.commit();
    const std::lock_guard lock{flights_mutex_};
    const auto it = unstored_grants_.find(connection.id);
    if (it != unstored_grants_.end() && it->second.refresh_token == grant->refresh_token) {
      unstored_grants_.erase(it);
    }
  } catch (const std::exception&) {
    // Still not stored: served from memory again, retried on the next use.
  }
  connection.access_token = grant->access_token;
  connection.refresh_token = grant->refresh_token;
  connection.token_expires_at = grant->expires_at;
  return connection;
}

}  // namespace mirevo
