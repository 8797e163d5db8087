// The kitchen display API under /kds: the ticket listing of the Square
// location in use, and the kitchen's changes of orders and items, which touch
// only the ticket state file (Square is never told).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>
#include <memory>

#include "http/types.h"
#include "kds/state_store.h"
#include "text/utc_time.h"

namespace mirevo {

class SquareOrders;
class SquareClient;

inline constexpr const char* KDS_TAG = "Kitchen Display";
inline constexpr std::string_view SQUARE_ONLY_DETAIL = "This KDS accepts Square orders only.";

struct KdsOrderAction {
  std::string order_id;
};
struct KdsStatusAction : KdsOrderAction {
  std::string status;
};
struct KdsItemStatusAction : KdsOrderAction {
  std::string item_id;
  std::string status;
};

struct KdsOrdersQuery {
  std::int64_t first = 50;
  std::int64_t max_age_hours = 12;
  bool include_completed = true;
  bool pos_only = false;  // accepted and validated; changes nothing
};

// The listing reply for orders as the Square client gave them (newest
// first): cancelled, too old and id-less orders dropped, the states read in
// one go, tickets built, items marked, sorted by created_at text (stable),
// counted. The clock is read for the cut-off and again for fetched_at.
// Written as JSON text: the reply's size makes building a document first its
// main cost.
[[nodiscard]] std::string kds_orders_reply(const SquareOrders& orders, const KdsOrdersQuery& query,
                                           const KdsStateStore& store,
                                           const Clock& clock = system_now);
// ok, connected false, fetched_at, both counts 0, no orders, the message.
[[nodiscard]] nlohmann::ordered_json kds_not_connected_reply(const std::string& message,
                                                             const Clock& clock = system_now);

// What the /kds routes share for the life of the process.
struct KdsRouteDeps {
  std::shared_ptr<SquareClient> client;
  std::filesystem::path state_file;  // kds_square_state.json
};

void register_kds_routes(http::RouteTable& table, const KdsRouteDeps& deps);

}  // namespace mirevo
