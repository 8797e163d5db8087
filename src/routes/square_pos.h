// The hand-off of a payment to the Square Point of Sale app: what the front
// end needs to start it, and where the app sends the browser back with its
// result. Nothing about a payment is stored, logged or sent to Square.
#pragma once

#include <string>
#include <string_view>

#include "http/route_group.h"
#include "routes/context.h"

namespace mirevo {

inline constexpr std::string_view DEFAULT_FRONTEND_URL = "http://127.0.0.1:8003";
inline constexpr std::string_view PAYMENT_RESULT_PATH = "/square-payment-result";

// The Point of Sale app on Android sends no `data`: its result arrives as
// these query parameters of the callback URL.
namespace android_pos {
inline constexpr std::string_view SERVER_TRANSACTION_ID = "com.squareup.pos.SERVER_TRANSACTION_ID";
inline constexpr std::string_view CLIENT_TRANSACTION_ID = "com.squareup.pos.CLIENT_TRANSACTION_ID";
inline constexpr std::string_view ERROR_CODE = "com.squareup.pos.ERROR_CODE";
inline constexpr std::string_view ERROR_DESCRIPTION = "com.squareup.pos.ERROR_DESCRIPTION";
}  // namespace android_pos

// FRONTEND_URL read now (its default when absent), every trailing '/' removed.
[[nodiscard]] std::string frontend_base_url();

// The result page for a callback's raw query string: the base, the result
// path and, unless it is empty, '?' and the form-encoded result parameters.
[[nodiscard]] std::string pos_callback_target(std::string_view raw_query);

// pos-config, pos-callback, in this order.
void add_square_pos_routes(http::RouteGroup& group, ServiceContext& context);

}  // namespace mirevo
