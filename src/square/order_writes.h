// Telling Square that the kitchen has finished an order: what a fulfilment
// write needs to know of an order, the UpdateOrder step that moves one
// fulfilment one state on, the re-read of an order and the token's
// permissions. Each call is one request; the worker that queues, retries and
// keeps the writes is the kitchen's (kds/ready_writer.*).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/document.h"
#include "square/client.h"

namespace mirevo {

inline constexpr std::string_view ORDERS_WRITE_SCOPE = "ORDERS_WRITE";

// Fulfilment states in the one order Square lets them move: a step never
// goes back. CANCELED and FAILED are ends of their own (rank -1).
[[nodiscard]] int fulfillment_rank(std::string_view state);

struct FulfillmentFacts {
  std::string uid;  // "" when Square gave none
  std::string state;
};

// What a write reads of an order, as the poll or Square's latest reply gave it.
struct OrderWriteFacts {
  std::string order_id;
  std::string location_id;
  std::optional<std::int64_t> version;  // none: an order Square's own point of sale rang up
  std::string state;                    // OPEN, COMPLETED, CANCELED, DRAFT
  std::vector<FulfillmentFacts> fulfillments;
};

// From an order of a search (the poll) or of a reply; none when it has no id.
[[nodiscard]] std::optional<OrderWriteFacts> order_write_facts(JsonValue order);
[[nodiscard]] std::optional<OrderWriteFacts> order_write_facts(const nlohmann::json& order);

// The idempotency key of one step: the same order, fulfilment, target state
// and version always give the same key, so a retry of the step is applied
// once however often it is sent. 43 characters.
[[nodiscard]] std::string fulfillment_step_key(std::string_view order_id, std::string_view uid,
                                               std::string_view target, std::int64_t version);

// The body of the step: {"idempotency_key", "order": {"location_id",
// "version", "fulfillments": [{"uid", "state"}]}}.
[[nodiscard]] std::string fulfillment_step_body(const std::string& key,
                                                const std::string& location_id,
                                                std::int64_t version, const std::string& uid,
                                                const std::string& target);

// How one call to Square ended.
enum class WriteOutcome {
  ok,                // Square answered 200 with an order
  version_mismatch,  // the version sent is not the order's current one
  retry,             // 429, a 5xx, no reply, the deadline: the same request again later
  no_permission,     // 401 or 403: nothing more until Square is connected again
  refused,           // any other refusal: Square's error text in `error`
};
struct WriteReply {
  WriteOutcome outcome = WriteOutcome::retry;
  std::optional<OrderWriteFacts> order;  // with ok
  std::string error;                     // never a token
  long status = 0;
};

// The outcome of a reply to an UpdateOrder or RetrieveOrder call: a 200 whose
// body is no order counts as refused.
[[nodiscard]] WriteReply classify_write_reply(const HttpClientResult& result);

// PUT /v2/orders/{id} with the step's body.
[[nodiscard]] WriteReply send_fulfillment_step(const SquareClient& client,
                                               const SquareCredentials& credentials,
                                               const std::string& order_id,
                                               const std::string& body,
                                               std::chrono::milliseconds time_limit);
// GET /v2/orders/{id}.
[[nodiscard]] WriteReply retrieve_order(const SquareClient& client,
                                        const SquareCredentials& credentials,
                                        const std::string& order_id,
                                        std::chrono::milliseconds time_limit);
// POST /oauth2/token/status: whether the token holds `scope`; none when
// Square could not tell (no reply, an error other than 401/403, no scopes).
// A 401 or 403 means it does not.
[[nodiscard]] std::optional<bool> token_has_scope(const SquareClient& client,
                                                  const SquareCredentials& credentials,
                                                  std::string_view scope,
                                                  std::chrono::milliseconds time_limit);

}  // namespace mirevo
