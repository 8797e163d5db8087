#include "routes/square_pos.h"

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "http/errors.h"
#include "http/fields.h"
#include "http/replies.h"
#include "json/guard.h"
#include "routes/square_location.h"
#include "routes/square_oauth.h"
#include "square/client.h"
#include "text/form.h"
#include "text/unicode.h"

namespace mirevo {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view NO_LOCATION = "Square does not have an active location selected.";

struct PosCallbackQuery {
  std::optional<std::string> data;
  std::optional<std::string> server_transaction_id;
  std::optional<std::string> client_transaction_id;
  std::optional<std::string> error_code;
  std::optional<std::string> error_description;
};

const auto POS_CALLBACK_QUERY = http::Query<PosCallbackQuery>()
    .optional_text("data", &PosCallbackQuery::data, {}, "The Point of Sale app's result (JSON)")
    .optional_text(std::string(android_pos::SERVER_TRANSACTION_ID),
                   &PosCallbackQuery::server_transaction_id, {}, "Android result")
    .optional_text(std::string(android_pos::CLIENT_TRANSACTION_ID),
                   &PosCallbackQuery::client_transaction_id, {}, "Android result")
    .optional_text(std::string(android_pos::ERROR_CODE), &PosCallbackQuery::error_code, {},
                   "Android result")
    .optional_text(std::string(android_pos::ERROR_DESCRIPTION),
                   &PosCallbackQuery::error_description, {}, "Android result");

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
  result.completed = ascii_lower(reply_text(parsed, "status")) == "ok";
  result.transaction_id = reply_trimmed_text(parsed, "transaction_id");
  result.client_transaction_id = reply_trimmed_text(parsed, "client_transaction_id");
  result.error_code = reply_trimmed_text(parsed, "error_code");
  result.error_description = reply_trimmed_text(parsed, "error_description");
  return result;
}

// Android: only a completed payment carries a server transaction ID.
std::optional<PaymentResult> result_from_android(const PosCallbackQuery& query) {
  if (!query.server_transaction_id && !query.client_transaction_id && !query.error_code &&
      !query.error_description) {
    return std::nullopt;
  }
  const auto value = [](const std::optional<std::string>& v) { return trimmed(v.value_or("")); };
  PaymentResult result;
  result.transaction_id = value(query.server_transaction_id);
  result.client_transaction_id = value(query.client_transaction_id);
  result.error_code = value(query.error_code);
  result.error_description = value(query.error_description);
  result.completed = !result.transaction_id.empty();
  return result;
}

text::FormPairs result_parameters(const PaymentResult& result) {
  text::FormPairs pairs;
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

http::Response square_pos_config(const SquareClient& client) {
  db::Session session = SessionLocal(client.engine());
  const std::optional<SquareConnection> active = client.connections().find_active(session);
  session.commit();
  if (!active) throw http::HttpError(404, std::string(SQUARE_NOT_CONNECTED));
  if (!active->location_id || active->location_id->empty()) {
    throw http::HttpError(400, std::string(NO_LOCATION));
  }
  OrderedJson body;
  body["ok"] = true;
  body["application_id"] = square_application_id();
  body["location_id"] = *active->location_id;
  body["location_name"] =
      active->location_name ? OrderedJson(*active->location_name) : OrderedJson(nullptr);
  body["environment"] = active->environment;
  body["pos_supported"] = active->environment == "production";
  return http::json_ok(body);
}

}  // namespace

std::string frontend_base_url() {
  std::string base = config::get_env("FRONTEND_URL").value_or(std::string(DEFAULT_FRONTEND_URL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string pos_callback_target(std::string_view raw_query) {
  const std::string base = frontend_base_url();
  const PosCallbackQuery query = POS_CALLBACK_QUERY.read(raw_query);
  text::FormPairs pairs;
  if (query.data && !query.data->empty()) {
    pairs = result_parameters(result_from_data(*query.data));
  } else if (const std::optional<PaymentResult> android = result_from_android(query)) {
    pairs = result_parameters(*android);
  } else {
    pairs.emplace_back("square_error", "missing_callback_data");
  }
  std::string target = base + std::string(PAYMENT_RESULT_PATH);
  if (!pairs.empty()) target += "?" + text::form_encode(pairs);
  return target;
}

void add_square_pos_routes(http::RouteGroup& group, ServiceContext& context) {
  const std::shared_ptr<SquareClient> client = context.square_client;

  group.add("GET", "/pos-config",
            [client](const http::Request&) { return square_pos_config(*client); },
            "square_pos_config")
      .summary = "What the front end needs to hand a payment to Square Point of Sale";
  http::Route& callback = group.add(
      "GET", "/pos-callback",
      [](const http::Request& request) {
        return http::redirect_reply(pos_callback_target(request.query));
      },
      "square_pos_callback");
  callback.summary = "Where Square Point of Sale returns; redirects to the result page";
  callback.params = POS_CALLBACK_QUERY.params();
}

}  // namespace mirevo
