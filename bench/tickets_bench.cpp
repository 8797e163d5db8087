// Parsing one listing's worth of Square orders (100, the most a listing asks
// for, built from the fixture orders) and writing them as tickets.
#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kds/tickets.h"

#ifndef MIREVO_FIXTURES_DIR
#error "MIREVO_FIXTURES_DIR must name tests/data/square"
#endif

namespace {
using nlohmann::json;

constexpr int ORDERS = 100;

// An orders search reply of ORDERS orders, as Square's text.
std::string hundred_orders_reply() {
  std::ifstream in{std::string{MIREVO_FIXTURES_DIR} + "/orders-search.json", std::ios::binary};
  std::ostringstream text;
  text << in.rdbuf();
  // A fixture that cannot be opened leaves the text empty, and parse then throws.
  const json fixture = json::parse(text.str());
  const json& orders = fixture.at("orders");
  // Also keeps the remainder below from dividing by zero.
  if (orders.empty()) throw std::runtime_error("no fixture orders");
  json reply{{"orders", json::array()}};
  for (int n = 0; n < ORDERS; ++n) {
    // Goes round the fixture orders: with three of them, n = 4 copies the second.
    json order = orders[static_cast<std::size_t>(n) % orders.size()];
    // The appended number tells the copies of one fixture order apart.
    order["id"] = order["id"].get<std::string>() + std::to_string(n);
    reply["orders"].push_back(std::move(order));
  }
  return reply.dump();
}

mirevo::JsonDocument parsed(const std::string& text) {
  std::optional<mirevo::JsonDocument> document = mirevo::JsonDocument::parse(text);
  if (!document) throw std::runtime_error("the reply does not parse");
  // The move is spelled out because the document sits inside the optional; a plain return of it
  // would copy.
  return std::move(*document);
}

// The orders are views into the document, which must outlive them. Every second one gets a second
// value: "R0" for the first, none for the next, then "R2".
std::vector<mirevo::SquareOrder> orders_of(const mirevo::JsonDocument& document) {
  std::vector<mirevo::SquareOrder> orders;
  int n = 0;
  for (mirevo::JsonValue order : simdjson::dom::array(mirevo::json_member(document.root(), "orders"))) {
    orders.push_back({order, n % 2 == 0 ? std::optional('R' + std::to_string(n)) : std::nullopt});
    ++n;
  }
  return orders;
}

void BM_ParseSearchReply(benchmark::State& state) {
  const std::string text = hundred_orders_reply();
  // The text is built before the loop, so the time covers parsing and the release of each parsed
  // document.
  for (auto _ : state) benchmark::DoNotOptimize(parsed(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ConvertListing(benchmark::State& state) {
  // Kept in a named variable because the orders point into it throughout the loop.
  const mirevo::JsonDocument document = parsed(hundred_orders_reply());
  const std::vector<mirevo::SquareOrder> orders = orders_of(document);
  const mirevo::OrderStateRecord record;
  const mirevo::TimePoint now = mirevo::system_now();
  for (auto _ : state) {
    // A new writer for each iteration, so the output does not pile up.
    mirevo::JsonWriter out{200 * 1024};
    for (const mirevo::SquareOrder& order : orders) mirevo::write_square_ticket(out, order, record, now);
    benchmark::DoNotOptimize(out.str());
  }
  // Counts 100 orders per iteration. The counter below gives the inverse: an iteration of 950 us
  // shows as 9.5 us.
  state.SetItemsProcessed(state.iterations() * ORDERS);
  // Printed as time per order ("9.5us").
  state.counters["per_order"] = benchmark::Counter(
      ORDERS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ParseSearchReply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertListing)->Unit(benchmark::kMicrosecond);

}  // namespace
