/*
 * Answers the token status call and reads and updates of single held orders, and returns nullopt
 * for any other request. A PUT first takes the next planned fault; a fault status handled here
 * answers at once, otherwise update() checks the request and applies it to the order in
 * FakeOrders. Only then is the reply delayed or marked as dropped, so a client can lose the answer
 * to a change that took place. The write counter, fault queue, kept replies and list of applied
 * changes carry over from call to call without a lock here, so calls must come one at a time.
 */
#include "support/fake_square_writes.h"

#include <nlohmann/json.hpp>

namespace mirevo::test {
namespace {

using Json = nlohmann::json;

constexpr std::string_view ORDERS_PREFIX = "/v2/orders/";

// The place of a state in the forward order: PROPOSED is 0, COMPLETED 3. A state not in the list
// gives -1, which update() refuses as a target; a fulfilment already in such a state may move to
// any listed one.
int rank(const std::string& state) {
  static const std::vector<std::string> forward{"PROPOSED", "RESERVED", "PREPARED", "COMPLETED"};
  for (std::size_t i = 0; i < forward.size(); ++i) {
    if (forward[i] == state) return static_cast<int>(i);
  }
  return -1;
}

FakeReply invalid(std::string_view code, const std::string& detail, std::string_view field = {}) {
  Json error{{"code", code}, {"detail", detail}};
  if (!field.empty()) error["field"] = field;
  error["category"] = "INVALID_REQUEST_ERROR";
  return FakeReply::json(400, Json{{"errors", Json::array({error})}}.dump());
}

FakeReply not_found(const std::string& id) {
  return FakeReply::square_error(404, "INVALID_REQUEST_ERROR", "NOT_FOUND",
                                 "Order with id `" + id + "` not found.");
}

}  // namespace

// Carries what update() asks for, a version, state OPEN and a fulfilment uid, so a PUT with
// version 1 that moves F1 forward is accepted without further setup.
nlohmann::json fake_pickup_order(const std::string& id, const std::string& created_at) {
  return {{"id", id},
          {"location_id", "L1"},
          {"state", "OPEN"},
          {"version", 1},
          {"created_at", created_at},
          {"updated_at", created_at},
          {"line_items", {{{"uid", id + "-1"}, {"name", "Soup"}, {"quantity", "1"}}}},
          {"fulfillments", {{{"uid", "F1"}, {"type", "PICKUP"}, {"state", "PROPOSED"}}}}};
}

std::optional<FakeReply> FakeWrites::answer(const RecordedRequest& request, FakeOrders& orders) {
  if (request.method == "POST" && request.path == "/oauth2/token/status") {
    return FakeReply::json(
        200, Json{{"scopes", scopes_}, {"expires_at", "2030-01-01T00:00:00Z"},
                  {"client_id", "sq0idp-fake"}, {"merchant_id", "MERCHANT-FAKE"}}.dump());
  }
  if (!request.path.starts_with(ORDERS_PREFIX)) return std::nullopt;
  const std::string id = request.path.substr(ORDERS_PREFIX.size());
  // A further slash means a deeper path, and the two names are routes of their own that would
  // otherwise be taken for order ids.
  if (id.empty() || id.find('/') != std::string::npos || id == "search" || id == "batch-retrieve") {
    return std::nullopt;
  }
  if (request.method == "GET") {
    const Json* order = orders.find(id);
    if (order == nullptr) return not_found(id);
    return FakeReply::json(200, Json{{"order", *order}}.dump());
  }
  if (request.method != "PUT") return std::nullopt;
  // Counts PUTs that a fault answers as well, so they take up a turn in the every-nth count: with
  // every third dropped, a 503 on the third PUT leaves the next drop to the sixth.
  ++writes_;
  FakeSquare::WriteFault fault;
  // Each PUT uses up one fault. One with status 0 and no drop_reply lets its PUT through as
  // normal, which can space out the failures.
  if (!faults_.empty()) {
    fault = faults_.front();
    faults_.erase(faults_.begin());
  }
  if (fault.status == 429) {
    return FakeReply::square_error(429, "RATE_LIMIT_ERROR", "RATE_LIMITED", "Rate limit exceeded.");
  }
  if (fault.status == 401 || fault.status == 403) {
    return FakeReply::square_error(
        fault.status, "AUTHENTICATION_ERROR", fault.status == 403 ? "INSUFFICIENT_SCOPES" : "UNAUTHORIZED",
        "The merchant has not given your application sufficient permissions to do that. The "
        "merchant must authorize your application for the following scopes: ORDERS_WRITE");
  }
  if (fault.status >= 500) {
    return FakeReply::square_error(fault.status, "API_ERROR", "INTERNAL_SERVER_ERROR",
                                   "An internal error has occurred.");
  }
  FakeReply reply = update(id, request.body, orders);
  reply.delay = delay_;
  // Set after update() has stored its own copy of the reply under the idempotency key, so a retry
  // with the same key and body gets the kept reply without this drop or delay.
  if (fault.drop_reply || (drop_every_ > 0 && writes_ % drop_every_ == 0)) reply.drop = true;
  return reply;
}

FakeReply FakeWrites::update(const std::string& id, const std::string& body, FakeOrders& orders) {
  const Json request = Json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("order") || !request["order"].is_object()) {
    return invalid("INVALID_REQUEST", "The request body is not an UpdateOrder request.");
  }
  const std::string key = request.value("idempotency_key", "");
  if (!key.empty()) {
    // Looked up before the version check because a retry of an applied change still carries the
    // old version and would otherwise meet VERSION_MISMATCH. Bodies are compared as raw text, so
    // the same JSON with other spacing counts as different data.
    if (const auto kept = keys_.find(key); kept != keys_.end()) {
      if (kept->second.request == body) return kept->second.reply;
      return invalid("IDEMPOTENCY_KEY_REUSED",
                     "The idempotency key can only be retried with the same request data.",
                     "idempotency_key");
    }
  }
  Json* order = orders.find(id);
  if (order == nullptr) return not_found(id);
  const Json& change = request["order"];
  if (!change.contains("version") || !change["version"].is_number_integer()) {
    return invalid("BAD_REQUEST", "Missing required parameter.", "order.version");
  }
  if (!order->contains("version")) {
    return invalid("BAD_REQUEST", "Orders not created through the API cannot be updated.");
  }
  const std::int64_t sent = change["version"].get<std::int64_t>();
  const std::int64_t current = (*order)["version"].get<std::int64_t>();
  // Two clients that both read version 1 cannot both write: the first PUT makes it 2, and the
  // second, still sending 1, is refused.
  if (sent != current) {
    return invalid("VERSION_MISMATCH",
                   "Supplied version " + std::to_string(sent) +
                       " does not match the current version " + std::to_string(current) +
                       " of order " + id + ".",
                   "order.version");
  }
  if (order->value("state", "") != "OPEN") {
    return invalid("BAD_REQUEST", "An order in state " + order->value("state", "") +
                                      " cannot be updated.");
  }
  // Changes go into a copy, and done collects their log entries. If a later fulfilment in the
  // request is refused, the early return leaves the held order and applied_ untouched.
  Json updated = *order;
  std::vector<FakeSquare::AppliedWrite> done;
  for (const Json& wanted : change.value("fulfillments", Json::array())) {
    const std::string uid = wanted.value("uid", "");
    const std::string state = wanted.value("state", "");
    bool found = false;
    for (Json& fulfillment : updated["fulfillments"]) {
      if (fulfillment.value("uid", "") != uid) continue;
      found = true;
      // Skipping ahead is allowed, as from PROPOSED (0) to PREPARED (2); PREPARED to RESERVED is
      // refused, since 1 < 2. Naming the current state passes and is recorded as a change.
      if (rank(state) < 0 || rank(state) < rank(fulfillment.value("state", ""))) {
        return invalid("INVALID_VALUE", "A fulfillment cannot move from " +
                                            fulfillment.value("state", "") + " to " + state + ".",
                       "order.fulfillments.state");
      }
      fulfillment["state"] = state;
      done.push_back({id, uid, state, current + 1});
    }
    if (!found) return invalid("NOT_FOUND", "No fulfillment with uid " + uid + ".");
  }
  // Raised once per accepted PUT, however many fulfilments it names, even none; entries from one
  // request therefore share a version.
  updated["version"] = current + 1;
  *order = updated;
  applied_.insert(applied_.end(), done.begin(), done.end());
  FakeReply reply = FakeReply::json(200, Json{{"order", updated}}.dump());
  // Only an applied change is kept. A key whose request was refused stays free and can be sent
  // again with a corrected body.
  if (!key.empty()) keys_[key] = Kept{body, reply};
  return reply;
}

}  // namespace mirevo::test
