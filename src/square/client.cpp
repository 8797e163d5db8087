#include "square/client.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "json/guard.h"
#include "log/log.h"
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
// The body is let go once read: the document holds its own copy of every value.
JsonDocument parse_document(std::string body, std::string_view what) {
  std::optional<JsonDocument> parsed = JsonDocument::parse_in_place(body);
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

// Marks where a reply held invalid UTF-8: U+FFFF, a noncharacter that no
// order Square writes carries, so an order holding it is one that held a bad byte.
constexpr std::string_view BAD_TEXT_MARK = "\xEF\xBF\xBF";

bool holds_bad_text(JsonValue value) {
  return json_depth_first(value, [](JsonValue v, const auto& push) {
    if (const auto text = json_string(v)) return text->find(BAD_TEXT_MARK) != std::string_view::npos;
    if (v.is_array()) {
      for (JsonValue child : simdjson::dom::array(v)) push(child);
    } else if (v.is_object()) {
      for (const auto field : simdjson::dom::object(v)) {
        if (field.key.find(BAD_TEXT_MARK) != std::string_view::npos) return true;
        push(field.value);
      }
    }
    return false;
  });
}

// The orders of a search reply, at most `limit` of them (a reply may hold more
// than were asked for, and each becomes a ticket). One order that cannot be
// read (not an object, or text that is not UTF-8) is left out and logged; the
// rest of the board is still shown.
struct SearchReply {
  std::shared_ptr<const JsonDocument> document;
  std::vector<SquareOrder> orders;
};

// The body is let go once read, as parse_document's.
SearchReply read_search_reply(std::string body, std::int64_t limit) {
  // Checked only when the fast parse fails, so a good reply costs nothing more.
  bool marked = false;
  std::optional<JsonDocument> parsed = [&] {
    std::optional<JsonDocument> first = JsonDocument::parse_in_place(body);
    if (first || is_valid_utf8(body)) return first;
    marked = true;
    body = replace_invalid_utf8(body, BAD_TEXT_MARK);
    return JsonDocument::parse_in_place(body);
  }();
  if (!parsed || !parsed->root().is_object()) not_an_object("orders search");
  SearchReply reply{std::make_shared<const JsonDocument>(std::move(*parsed)), {}};
  const JsonValue array = json_member(reply.document->root(), "orders");
  if (array.is_null()) return reply;
  if (!array.is_array()) throw SquareReplyError("Square's orders search reply has no array orders");
  const auto wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 100));
  std::size_t left_out = 0;
  for (JsonValue order : simdjson::dom::array(array)) {
    if (reply.orders.size() == wanted) break;
    if (!order.is_object() || (marked && holds_bad_text(order))) {
      ++left_out;
      continue;
    }
    reply.orders.push_back({order, std::nullopt});
  }
  if (left_out > 0) {
    log::warning("Left out " + std::to_string(left_out) +
                 " Square order(s) that could not be read (not an object, or text that is not "
                 "UTF-8)");
  }
  return reply;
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

