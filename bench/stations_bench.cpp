// The listing's own time with stations: 50 tickets of 4 lines built with no
// stations, and with 16 stations of 200 rules each (every rule kind, half of
// the name and modifier patterns with wildcards, a catalog that knows every
// variation). Prints the medians and one REPORT line: the extra time of a
// listing whose router has routed these lines before (every poll after the
// first) and of one with a router new to them (the first poll after a change
// of the stations).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "json/document.h"
#include "kds/listing.h"
#include "kds/stations.h"
#include "text/utc_time.h"

namespace {
using mirevo::CatalogFacts;
using mirevo::CatalogVariation;
using Json = nlohmann::json;

// Each ticket has four lines, so one listing routes 200 lines.
constexpr int TICKETS = 50;
constexpr int MENU = 40;
// Samples taken of each of the three cases; enough that a few slow rounds don't move the median.
constexpr int ROUNDS = 400;

// Answers from a map filled before the timing starts, so looking up a variation costs a map search
// and no request.
class MenuCatalog final : public CatalogFacts {
 public:
  // The transparent comparator lets find take a string_view, so a lookup builds no temporary
  // string.
  std::map<std::string, CatalogVariation, std::less<>> known;
  [[nodiscard]] bool available() const override { return true; }
  [[nodiscard]] std::optional<std::string> refreshed_at() const override { return std::nullopt; }
  [[nodiscard]] std::optional<CatalogVariation> variation(std::string_view id) const override {
    const auto it = known.find(id);
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
  // The ids are dropped: the map already holds the whole menu and learns nothing from a listing.
  void variations_seen(const std::vector<std::string>&) override {}
};

// The number keeps names apart once the eight words repeat: 1 gives "Fries 1" and 9 gives "Fries
// 9". The index must not be negative.
std::string item_name(int i) {
  static const char* const words[] = {"Burger", "Fries", "Salad", "Cola", "Taco", "Wrap", "Soup", "Beer"};
  return std::string{words[i % 8]} + " " + std::to_string(i);
}

Json orders_json() {
  Json orders = Json::array();
  const std::string now = mirevo::utc_timestamp_text(mirevo::system_now());
  for (int t = 0; t < TICKETS; ++t) {
    Json lines = Json::array();
    for (int l = 0; l < 4; ++l) {
      const int item = (t * 7 + l * 3) % MENU;
      Json line{{"uid", "u" + std::to_string(t) + "-" + std::to_string(l)},
                {"name", item_name(item)},
                {"quantity", "1"},
                {"catalog_object_id", "V" + std::to_string(item)}};
      if (l % 2 == 0) line["modifiers"] = {{{"name", "Extra " + std::to_string(item % 9)}}};
      lines.push_back(std::move(line));
    }
    orders.push_back({{"id", "order" + std::to_string(t)},
                      {"state", "OPEN"},
                      {"created_at", now},
                      {"source", {{"name", t % 2 ? "Kiosk" : "Square Point of Sale"}}},
                      {"fulfillments", {{{"type", t % 3 ? "PICKUP" : "DELIVERY"}}}},
                      {"line_items", std::move(lines)}});
  }
  return orders;
}

// Each run of ten rules holds two category, two name and two modifier rules and one of each other
// kind, so a station has twenty such runs. The number n goes on counting across stations (station
// 1 starts at 200), and the differing remainders keep the stations' rules from being copies of
// each other. Many values lie outside the menu: variation rules reach V130, while the orders stop
// at V39.
mirevo::StationsDocument big_document() {
  Json stations = Json::array();
  for (int s = 0; s < 16; ++s) {
    Json rules = Json::array();
    for (int r = 0; r < 200; ++r) {
      const int n = s * 200 + r;
      const char* kind = nullptr;
      std::string value;
      switch (r % 10) {
        case 0: case 1: kind = "category"; value = "C" + std::to_string(n % 97); break;
        case 2: kind = "item"; value = "I" + std::to_string(n % 113); break;
        case 3: kind = "variation"; value = "V" + std::to_string(n % 131); break;
        // For n = 4 this is "*Tac*4", from "Taco 4".
        case 4: kind = "name"; value = "*" + item_name(n % 53).substr(0, 3) + "*" + std::to_string(n); break;
        case 5: kind = "name"; value = item_name(n % 61); break;
        case 6: kind = "modifier"; value = "extra*" + std::to_string(n % 29); break;
        case 7: kind = "modifier"; value = "Extra " + std::to_string(n % 17); break;
        case 8: kind = "fulfillment"; value = r % 20 ? "PICK UP" : "TO GO"; break;
        // The orders come from "Kiosk" or "Square Point of Sale", so none of these values equals
        // an order's source.
        default: kind = "source"; value = "Source " + std::to_string(n); break;
      }
      rules.push_back({{"match", kind}, {"value", value}});
    }
    stations.push_back({{"id", "s" + std::to_string(s)}, {"name", "Station " + std::to_string(s)},
                        {"rules", std::move(rules)}});
  }
  mirevo::StationsReading reading = mirevo::read_stations_document({{"stations", stations}});
  // A document with problems would not be the load that the report names, so the run stops here.
  if (!reading.problems.empty()) std::abort();
  return reading.document;
}

// Takes a copy, so sorting leaves the caller's samples in their order. With 400 samples it returns
// the one at index 200, the upper of the two middle ones. The list must not be empty.
double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // The process id keeps two runs at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("mirevo-stations-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const mirevo::KdsStateStore store{folder / "kds_square_state.json"};
  // Held by a shared pointer because the orders below are views into this document; SquareOrders
  // receives it together with them.
  const auto parsed = std::make_shared<const mirevo::JsonDocument>(*mirevo::JsonDocument::parse(orders_json().dump()));
  std::vector<mirevo::SquareOrder> list;
  for (mirevo::JsonValue order : simdjson::dom::array(parsed->root())) list.push_back({order, std::nullopt});
  const mirevo::SquareOrders orders{parsed, std::move(list)};
  MenuCatalog catalog;
  for (int i = 0; i < MENU; ++i) {
    // Variation V20 belongs to item I20 and the categories C20 and C3, since 100 % 97 is 3.
    catalog.known["V" + std::to_string(i)] = {"I" + std::to_string(i % 113),
                                              {"C" + std::to_string(i % 97), "C" + std::to_string((i * 5) % 97)}};
  }
  const mirevo::StationsDocument document = big_document();
  // Used in all rounds. Its very first listing is still new to it, but one sample in 400 does not
  // shift the median.
  const auto warm_router = std::make_shared<const mirevo::StationRouter>(document);
  const mirevo::KdsOrdersQuery query;
  using Clock = std::chrono::steady_clock;
  // The clock stops before the length check, so that check is not measured. A reply under 100
  // characters could not hold the tickets, and its time would mean nothing.
  const auto time_one = [&](const mirevo::TicketRouting& routing) {
    const auto start = Clock::now();
    const std::string reply = mirevo::kds_orders_reply(orders, query, store, mirevo::system_now, routing);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (reply.size() < 100) std::abort();
    return ms;
  };
  std::vector<double> none, warm, cold;
  // The three cases take turns within a round, so a change in the machine's speed during the run
  // touches all of them alike.
  for (int round = 0; round < ROUNDS; ++round) {
    // An empty routing carries neither router nor catalog: the base that the other two are
    // compared with.
    none.push_back(time_one({}));
    warm.push_back(time_one({warm_router, &catalog}));
    // Built outside the timing: a change of the stations builds it once.
    const auto fresh = std::make_shared<const mirevo::StationRouter>(document);
    cold.push_back(time_one({fresh, &catalog}));
  }
  fs::remove_all(folder);
  // The extra times are differences between medians, not medians of the differences in each round.
  const double base = median_ms(none);
  const double warm_extra = median_ms(warm) - base;
  const double cold_extra = median_ms(cold) - base;
  std::printf("listing of %d tickets, median of %d: no stations %.3f ms; 16 stations x 200 rules %.3f ms "
              "(routed before), %.3f ms (new router)\n",
              TICKETS, ROUNDS, base, median_ms(warm), median_ms(cold));
  char value[96];
  std::snprintf(value, sizeof value, "+%.3f ms / +%.3f ms", warm_extra, cold_extra);
  // The verdict rests on the new router's time alone: 0.8 ms extra is met, 1.2 ms is MISSED. The
  // exit code is 0 in both cases.
  std::printf("REPORT|listing's own time, 16 stations x 200 rules over none, 50 tickets (routed before / new router)|%s|<= +1 ms|%s\n",
              value, cold_extra <= 1.0 ? "met" : "MISSED");
  return 0;
}
