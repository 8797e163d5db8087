#include "square/client.h"

#include <algorithm>
#include <unordered_set>

#include "config/config.h"
#include "json/guard.h"
#include "square/datetime.h"
#include "square/orders.h"
#include "text/form.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace mirevo {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

[[noreturn]] void not_an_object(std::string_view what) {
  throw SquareReplyError("Square's " + std::string(what) + " reply is not a JSON object");
}

// Square always answers with JSON; anything else is a fault nobody handles.
JsonDocument parse_document(const std::string& body, std::string_view what) {
  std::optional<JsonDocument> parsed = JsonDocument::parse(body);
  if (!parsed || !parsed->root().is_object()) not_an_object(what);
  return std::move(*parsed);
}

// The array under `key`: none when it is missing or null; each element must
// be an object.
std::vector<JsonValue> object_array(JsonValue reply, const char* key, std::string_view what) {
  const JsonValue array = json_member(reply, key);
  if (array.is_null()) return {};
  if (!array.is_array()) {
    throw SquareReplyError("Square's " + std::string(what) + " reply has no array " + key);
  }
  std::vector<JsonValue> elements;
  for (JsonValue element : simdjson::dom::array(array)) {
    if (!element.is_object()) {
      throw SquareReplyError("Square's " + std::string(what) + " reply holds a non-object in " +
                             key);
    }
    elements.push_back(element);
  }
  return elements;
}

std::string trimmed_member(JsonValue object, std::string_view key) {
  const auto text = json_string(json_member(object, key));
  return text ? std::string{trim_white_space(*text)} : std::string{};
}

OrderedJson orders_search_body(const std::string& location_id, std::int64_t limit) {
  OrderedJson body;
  body["location_ids"] = OrderedJson::array({location_id});
  body["limit"] = std::clamp<std::int64_t>(limit, 1, 100);
  body["query"]["sort"]["sort_field"] = "CREATED_AT";
  body["query"]["sort"]["sort_order"] = "DESC";
  return body;
}

// One orders search call: messages 10 and 11 for no reply and an error status.
JsonDocument search_orders(const SquareCredentials& credentials, const OrderedJson& body) {
  HttpClientRequest request;
  request.method = "POST";
  request.url = base_url(credentials.environment) + "/v2/orders/search";
  request.headers = headers(credentials.access_token);
  request.body = body.dump();
  const HttpClientResult result = http_send(request);
  if (!result) throw SquareError(std::string(square_message::ORDERS_NO_REPLY) + result.error());
  if (result.reply().status >= 400) {
    throw SquareError(http_status_message(square_message::ORDERS_STATUS, result.reply()));
  }
  return parse_document(result.reply().body, "orders search");
}

}  // namespace

std::string reply_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::string reply_trimmed_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string{trim_white_space(it->get_ref<const std::string&>())};
}

Json square_reply_object(std::string_view body, std::string_view what) {
  Json parsed = parse_guarded_json(body);
  if (!parsed.is_object()) not_an_object(what);
  return parsed;
}

std::optional<TimePoint> token_expiry(const Json& reply) {
  const std::optional<UtcMicros> instant = parse_square_datetime(reply_text(reply, "expires_at"));
  if (!instant) return std::nullopt;
  return std::chrono::time_point_cast<TimePoint::duration>(*instant);
}

std::string square_setting(const std::string& name, std::string_view fallback) {
  const std::optional<std::string> value = config::get_env(name);
  if (!value) return std::string{fallback};
  return std::string{trim_white_space(*value)};
}

