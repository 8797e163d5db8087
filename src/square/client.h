// The Square API client: what every Square call shares (the settings, base
// URLs, request headers, the one send, SquareError and its kinds) and the
// orders fetch with its credentials, token refresh and receipt numbers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/failure.h"
#include "config/settings.h"
#include "db/database.h"
#include "square/connection.h"
#include "square/http_client.h"
#include "square/orders.h"
#include "text/secret.h"
#include "text/utc_time.h"

#ifndef MIREVO_SQUARE_APPLICATION_ID
// The product's own OAuth client ID at Square, set for a deployment with
// the CMake option -DMIREVO_SQUARE_APPLICATION_ID=sq0idp-...; empty means
// none is built in.
#define MIREVO_SQUARE_APPLICATION_ID ""
#endif

namespace mirevo {

inline constexpr std::string_view SQUARE_VERSION = "2026-07-15";
inline constexpr std::string_view SQUARE_PRODUCTION_URL = "https://connect.squareup.com";
inline constexpr std::string_view SQUARE_SANDBOX_URL = "https://connect.squareupsandbox.com";
inline constexpr std::string_view DEFAULT_SQUARE_APPLICATION_ID = MIREVO_SQUARE_APPLICATION_ID;
// How close to its expiry a stored access token is refreshed.
inline constexpr std::chrono::hours SQUARE_REFRESH_MARGIN{24 * 7};
inline constexpr std::int64_t DEFAULT_ORDERS_LIMIT = 50;

// The messages of SquareError; the ones ending in ": " get a text appended.
namespace square_message {
inline constexpr std::string_view AUTHORIZATION_EXPIRED =
    "Square authorization has expired. Please reconnect Square.";
inline constexpr std::string_view NO_APPLICATION_ID = "Square Application ID is not configured.";
inline constexpr std::string_view REFRESH_NO_REPLY = "Could not refresh Square authorization: ";
inline constexpr std::string_view REFRESH_REFUSED =
    "Square authorization could not be refreshed. Please reconnect Square.";
inline constexpr std::string_view REFRESH_INCOMPLETE =
    "Square returned an incomplete token refresh response.";
inline constexpr std::string_view NO_ACCESS_TOKEN =
    "The connected Square merchant does not have an access token.";
inline constexpr std::string_view NO_LOCATION =
    "Square is connected, but no location has been selected.";
inline constexpr std::string_view NOT_CONNECTED_NO_TOKEN =
    "Square is not connected and SQUARE_ACCESS_TOKEN is not configured.";
inline constexpr std::string_view NOT_CONNECTED_NO_LOCATION =
    "Square is not connected and SQUARE_LOCATION_ID is not configured.";
inline constexpr std::string_view ORDERS_NO_REPLY = "Could not connect to Square: ";
inline constexpr std::string_view ORDERS_STATUS = "Square returned ";
inline constexpr std::string_view PAYMENTS_NO_REPLY = "Could not connect to Square payments: ";
inline constexpr std::string_view PAYMENTS_STATUS = "Square payments returned ";
// No connection is active (the routes that work on the connection itself).
inline constexpr std::string_view NOT_CONNECTED = "Square is not connected.";
}  // namespace square_message

// What went wrong in a Square call, as its callers tell the cases apart.
enum class SquareFailure {
  not_connected,      // no active connection (and, for orders, no configured credentials)
  no_location,        // connected, but no location chosen
  no_token,           // the active connection holds no access token
  expired,            // the stored authorization cannot be refreshed: no refresh token
  not_configured,     // the product's Square application ID is missing
  refresh_failed,     // Square refused to refresh the authorization
  unreachable,        // no reply from Square
  refused,            // Square answered with an error status
  incomplete,         // Square's reply lacks what the call needs
  location_inactive,  // the location asked for is not an active one
  callback_rejected,  // an OAuth callback that cannot finish an authorization
};

// A failure of a Square call that its caller is meant to handle: its kind
// and its exact message. No message carries a token.
class SquareError : public std::runtime_error {
 public:
  SquareError(SquareFailure kind, std::string_view message, long status = 0)
      : std::runtime_error(std::string(message)), kind_(kind), status_(status) {}
  [[nodiscard]] SquareFailure kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const { return what(); }
  // The HTTP status Square refused the call with; 0 for any other failure.
  [[nodiscard]] long status() const noexcept { return status_; }

