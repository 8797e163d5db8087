/*
 * Gathers what the front end needs to start a Point of Sale payment, and turns the app's callback
 * into the URL of the result page. The replies of both platforms are reduced to one PaymentResult,
 * from which the query pairs are made, so the page sees the same names whichever app answered.
 * Non-empty `data` takes precedence over the Android parameters, and a callback with neither still
 * leads to the page, with an error.
 */
#include "square/pos.h"

#include <nlohmann/json.hpp>

#include "json/guard.h"
#include "text/form.h"
#include "text/unicode.h"

namespace mirevo {
namespace {

using Json = nlohmann::json;

// The app's result, whichever platform sent it; every text trimmed but the status.
struct PaymentResult {
  bool completed = false;
  std::string transaction_id;
  std::string client_transaction_id;
  std::string error_code;
  std::string error_description;
};

std::string trimmed(std::string_view text) { return std::string{trim_white_space(text)}; }

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// iOS: `data`, a JSON object; anything else counts as an empty one, a failure.
PaymentResult result_from_data(const std::string& data) {
  Json parsed = parse_guarded_json(data);
  if (!parsed.is_object()) parsed = Json::object();
  PaymentResult result;
  // Case does not matter but blanks do: "OK" completes the payment, while " ok" counts as a
  // failure.
  result.completed = ascii_lower(reply_text(parsed, "status")) == "ok";
  result.transaction_id = reply_trimmed_text(parsed, "transaction_id");
  result.client_transaction_id = reply_trimmed_text(parsed, "client_transaction_id");
  result.error_code = reply_trimmed_text(parsed, "error_code");
  result.error_description = reply_trimmed_text(parsed, "error_description");
  return result;
}

// Android: only a completed payment carries a server transaction ID.
std::optional<PaymentResult> result_from_android(const PosCallback& callback) {
  // Tests presence, not content: a callback whose only parameter is blank still makes a result,
  // which ends as payment_failed and not as missing_callback_data.
  if (!callback.server_transaction_id && !callback.client_transaction_id &&
      !callback.error_code && !callback.error_description) {
    return std::nullopt;
  }
  const auto value = [](const std::optional<std::string>& v) { return trimmed(v.value_or("")); };
  PaymentResult result;
  result.transaction_id = value(callback.server_transaction_id);
  result.client_transaction_id = value(callback.client_transaction_id);
  result.error_code = value(callback.error_code);
  result.error_description = value(callback.error_description);
  // A server ID decides even when an error code came with it; result_parameters then leaves the
  // error out.
  result.completed = !result.transaction_id.empty();
  return result;
}

text::FormPairs result_parameters(const PaymentResult& result) {
  text::FormPairs pairs;
  // A result gives either IDs or an error, never both. The list may be empty: iOS can report "ok"
  // without an ID, and the target then gets no '?'.
  if (result.completed) {
    if (!result.transaction_id.empty()) pairs.emplace_back("transaction_id", result.transaction_id);
    if (!result.client_transaction_id.empty()) {
      pairs.emplace_back("client_transaction_id", result.client_transaction_id);
    }
    return pairs;
  }
  pairs.emplace_back("square_error",
                     result.error_code.empty() ? std::string("payment_failed") : result.error_code);
  if (!result.error_description.empty()) {
    pairs.emplace_back("square_error_description", result.error_description);
  }
  return pairs;
}

}  // namespace

PosConfig pos_config(const SquareClient& client) {
  const std::optional<SquareConnection> active = client.active_connection();
  if (!active) throw SquareError(SquareFailure::not_connected, square_message::NOT_CONNECTED);
  // A missing and an empty location are refused alike, so a config that is returned always names a
  // location.
  if (!active->location_id || active->location_id->empty()) {
    throw SquareError(SquareFailure::no_location, square_message::POS_NO_LOCATION);
  }
  PosConfig config;
  config.application_id = square_application_id(client.configuration());
  config.location_id = *active->location_id;
  config.location_name = active->location_name;
  config.environment = active->environment;
  config.pos_supported = active->environment == "production";
  return config;
}

std::string frontend_base_url(const config::Settings& settings) {
  // Only an absent value takes the default. A frontend_url of "" or "/" leaves an empty base, and
  // the callback target is then the bare path "/square-payment-result".
  std::string base = settings.frontend_url.value_or(std::string(DEFAULT_FRONTEND_URL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string pos_callback_target(const config::Settings& settings, const PosCallback& callback) {
  text::FormPairs pairs;
  if (callback.data && !callback.data->empty()) {
    pairs = result_parameters(result_from_data(*callback.data));
  } else if (const std::optional<PaymentResult> android = result_from_android(callback)) {
    pairs = result_parameters(*android);
  } else {
    pairs.emplace_back("square_error", "missing_callback_data");
  }
  std::string target = frontend_base_url(settings);
  target += PAYMENT_RESULT_PATH;
  if (!pairs.empty()) {
    target += '?';
    // Encoding keeps the app's own text inside its value: an error description "a&b" travels as
    // "a%26b" and starts no new parameter.
    target += text::form_encode(pairs);
  }
  return target;
}

}  // namespace mirevo
