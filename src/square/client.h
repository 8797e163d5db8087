// The Square API client: what every Square call shares (settings, base URLs,
// request headers, SquareError) and the orders fetch with its credentials,
// token refresh and receipt numbers.
#pragma once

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

#include "db/database.h"
#include "square/connection.h"
#include "square/http_client.h"
#include "square/orders.h"
#include "text/utc_time.h"

#ifndef MIREVO_SQUARE_APPLICATION_ID
// The product's own OAuth client ID at Square, set for a deployment with
// -DMIREVO_SQUARE_APPLICATION_ID="sq0idp-..."; empty means not configured.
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

// The messages of SquareError; the ones with a colon get a text appended.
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
}  // namespace square_message

// A failure of a Square call that its caller is meant to handle: one message
// text and nothing else. No message carries a token.
class SquareError : public std::runtime_error {
 public:
  explicit SquareError(const std::string& message) : std::runtime_error(message) {}
  explicit SquareError(std::string_view message) : std::runtime_error(std::string(message)) {}
  [[nodiscard]] std::string message() const { return what(); }
};

// A reply with a success status whose body is not JSON of the shape asked
// for. Deliberately not a SquareError: nobody handles it, so the call ends
// with a 500.
class SquareReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A setting read now (never cached) and trimmed; `fallback` when absent.
[[nodiscard]] std::string square_setting(const std::string& name, std::string_view fallback = {});
// Trimmed and lower-cased (ASCII letters; "production" has no other).
[[nodiscard]] std::string environment_text(std::string_view environment);
// The same, and "sandbox" when that leaves nothing: for stored environments.
[[nodiscard]] std::string normalize_environment(std::string_view environment);
// Exactly "production" gives SQUARE_PRODUCTION_BASE_URL, anything else
// SQUARE_SANDBOX_BASE_URL; each defaults to Square's own host. No trailing '/'.
[[nodiscard]] std::string base_url(std::string_view environment);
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
// Square's reply body as a JSON object; SquareReplyError "Square's {what}
// reply is not a JSON object" for anything else (the guard's rules included).
[[nodiscard]] nlohmann::json square_reply_object(std::string_view body, std::string_view what);
// The `expires_at` of a token reply; none when it is missing, not text or not
// a time Square's rule reads.
[[nodiscard]] std::optional<TimePoint> token_expiry(const nlohmann::json& reply);
// "{prefix}HTTP {status}: {detail}" for an error status.
[[nodiscard]] std::string http_status_message(std::string_view prefix,
                                              const HttpClientReply& reply);

// The three texts the orders are fetched with; never stored.
struct SquareCredentials {
  std::string access_token;
  std::string location_id;
  std::string environment;
};

using ReceiptMap = std::unordered_map<std::string, std::string>;

// The receipt numbers of the location's newest 100 payments, by order ID; of
// several payments of one order, the one later in Square's reply wins.
// SquareError with message 12 or 13.
[[nodiscard]] ReceiptMap get_square_receipt_map(const std::string& access_token,
                                                const std::string& location_id,
                                                const std::string& environment);

// One per process; shared by the worker threads. It keeps nothing between
// fetches but the bookkeeping of refreshes in flight.
class SquareClient {
 public:
  SquareClient(db::Database& engine, std::filesystem::path data_dir, Clock clock = system_now);
  SquareClient(const SquareClient&) = delete;
  SquareClient& operator=(const SquareClient&) = delete;

  [[nodiscard]] const SquareConnections& connections() const noexcept { return connections_; }
  [[nodiscard]] db::Database& engine() const noexcept { return engine_; }

  // The location's newest orders, newest first, each with its receipt
  // number (`_receipt_number`) or none. `limit` is kept within 1..100.
  // SquareError for the faults callers handle; SquareReplyError,
  // db::DbError and the like for the rest.
  [[nodiscard]] SquareOrders get_square_orders(std::int64_t limit = DEFAULT_ORDERS_LIMIT);

  // Every order of a time window, not only the newest page: the same search
  // (100 a page), following Square's cursor until a page reaches an order
  // created before `oldest`, Square has no more, or `max_pages` pages or
  // `max_orders` orders are read; each call has the usual time limits.
  // Newest first, with receipt numbers from one payments list, and the same
  // failures as get_square_orders. Orders older than `oldest` on the last
  // page stay in; the caller filters.
  struct OrdersWindow {
    UtcMicros oldest;
    int max_pages = 10;
    std::size_t max_orders = 1000;
  };
  [[nodiscard]] SquareOrders get_square_orders_window(const OrdersWindow& window);

  // From the active connection (refreshed first when due), or from the
  // SQUARE_* settings when none is active. SquareError with messages 1-9.
  [[nodiscard]] SquareCredentials settings();

  // True when the expiry is at or before now + 7 days; never without one.
  [[nodiscard]] bool token_needs_refresh(const SquareConnection& connection) const;

  // Sends the refresh grant, stores the new tokens and commits `session`,
  // then gives the row read afresh. Nothing is stored on any failure.
  // Unconditional and not coordinated: settings() makes sure only one runs
  // per connection at a time.
  [[nodiscard]] SquareConnection refresh_square_token(const SquareConnection& connection,
                                                      db::Session& session);

 private:
  struct Flight;
  // Each order's receipt number from the newest payments, when Square gives them.
  static void add_receipt_numbers(const SquareCredentials& credentials,
                                  std::vector<SquareOrder>& orders);
  [[nodiscard]] SquareConnection fresh_connection(const SquareConnection& connection,
                                                  db::Session& session);

  db::Database& engine_;
  SquareConnections connections_;
  Clock clock_;
  // Refreshes in flight, by connection id. Guarded by flights_mutex_, which
  // is never held across a Square call or a database statement.
  std::mutex flights_mutex_;
  std::condition_variable flight_landed_;
  std::map<std::int64_t, std::shared_ptr<Flight>> flights_;
};

}  // namespace mirevo