 private:
  SquareFailure kind_;
  long status_;
};

// Whether the failure means there is nothing to fetch for yet (not
// connected, or no location chosen) rather than a fault.
[[nodiscard]] inline bool means_not_connected(SquareFailure kind) {
  return kind == SquareFailure::not_connected || kind == SquareFailure::no_location;
}

// A reply with a success status whose body is not JSON of the shape asked
// for: a fault of the service's own (kind square_reply), not a SquareError
// a caller handles. A request it ends is answered 500 and logged.
class SquareReplyError : public ServiceError {
 public:
  explicit SquareReplyError(std::string message)
      : ServiceError(FailureKind::square_reply, std::move(message)) {}
};

// SQUARE_APPLICATION_ID, or the product's own ID when it is absent.
[[nodiscard]] std::string square_application_id(const config::Settings& settings);
// Trimmed and lower-cased (ASCII letters; "production" has no other).
[[nodiscard]] std::string environment_text(std::string_view environment);
// The same, and "sandbox" when that leaves nothing: for stored environments.
[[nodiscard]] std::string normalize_environment(std::string_view environment);
// Exactly "production" gives SQUARE_PRODUCTION_BASE_URL, anything else
// SQUARE_SANDBOX_BASE_URL; each gives Square's own host when absent or blank.
// No trailing '/'.
[[nodiscard]] std::string base_url(const config::Settings& settings, std::string_view environment);
// Authorization, Square-Version, Content-Type, in this order.
[[nodiscard]] HttpHeaderList headers(std::string_view access_token);
// Content-Type, Square-Version: the token endpoint takes no access token.
[[nodiscard]] HttpHeaderList token_endpoint_headers();
// A reply body for a message: the JSON compact with its members in order, or
// the raw text (invalid UTF-8 replaced) when it is not JSON.
[[nodiscard]] std::string reply_detail(std::string_view body);
// A text member of a Square reply as sent; "" when it is missing, null or
// not text.
[[nodiscard]] std::string reply_text(const nlohmann::json& object, const char* key);
// The same with white space trimmed from both ends.
[[nodiscard]] std::string reply_trimmed_text(const nlohmann::json& object, const char* key);
// The same for a token: moved out of the reply, so no copy of it stays there.
[[nodiscard]] text::Secret take_reply_secret(nlohmann::json& object, const char* key);
// Square's reply body as a JSON object; SquareReplyError "Square's {what}
// reply is not a JSON object" for anything else (the guard's rules included).
[[nodiscard]] nlohmann::json square_reply_object(std::string_view body, std::string_view what);
// The `expires_at` of a token reply; none when it is missing, not text or not
// a time Square's rule reads.
[[nodiscard]] std::optional<TimePoint> token_expiry(const nlohmann::json& reply);
// Square answers a call it accepted with a 2xx status; anything else (an
// error, and a redirect too: its body is not the reply asked for) refuses it.
[[nodiscard]] inline bool is_accepted_status(long status) { return status >= 200 && status < 300; }
// "{prefix}HTTP {status}: {detail}" for an error status.
[[nodiscard]] std::string http_status_message(std::string_view prefix,
                                              const HttpClientReply& reply);

// One call to Square, relative to the host of its environment.
struct SquareRequest {
  std::string method = "GET";
  std::string environment;  // picks the host (base_url)
  std::string path;         // with its query, if any
  // The bearer token; none for the token endpoint, which takes none.
  std::optional<text::Secret> access_token;
  // A grant sent to the token endpoint carries a token or a verifier.
  text::Secret body{};
  // A bound on the whole exchange shorter than the client's own, if any.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
};

// How a failed call is told: SquareError unreachable with `no_reply` and the
// transport failure's description when Square did not answer; refused with
// `refused` and what `refusal` names for a status of 400 or more.
struct SquareCallTexts {
  enum class Refusal { status_and_detail, raw_body };
  std::string_view no_reply;
  std::string_view refused;
  Refusal refusal = Refusal::raw_body;
};

// The three texts the orders are fetched with; never stored.
struct SquareCredentials {
  text::Secret access_token;
  std::string location_id;
  std::string environment;
  // The stored connection they come from; none for the configured ones.
  std::optional<std::int64_t> connection_id = std::nullopt;
};

// What one read of a time window of orders gave.
struct OrdersWindowRead {
  SquareOrders orders;
  // The read ended before Square had no more: its deadline came.
  bool cut_short = false;
  // A whole-window read: every order created after this was read (the
  // window's start when the read reached it or Square had no more; the
  // oldest order read when the page or order cap ended it). None when the
  // read was cut short or asked only for changes.
  std::optional<UtcMicros> covered_from;
};

using ReceiptMap = std::unordered_map<std::string, std::string>;

// One per process; shared by the worker threads. It keeps nothing between
// fetches but the bookkeeping of refreshes in flight.
class SquareClient {
 public:
  SquareClient(db::Database& engine, std::filesystem::path data_dir, config::Settings settings,
               Clock clock = system_now);
  SquareClient(const SquareClient&) = delete;
  SquareClient& operator=(const SquareClient&) = delete;

  [[nodiscard]] const SquareConnections& connections() const noexcept { return connections_; }
  [[nodiscard]] db::Database& engine() const noexcept { return engine_; }
  [[nodiscard]] const config::Settings& configuration() const noexcept { return settings_; }

  // The active connection as stored, read in a session of its own; none
  // when no connection is active.
  [[nodiscard]] std::optional<SquareConnection> active_connection() const;