std::string environment_text(std::string_view environment) {
  std::string out{trim_white_space(environment)};
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string normalize_environment(std::string_view environment) {
  std::string normalized = environment_text(environment);
  return normalized.empty() ? std::string{"sandbox"} : normalized;
}

std::string base_url(std::string_view environment) {
  const bool production = environment == "production";
  std::string url =
      square_setting(production ? "SQUARE_PRODUCTION_BASE_URL" : "SQUARE_SANDBOX_BASE_URL");
  if (url.empty()) url = production ? SQUARE_PRODUCTION_URL : SQUARE_SANDBOX_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

HttpHeaderList headers(std::string_view access_token) {
  return {{"Authorization", "Bearer " + std::string(access_token)},
          {"Square-Version", std::string(SQUARE_VERSION)},
          {"Content-Type", "application/json"}};
}

HttpHeaderList token_endpoint_headers() {
  return {{"Content-Type", "application/json"}, {"Square-Version", std::string(SQUARE_VERSION)}};
}

std::string reply_detail(std::string_view body) {
  // ordered_json keeps Square's member order in the message.
  const OrderedJson parsed = parse_guarded_ordered_json(body);
  if (parsed.is_discarded()) return replace_invalid_utf8(body);
  return parsed.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string http_status_message(std::string_view prefix, const HttpClientReply& reply) {
  return std::string(prefix) + "HTTP " + std::to_string(reply.status) + ": " +
         reply_detail(reply.body);
}

ReceiptMap get_square_receipt_map(const std::string& access_token, const std::string& location_id,
                                  const std::string& environment) {
  HttpClientRequest request;
  request.method = "GET";
  request.url =
      base_url(environment) + "/v2/payments?" +
      text::form_encode({{"location_id", location_id}, {"limit", "100"}, {"sort_order", "DESC"}});
  request.headers = headers(access_token);
  const HttpClientResult result = http_send(request);
  if (!result) throw SquareError(std::string(square_message::PAYMENTS_NO_REPLY) + result.error());
  if (result.reply().status >= 400) {
    throw SquareError(http_status_message(square_message::PAYMENTS_STATUS, result.reply()));
  }
  const auto reply = parse_document(result.reply().body, "payments list");
  ReceiptMap receipts;
  for (JsonValue payment : object_array(reply.root(), "payments", "payments list")) {
    std::string order_id = trimmed_member(payment, "order_id");
    std::string receipt = trimmed_member(payment, "receipt_number");
    // Newest first, so the oldest listed payment of an order has the last word.
    if (!order_id.empty() && !receipt.empty()) receipts[std::move(order_id)] = std::move(receipt);
  }
  return receipts;
}

SquareClient::SquareClient(db::Database& engine, std::filesystem::path data_dir, Clock clock)
    : engine_(engine), connections_(std::move(data_dir), clock), clock_(std::move(clock)) {}

SquareOrders SquareClient::get_square_orders(std::int64_t limit) {
  const SquareCredentials credentials = settings();
  // Only the first page: a cursor in the reply is not followed.
  auto reply = std::make_shared<const JsonDocument>(
      search_orders(credentials, orders_search_body(credentials.location_id, limit)));
  std::vector<SquareOrder> orders;
  for (JsonValue order : object_array(reply->root(), "orders", "orders search")) {
    orders.push_back({order, std::nullopt});
  }
  add_receipt_numbers(credentials, orders);
  return SquareOrders{std::move(reply), std::move(orders)};
}

SquareOrders SquareClient::get_square_orders_window(const OrdersWindow& window) {
  const SquareCredentials credentials = settings();
  // Every page's document lives as long as the orders that point into it.
  auto pages = std::make_shared<std::vector<std::shared_ptr<const JsonDocument>>>();
  std::vector<SquareOrder> orders;
  std::unordered_set<std::string> seen;
  std::string cursor;
  for (int page = 0; page < window.max_pages && orders.size() < window.max_orders; ++page) {
    OrderedJson body = orders_search_body(credentials.location_id, 100);
    if (!cursor.empty()) body["cursor"] = cursor;
    auto reply = std::make_shared<const JsonDocument>(search_orders(credentials, body));
    bool reached_start = false;
    bool anything_new = false;
    for (JsonValue order : object_array(reply->root(), "orders", "orders search")) {
      if (orders.size() >= window.max_orders) break;
      const auto created = parse_square_datetime(json_member(order, "created_at"));
      if (created && *created < window.oldest) reached_start = true;
      // An order seen on an earlier page (the pages shifted as orders came
      // in meanwhile) is listed once; a page of nothing new ends the search.
      const std::string id{json_string(json_member(order, "id")).value_or("")};
      if (!id.empty() && !seen.insert(id).second) continue;
      anything_new = true;
      orders.push_back({order, std::nullopt});
    }
    cursor = std::string{json_string(json_member(reply->root(), "cursor")).value_or("")};
    pages->push_back(std::move(reply));
    if (reached_start || cursor.empty() || !anything_new) break;
  }
  add_receipt_numbers(credentials, orders);
  if (pages->empty()) return SquareOrders{};
  const std::shared_ptr<const JsonDocument> keep{pages, pages->front().get()};
  return SquareOrders{keep, std::move(orders)};
}

void SquareClient::add_receipt_numbers(const SquareCredentials& credentials,
                                       std::vector<SquareOrder>& orders) {
  ReceiptMap receipts;
  try {
    receipts = get_square_receipt_map(credentials.access_token, credentials.location_id,
                                      credentials.environment);
  } catch (const SquareError&) {
    // Receipt numbers only improve the names; the orders are shown without.
  }
  for (SquareOrder& order : orders) {
    const auto id = json_string(json_member(order.json, "id"));
    if (!id) continue;
    if (const auto found = receipts.find(std::string{*id}); found != receipts.end()) {
      order.receipt_number = found->second;
    }
  }
}

}  // namespace mirevo
