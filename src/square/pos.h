// The hand-off of a payment to the Square Point of Sale app: what the front
// end needs to start it, and where the app's result sends the browser.
// Nothing about a payment is stored, logged or sent to Square.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "square/client.h"

namespace mirevo {

inline constexpr std::string_view DEFAULT_FRONTEND_URL = "http://127.0.0.1:8003";
inline constexpr std::string_view PAYMENT_RESULT_PATH = "/square-payment-result";

namespace square_message {
inline constexpr std::string_view POS_NO_LOCATION =
    "Square does not have an active location selected.";
}  // namespace square_message

// The Point of Sale app on Android sends no `data`: its result arrives as
// these query parameters of the callback URL.
namespace android_pos {
inline constexpr std::string_view SERVER_TRANSACTION_ID = "com.squareup.pos.SERVER_TRANSACTION_ID";
inline constexpr std::string_view CLIENT_TRANSACTION_ID = "com.squareup.pos.CLIENT_TRANSACTION_ID";
inline constexpr std::string_view ERROR_CODE = "com.squareup.pos.ERROR_CODE";
inline constexpr std::string_view ERROR_DESCRIPTION = "com.squareup.pos.ERROR_DESCRIPTION";
}  // namespace android_pos

// What the front end needs to start the app.
struct PosConfig {
  std::string application_id;
  std::string location_id;
  std::optional<std::string> location_name;
  std::string environment;  // as stored
  bool pos_supported = false;  // only for exactly "production"
};

// From the active connection. SquareError not_connected (NOT_CONNECTED) or
// no_location (POS_NO_LOCATION).
[[nodiscard]] PosConfig pos_config(const SquareClient& client);

// The app's return, as the callback's query carried it: `data` from iOS, the
// android_pos parameters from Android.
struct PosCallback {
  std::optional<std::string> data;
  std::optional<std::string> server_transaction_id;
  std::optional<std::string> client_transaction_id;
  std::optional<std::string> error_code;
  std::optional<std::string> error_description;
};

// FRONTEND_URL (DEFAULT_FRONTEND_URL when absent), every trailing '/' removed.
[[nodiscard]] std::string frontend_base_url(const config::Settings& settings);

// The result page for a callback: the base, the result path and, unless
// there are none, '?' and the form-encoded result parameters.
[[nodiscard]] std::string pos_callback_target(const config::Settings& settings,
                                              const PosCallback& callback);

}  // namespace mirevo