  // Every call to Square goes through here: the host of the request's
  // environment, Square's headers, the HTTP client. Only transport failures
  // and statuses are left to the caller.
  [[nodiscard]] HttpClientResult send(const SquareRequest& request) const;
  // The same, and a reply with a status below 400 or the SquareError that
  // `texts` describe.
  [[nodiscard]] HttpClientReply send_accepted(const SquareRequest& request,
                                              const SquareCallTexts& texts) const;

  // The location's newest orders, newest first, each with its receipt
  // number (`_receipt_number`) or none. `limit` is kept within 1..100.
  // SquareError for the faults callers handle; SquareReplyError,
  // db::DbError and the like for the rest.
  [[nodiscard]] SquareOrders get_square_orders(std::int64_t limit = DEFAULT_ORDERS_LIMIT);

  // The receipt numbers of the location's newest 100 payments, by order ID;
  // of several payments of one order, the one later in Square's reply wins.
  // SquareError unreachable (PAYMENTS_NO_REPLY) or refused (PAYMENTS_STATUS).
  // `time_limit` bounds the call, when given.
  [[nodiscard]] ReceiptMap get_square_receipt_map(
      const text::Secret& access_token, const std::string& location_id,
      const std::string& environment,
      std::optional<std::chrono::milliseconds> time_limit = std::nullopt) const;
  // The orders of a time window, not only the newest page, 100 a page,
  // following Square's cursor until Square has no more, `max_pages` pages or
  // `max_orders` orders are read, or the deadline comes (no call outlasts
  // it; what was read by then is given, cut_short). The whole window
  // (no `updated_since`): newest created first, ending once a page reaches
  // an order created before `oldest`. Only what changed: the orders updated
  // at or after `updated_since`, oldest change first, so a read cut short
  // is resumed from its newest `updated_at`. Without receipt numbers (see
  // get_square_receipt_map). The failures of get_square_orders; a refused
  // search carries its status. Orders older than `oldest` stay in; the
  // caller filters.
  struct OrdersWindow {
    UtcMicros oldest;
    std::optional<UtcMicros> updated_since = std::nullopt;
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
    int max_pages = 10;
    std::size_t max_orders = 1000;
  };
  [[nodiscard]] OrdersWindowRead get_square_orders_window(const SquareCredentials& credentials,
                                                          const OrdersWindow& window) const;

  // From the active connection (refreshed first when due), or from the
  // SQUARE_* settings when none is active. SquareError: not_connected or
  // no_location when there is nothing to fetch for, otherwise what the
  // refresh met (expired, not_configured, unreachable, refresh_failed,
  // incomplete) or no_token.
  [[nodiscard]] SquareCredentials credentials();

  // True when the expiry is at or before now + 7 days; never without one.
  [[nodiscard]] bool token_needs_refresh(const SquareConnection& connection) const;

  // Sends the refresh grant, stores the new tokens and commits `session`,
  // then gives the row read afresh. Nothing is stored on any failure of the
  // grant. When Square grants it but the tokens cannot be stored, the grant is
  // kept in memory and the connection given with the new tokens: the refresh
  // token it replaced is spent, so it must never be sent again; the store is
  // retried on the next use.
  // Unconditional and not coordinated: credentials() makes sure only one
  // runs per connection at a time.
  [[nodiscard]] SquareConnection refresh_square_token(const SquareConnection& connection,
                                                      db::Session& session);

 private:
  struct Flight;
  // A refresh Square granted whose tokens are not stored yet.
  struct UnstoredGrant {
    text::Secret spent_refresh_token;  // what the stored row still holds
    text::Secret access_token;
    text::Secret refresh_token;
    std::optional<TimePoint> expires_at;
  };
  [[nodiscard]] SquareCredentials configured_credentials() const;
  // The row with a kept grant applied: stored now if that works, otherwise
  // only in the value given back. A row whose refresh token is no longer the
  // one the grant spent (reconnected, disconnected) drops the grant.
  [[nodiscard]] SquareConnection with_unstored_grant(SquareConnection connection,
                                                     db::Session& session);
  // Each order's receipt number from the newest payments, when Square gives them.
  void add_receipt_numbers(const SquareCredentials& credentials,
                           std::vector<SquareOrder>& orders) const;
  [[nodiscard]] SquareConnection fresh_connection(const SquareConnection& connection,
                                                  db::Session& session);

  db::Database& engine_;
  SquareConnections connections_;
  config::Settings settings_;
  Clock clock_;
  // Refreshes in flight, by connection id. Guarded by flights_mutex_, which
  // is never held across a Square call or a database statement.
  std::mutex flights_mutex_;
  std::condition_variable flight_landed_;
  std::map<std::int64_t, std::shared_ptr<Flight>> flights_;
  // Grants kept in memory, by connection id; guarded by flights_mutex_.
  std::map<std::int64_t, UnstoredGrant> unstored_grants_;
};

}  // namespace mirevo
