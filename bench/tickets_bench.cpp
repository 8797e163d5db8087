// Converting one listing's worth of Square orders (100, the most a listing
// asks for) into tickets, built from the fixture orders.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/square_tickets.h"

#ifndef MIREVO_FIXTURES_DIR
#error "MIREVO_FIXTURES_DIR must name tests/data/square"
#endif

namespace {
using nlohmann::json;

constexpr int ORDERS = 100;

std::vector<json> hundred_orders() {
  std::ifstream in{std::string{MIREVO_FIXTURES_DIR} + "/orders-search.json", std::ios::binary};
  std::ostringstream text;
  text << in.rdbuf();
  const json fixture = json::parse(text.str());
  const json& orders = fixture.at("orders");
  if (orders.empty()) throw std::runtime_error("no fixture orders");
  std::vector<json> out;
  for (int n = 0; n < ORDERS; ++n) {
    json order = orders[static_cast<std::size_t>(n) % orders.size()];
    order["id"] = order["id"].get<std::string>() + std::to_string(n);
    order["_receipt_number"] = n % 2 == 0 ? json("R" + std::to_string(n)) : json(nullptr);
    out.push_back(std::move(order));
  }
  return out;
}

void BM_ConvertListing(benchmark::State& state) {
  const std::vector<json> orders = hundred_orders();
  const mirevo::OrderStateRecord record;
  const mirevo::Clock clock = mirevo::system_now;
  for (auto _ : state) {
    for (const json& order : orders) {
      benchmark::DoNotOptimize(mirevo::serialize_square_order(order, record, clock));
    }
  }
  state.SetItemsProcessed(state.iterations() * ORDERS);
  // Printed as time per order ("9.5us").
  state.counters["per_order"] = benchmark::Counter(
      ORDERS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ConvertListing)->Unit(benchmark::kMicrosecond);

}  // namespace
