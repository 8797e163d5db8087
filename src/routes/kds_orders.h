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
#include "kds/listing.h"
#include "kds/state_store.h"
#include "text/utc_time.h"

namespace mirevo {

class Kitchen;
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

// What the /kds routes share for the life of the process.
struct KdsRouteDeps {
  std::shared_ptr<SquareClient> client;
  std::shared_ptr<Kitchen> kitchen;  // its state store answers and takes the changes
};

void register_kds_routes(http::RouteTable& table, const KdsRouteDeps& deps);

}  // namespace mirevo