text::Secret take_reply_secret(Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  text::Secret sent{std::move(it->get_ref<std::string&>())};
  const std::string_view trimmed = trim_white_space(sent.view());
  if (trimmed.size() == sent.size()) return sent;
  return text::Secret{trimmed};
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

std::string square_application_id(const config::Settings& settings) {
  return settings.square_application_id.value_or(std::string{DEFAULT_SQUARE_APPLICATION_ID});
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

std::string base_url(const config::Settings& settings, std::string_view environment) {
  const bool production = environment == "production";
  std::string url = (production ? settings.square_production_base_url
                                : settings.square_sandbox_base_url)
                        .value_or(std::string{});
  if (url.empty()) url = production ? SQUARE_PRODUCTION_URL : SQUARE_SANDBOX_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

HttpHeaderList headers(std::string_view access_token) {
  // Built in place: an initializer list would leave a copy of the token behind.
  std::string bearer;
  bearer.reserve(7 + access_token.size());
  bearer.append("Bearer ").append(access_token);
  HttpHeaderList list;
  list.reserve(3);
  list.emplace_back("Authorization", std::move(bearer));
  list.emplace_back("Square-Version", std::string(SQUARE_VERSION));
  list.emplace_back("Content-Type", "application/json");
  return list;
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

SquareClient::SquareClient(db::Database& engine, std::filesystem::path data_dir,
                           config::Settings settings, Clock clock)
    : engine_(engine),
      connections_(std::move(data_dir), clock),
      settings_(std::move(settings)),
      clock_(std::move(clock)) {}

std::optional<SquareConnection> SquareClient::active_connection() const {
  db::Session session = SessionLocal(engine_);
  std::optional<SquareConnection> active = connections_.find_active(session);
  session.commit();
  return active;
}

HttpClientResult SquareClient::send(const SquareRequest& call) const {
  HttpClientRequest request;
  request.method = call.method;
  request.url = base_url(settings_, call.environment) + call.path;
  request.headers =
      call.access_token ? headers(call.access_token->view()) : token_endpoint_headers();
  request.body = call.body.str();
  if (call.time_limit) request.total_timeout = std::min(request.total_timeout, *call.time_limit);
  HttpClientResult result = http_send(request);
  // The copies of the bearer token and of a grant.
  for (auto& header : request.headers) text::secure_wipe(header.second);
  text::secure_wipe(request.body);
  return result;
}

HttpClientReply SquareClient::send_accepted(const SquareRequest& call,
                                            const SquareCallTexts& texts) const {
  HttpClientResult result = send(call);
  if (!result) {
    throw SquareError(SquareFailure::unreachable, std::string(texts.no_reply) + result.error());
  }
  const HttpClientReply& reply = result.reply();
  if (!is_accepted_status(reply.status)) {
    throw SquareError(SquareFailure::refused,
                      texts.refusal == SquareCallTexts::Refusal::status_and_detail
                          ? http_status_message(texts.refused, reply)
                          : std::string(texts.refused) + reply.body,
                      reply.status);
  }
  return std::move(result).reply();
}

ReceiptMap SquareClient::get_square_receipt_map(
    const text::Secret& access_token, const std::string& location_id,
    const std::string& environment, std::optional<std::chrono::milliseconds> time_limit) const {
  HttpClientReply reply = send_accepted(
      {.method = "GET",
       .environment = environment,
       .path = "/v2/payments?" + text::form_encode({{"location_id", location_id},
                                                    {"limit", "100"},
                                                    {"sort_order", "DESC"}}),
       .access_token = access_token,
       .time_limit = time_limit},
      {square_message::PAYMENTS_NO_REPLY, square_message::PAYMENTS_STATUS,
       SquareCallTexts::Refusal::status_and_detail});
  const auto document = parse_document(std::move(reply.body), "payments list");
  ReceiptMap receipts;
  for (JsonValue payment : object_array(document.root(), "payments", "payments list")) {
    std::string order_id = trimmed_member(payment, "order_id");
    std::string receipt = trimmed_member(payment, "receipt_number");
    // Newest first, so the oldest listed payment of an order has the last word.
    if (!order_id.empty() && !receipt.empty()) receipts[std::move(order_id)] = std::move(receipt);
  }
  return receipts;
}

namespace {

// One orders search call, with its failures, and its orders read.
SearchReply search_orders(const SquareClient& client, const SquareCredentials& credentials,
                          const OrderedJson& body, std::int64_t limit,
                          std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
  HttpClientReply answer = client.send_accepted(
      {.method = "POST",
       .environment = credentials.environment,
       .path = "/v2/orders/search",
       .access_token = credentials.access_token,
       .body = body.dump(),
       .time_limit = time_limit},
      {square_message::ORDERS_NO_REPLY, square_message::ORDERS_STATUS,
       SquareCallTexts::Refusal::status_and_detail});
  return read_search_reply(std::move(answer.body), limit);
}

// Square's timestamp form with milliseconds, cut toward the past so that no
// instant the filter should take is left out.
std::string square_time_text(UtcMicros at) {
  using namespace std::chrono;
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{floor<milliseconds>(at - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

// The orders updated at or after `since`, oldest change first.
OrderedJson changes_search_body(const std::string& location_id, std::int64_t limit,
                                UtcMicros since) {
  OrderedJson body;
  body["location_ids"] = OrderedJson::array({location_id});
  body["limit"] = limit;
  body["query"]["filter"]["date_time_filter"]["updated_at"]["start_at"] = square_time_text(since);
  body["query"]["sort"]["sort_field"] = "UPDATED_AT";
  body["query"]["sort"]["sort_order"] = "ASC";
  return body;
}

}  // namespace

SquareOrders SquareClient::get_square_orders(std::int64_t limit) {
  const SquareCredentials credentials = this->credentials();
  // Only the first page: a cursor in the reply is not followed.
  SearchReply reply =
      search_orders(*this, credentials, orders_search_body(credentials.location_id, limit), limit);
  add_receipt_numbers(credentials, reply.orders);
  return SquareOrders{std::move(reply.document), std::move(reply.orders)};
}

OrdersWindowRead SquareClient::get_square_orders_window(const SquareCredentials& credentials,
                                                        const OrdersWindow& window) const {
  using namespace std::chrono;
  constexpr std::int64_t PAGE = 100;
  const bool changes_only = window.updated_since.has_value();
  // Every page's document lives as long as the orders that point into it.
  auto pages = std::make_shared<std::vector<std::shared_ptr<const JsonDocument>>>();
  std::vector<SquareOrder> orders;
  std::unordered_set<std::string> seen;
  std::string cursor;
  OrdersWindowRead read;
  bool finished = false;  // the window's start reached, or Square has no more
  std::optional<UtcMicros> oldest_read;
  for (int page = 0; page < window.max_pages && orders.size() < window.max_orders; ++page) {
    std::optional<milliseconds> time_limit;
    if (window.deadline) {
      time_limit = duration_cast<milliseconds>(*window.deadline - steady_clock::now());
      if (*time_limit <= milliseconds::zero()) {
        read.cut_short = true;
        break;
      }
    }
    OrderedJson body = changes_only
                           ? changes_search_body(credentials.location_id, PAGE, *window.updated_since)
                           : orders_search_body(credentials.location_id, PAGE);
    if (!cursor.empty()) body["cursor"] = cursor;
    SearchReply reply;
    try {
      reply = search_orders(*this, credentials, body, PAGE, time_limit);
    } catch (const SquareError& failure) {
      // The deadline ended the call: what the pages before gave is the read.
      const bool timed_out = failure.kind() == SquareFailure::unreachable && window.deadline &&
                             steady_clock::now() >= *window.deadline;
      if (!timed_out || page == 0) throw;
      read.cut_short = true;
      break;
    }
    bool reached_start = false;
    bool anything_new = false;
    for (SquareOrder& order : reply.orders) {
      if (orders.size() >= window.max_orders) break;
      const auto created = parse_square_datetime(json_member(order.json, "created_at"));
      if (!changes_only && created && *created < window.oldest) reached_start = true;
      if (created) oldest_read = oldest_read ? std::min(*oldest_read, *created) : *created;
      // An order seen on an earlier page (the pages shifted as orders came
      // in meanwhile) is listed once; a page of nothing new ends the search.
      const std::string id{json_string(json_member(order.json, "id")).value_or("")};
      if (!id.empty() && !seen.insert(id).second) continue;
      anything_new = true;
      orders.push_back(order);
    }
    cursor = std::string{json_string(json_member(reply.document->root(), "cursor")).value_or("")};
    pages->push_back(std::move(reply.document));
    if (reached_start || cursor.empty() || !anything_new) {
      finished = true;
      break;
    }
  }
  if (!changes_only && !read.cut_short) {
    read.covered_from = finished ? std::optional(window.oldest) : oldest_read;
  }
  if (pages->empty()) return read;
  const std::shared_ptr<const JsonDocument> keep{pages, pages->front().get()};
  read.orders = SquareOrders{keep, std::move(orders)};
  return read;
}

void SquareClient::add_receipt_numbers(const SquareCredentials& credentials,
                                       std::vector<SquareOrder>& orders) const {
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
