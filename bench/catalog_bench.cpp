// The kitchen's catalog against the fake Square, in one process: how many
// catalog calls a poll costs when every variation is known (warm) and when
// a poll brings new ones (cold), and what variations_seen() costs the
// poll's own thread.
//
//   catalog_bench warm POLLS      "calls C polls P seen_p50_us X seen_p99_us Y"
//   catalog_bench cold NEW        "calls C new N"  (the batch lookups of one poll)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/square_catalog.h"
#include "square/connection.h"
#include "support/fake_square.h"

namespace {

using namespace std::chrono;
using mirevo::test::FakeSquare;

constexpr int TICKETS = 50;
constexpr int LINES = 3;

// A temporary SQLite database, the fake Square, the client and a catalog
// that has made its first listing of the categories.
struct Kitchen {
  Kitchen() : folder(std::filesystem::temp_directory_path() / ("mirevo-catalog-bench-" +
                                                               std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder);
    engine = std::make_unique<mirevo::db::Database>("sqlite:///" +
                                                    (folder / "kds.db").generic_string());
    mirevo::create_square_connections_table(*engine);
    mirevo::config::Settings settings;
    settings.square_sandbox_base_url = square.base_url();
    settings.square_access_token = "bench-token";
    settings.square_location_id = "L1";
    client = std::make_unique<mirevo::SquareClient>(*engine, folder, settings);
    catalog = std::make_unique<mirevo::SquareCatalog>(*client, *engine);
    catalog->variations_seen({});
    catalog->wait_idle();
    square.clear();
  }
  ~Kitchen() {
    catalog.reset();
    client.reset();
    engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  [[nodiscard]] std::size_t calls() const {
    return square.requests_to("POST", "/v2/catalog/batch-retrieve").size() +
           square.requests_to("POST", "/v2/catalog/search").size();
  }

  std::filesystem::path folder;
  FakeSquare square;
  std::unique_ptr<mirevo::db::Database> engine;
  std::unique_ptr<mirevo::SquareClient> client;
  std::unique_ptr<mirevo::SquareCatalog> catalog;
};

std::vector<std::string> variations(int count, const std::string& prefix) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

int warm(int polls) {
  Kitchen kitchen;
  const std::vector<std::string> poll = variations(TICKETS * LINES, "WARM-");
  kitchen.catalog->variations_seen(poll);
  kitchen.catalog->wait_idle();
  kitchen.square.clear();
  std::vector<double> seen_us;
  for (int i = 0; i < polls; ++i) {
    const auto start = steady_clock::now();
    kitchen.catalog->variations_seen(poll);
    seen_us.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    kitchen.catalog->wait_idle();
  }
  std::printf("calls %zu polls %d seen_p50_us %.2f seen_p99_us %.2f\n", kitchen.calls(), polls,
              percentile(seen_us, 0.5), percentile(seen_us, 0.99));
  return 0;
}

int cold(int fresh) {
  Kitchen kitchen;
  // A poll's known variations and the new ones together.
  std::vector<std::string> poll = variations(TICKETS * LINES, "WARM-");
  kitchen.catalog->variations_seen(poll);
  kitchen.catalog->wait_idle();
  kitchen.square.clear();
  const std::vector<std::string> added = variations(fresh, "COLD-");
  poll.insert(poll.end(), added.begin(), added.end());
  kitchen.catalog->variations_seen(poll);
  kitchen.catalog->wait_idle();
  std::printf("calls %zu new %d\n", kitchen.calls(), fresh);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "warm") return warm(std::stoi(args[1]));
  if (args.size() == 2 && args[0] == "cold") return cold(std::stoi(args[1]));
  std::fprintf(stderr, "usage: catalog_bench warm POLLS | cold NEW\n");
  return 2;
}
