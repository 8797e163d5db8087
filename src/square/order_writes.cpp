/*
 * Reads from Square's order JSON the few facts a fulfilment write needs, builds the idempotency
 * key and body of a step, sends single requests and sorts the replies into outcomes. A step runs
 * from fulfillment_step_key through fulfillment_step_body to send_fulfillment_step. Its reply and
 * that of retrieve_order both pass through classify_write_reply, so either can hand back the
 * order's facts as they now stand. Nothing is kept between calls and nothing is sent twice here;
 * the outcome tells the caller what to do next.
 */
#include "square/order_writes.h"

#include <array>

#include "square/pkce.h"
#include "text/form.h"

namespace mirevo {
namespace {

using Json = nlohmann::json;

// The index in this array is the rank, so the entries must stay in the order a fulfilment moves
// through them.
constexpr std::array<std::string_view, 4> FORWARD{"PROPOSED", "RESERVED", "PREPARED", "COMPLETED"};

std::string text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::string dom_text(JsonValue object, std::string_view key) {
  const auto text = json_string(json_member(object, key));
  return text ? std::string{*text} : std::string{};
}

// Square's first error: "CODE: detail", or the status when it gave none.
std::string square_error_text(const HttpClientReply& reply, bool* mismatch) {
  const std::optional<JsonDocument> parsed = JsonDocument::parse(reply.body);
  if (parsed) {
    const JsonValue errors = json_member(parsed->root(), "errors");
    if (errors.is_array()) {
      for (JsonValue error : errors.get_array()) {
        const std::string code = dom_text(error, "code");
        const std::string detail = dom_text(error, "detail");
        // The loop returns at the first error that has a code or a detail, so the flag has to be
        // set before that return.
        if (mismatch != nullptr && code == "VERSION_MISMATCH") *mismatch = true;
        if (!code.empty() || !detail.empty()) {
          // Code "NOT_FOUND" with detail "No order" gives "NOT_FOUND: No order"; when one of the
          // two is empty the other stands alone, without the colon.
          return detail.empty() ? code : code.empty() ? detail : code + ": " + detail;
        }
      }
    }
  }
  // Reached when the body is not JSON, has no errors array or lists only errors without text: a
  // 502 with an HTML page gives "HTTP 502".
  return "HTTP " + std::to_string(reply.status);
}

SquareRequest request_for(const SquareCredentials& credentials, std::string method,
                          std::string path, std::chrono::milliseconds time_limit) {
  return SquareRequest{.method = std::move(method),
                       .environment = credentials.environment,
                       .path = std::move(path),
                       .access_token = credentials.access_token,
                       .time_limit = time_limit};
}

std::string order_path(const std::string& order_id) {
  return "/v2/orders/" + text::percent_encode_opaque_segment(order_id);
}

}  // namespace

// PROPOSED gives 0 and PREPARED gives 2, so a larger rank is further on. An unlisted or empty
// state gives -1, which sorts below PROPOSED, so a caller comparing ranks has to treat it apart.
int fulfillment_rank(std::string_view state) {
  for (std::size_t i = 0; i < FORWARD.size(); ++i) {
    if (FORWARD[i] == state) return static_cast<int>(i);
  }
  return -1;
}

std::optional<OrderWriteFacts> order_write_facts(JsonValue order) {
  OrderWriteFacts facts;
  facts.order_id = dom_text(order, "id");
  if (facts.order_id.empty()) return std::nullopt;
  facts.location_id = dom_text(order, "location_id");
  facts.state = dom_text(order, "state");
  std::int64_t version = 0;
  // A missing or non-integer version leaves the field empty instead of 0, so "no version" stays
  // distinct from a real number.
  if (json_member(order, "version").get_int64().get(version) == simdjson::SUCCESS) {
    facts.version = version;
  }
  const JsonValue list = json_member(order, "fulfillments");
  if (list.is_array()) {
    for (JsonValue fulfillment : list.get_array()) {
      // A fulfilment without a uid is still listed, with "" in its place, so the caller can see
      // that it exists.
      facts.fulfillments.push_back({dom_text(fulfillment, "uid"), dom_text(fulfillment, "state")});
    }
  }
  return facts;
}

// The same reading for the nlohmann tree that classify_write_reply parses. A field added to one
// overload has to be added to the other, or the facts would depend on where the order came from.
std::optional<OrderWriteFacts> order_write_facts(const Json& order) {
  if (!order.is_object()) return std::nullopt;
  OrderWriteFacts facts;
  facts.order_id = text_of(order, "id");
  if (facts.order_id.empty()) return std::nullopt;
  facts.location_id = text_of(order, "location_id");
  facts.state = text_of(order, "state");
  if (const auto version = order.find("version");
      version != order.end() && version->is_number_integer()) {
    facts.version = version->get<std::int64_t>();
  }
  if (const auto list = order.find("fulfillments"); list != order.end() && list->is_array()) {
    for (const Json& fulfillment : *list) {
      if (fulfillment.is_object()) {
        facts.fulfillments.push_back({text_of(fulfillment, "uid"), text_of(fulfillment, "state")});
      }
    }
  }
  return facts;
}

// The version is part of the hashed text: resending a step at version 5 repeats its key, while the
// same step at version 6 gets a new one. Changing the prefix, the separator or the order of the
// parts changes every key, so a step sent before the change would no longer match its recomputed
// key.
std::string fulfillment_step_key(std::string_view order_id, std::string_view uid,
                                 std::string_view target, std::int64_t version) {
  // Ids never hold a line break, so the joined text names one step only.
  std::string source{"mirevo-ready\n"};
  source.append(order_id).append("\n").append(uid).append("\n").append(target).append("\n");
  source += std::to_string(version);
  // Used here purely as a hash: SHA-256 gives 32 bytes, which base64url writes as 43 characters.
  return pkce_challenge(source);
}

std::string fulfillment_step_body(const std::string& key, const std::string& location_id,
                                  std::int64_t version, const std::string& uid,
                                  const std::string& target) {
  nlohmann::ordered_json body;
  body["idempotency_key"] = key;
  body["order"]["location_id"] = location_id;
  body["order"]["version"] = version;
  // The brace levels matter: the outer pair lists the array's elements and the next one makes a
  // single object. With one level fewer the result would be an array of two pairs.
  body["order"]["fulfillments"] = nlohmann::ordered_json::array({{{"uid", uid}, {"state", target}}});
  // With the default handler dump throws on invalid UTF-8; replace writes U+FFFD instead, so a
  // body always comes out.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

WriteReply classify_write_reply(const HttpClientResult& result) {
  WriteReply out;
  if (!result.has_reply()) {
    // Without a reply it is unknown whether Square applied the write. Repeating it is sound
    // because the body carries the same idempotency key. The status stays 0.
    out.outcome = WriteOutcome::retry;
    out.error = "no reply from Square: " + result.error();
    return out;
  }
  const HttpClientReply& reply = result.reply();
  out.status = reply.status;
  if (reply.status == 200) {
    try {
      const Json parsed = square_reply_object(reply.body, "order");
      if (const auto order = parsed.find("order"); order != parsed.end()) {
        out.order = order_write_facts(*order);
      }
    } catch (const SquareReplyError&) {
    }
    // An unreadable body, one without an order and an order without an id all arrive here with
    // out.order empty, and so count as refused despite the 200.
    out.outcome = out.order ? WriteOutcome::ok : WriteOutcome::refused;
    if (!out.order) out.error = "Square's reply holds no order";
    return out;
  }
  bool mismatch = false;
  out.error = square_error_text(reply, &mismatch);
  // The status is tested before the mismatch flag, so a 5xx or a 401 keeps its own outcome even if
  // its error code is VERSION_MISMATCH.
  if (reply.status == 429 || reply.status >= 500) {
    out.outcome = WriteOutcome::retry;
  } else if (reply.status == 401 || reply.status == 403) {
    out.outcome = WriteOutcome::no_permission;
  } else if (mismatch) {
    out.outcome = WriteOutcome::version_mismatch;
  } else {
    out.outcome = WriteOutcome::refused;
  }
  return out;
}

WriteReply send_fulfillment_step(const SquareClient& client, const SquareCredentials& credentials,
                                 const std::string& order_id, const std::string& body,
                                 std::chrono::milliseconds time_limit) {
  SquareRequest request = request_for(credentials, "PUT", order_path(order_id), time_limit);
  request.body = text::Secret{body};
  return classify_write_reply(client.send(request));
}

// Shares the write's classification, so on ok the caller gets the version from which the next key
// and body can be made.
WriteReply retrieve_order(const SquareClient& client, const SquareCredentials& credentials,
                          const std::string& order_id, std::chrono::milliseconds time_limit) {
  return classify_write_reply(
      client.send(request_for(credentials, "GET", order_path(order_id), time_limit)));
}

std::optional<bool> token_has_scope(const SquareClient& client,
                                    const SquareCredentials& credentials, std::string_view scope,
                                    std::chrono::milliseconds time_limit) {
  SquareRequest request = request_for(credentials, "POST", "/oauth2/token/status", time_limit);
  request.body = text::Secret{std::string{"{}"}};
  const HttpClientResult result = client.send(request);
  if (!result.has_reply()) return std::nullopt;
  const HttpClientReply& reply = result.reply();
  // A rejected token is a definite no. Other failures, such as 429 or 500, say nothing about the
  // scope and give none, so callers must not read none as false.
  if (reply.status == 401 || reply.status == 403) return false;
  if (reply.status != 200) return std::nullopt;
  Json parsed;
  try {
    parsed = square_reply_object(reply.body, "token status");
  } catch (const SquareReplyError&) {
    return std::nullopt;
  }
  const auto scopes = parsed.find("scopes");
  if (scopes == parsed.end() || !scopes->is_array()) return std::nullopt;
  for (const Json& held : *scopes) {
    // The whole name must match, case included: "ORDERS_READ" does not satisfy "ORDERS_WRITE".
    if (held.is_string() && held.get_ref<const std::string&>() == scope) return true;
  }
  return false;
}

}  // namespace mirevo
