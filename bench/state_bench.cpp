// The ticket state file at the sizes a kitchen reaches over months (entries
// are never removed): one listing's state read, batch against one read per
// order, and one item change (load, change, save).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "files/local_file.h"
#include "kds/state_store.h"

namespace {
namespace fs = std::filesystem;
using mirevo::KdsStateStore;

constexpr int LISTING_ORDERS = 50;

std::string order_id(int n) {
  char id[48];
  std::snprintf(id, sizeof id, "square:%028d", n);  // as long as Square's order ids
  return id;
}

// A state file of `entries` orders, every fourth with an item marked done.
class StateFile {
 public:
  explicit StateFile(int entries) {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("mirevo-state-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
    nlohmann::json orders = nlohmann::json::object();
    for (int n = 0; n < entries; ++n) {
      nlohmann::json entry{{"status", n % 3 == 0 ? "completed" : "active"},
                           {"updated_at", "2026-03-14T18:30:00.123456+00:00"},
                           {"item_statuses", nlohmann::json::object()}};
      if (n % 4 == 0) {
        entry["item_statuses"]["c2Lq8WmT0bYxNfR4uE6sVA"] = {
            {"status", "completed"}, {"updated_at", "2026-03-14T18:31:00.123456+00:00"}};
      }
      orders[order_id(n)] = std::move(entry);
    }
    const std::string text = mirevo::files::local_file_text(nlohmann::json{{"orders", orders}});
    std::FILE* out = std::fopen((dir_ / "kds_square_state.json").c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    bytes_ = text.size();
  }
  ~StateFile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  [[nodiscard]] KdsStateStore store() const { return KdsStateStore{dir_ / "kds_square_state.json"}; }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  fs::path dir_;
  std::size_t bytes_ = 0;
};

// The newest orders of a listing: most have entries, a few are new.
std::vector<std::string> listing_ids(int entries) {
  std::vector<std::string> ids;
  for (int k = 0; k < LISTING_ORDERS; ++k) ids.push_back(order_id(k % 10 == 9 ? entries + k : entries - 1 - k));
  return ids;
}

void label(benchmark::State& state, const StateFile& file) {
  state.counters["file_MB"] = static_cast<double>(file.bytes()) / 1e6;
}

void BM_ListingBatchRead(benchmark::State& state) {
  const StateFile file(static_cast<int>(state.range(0)));
  const KdsStateStore store = file.store();
  const auto ids = listing_ids(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(store.get_order_states(ids));
  label(state, file);
}

void BM_ListingSingleReads(benchmark::State& state) {
  const StateFile file(static_cast<int>(state.range(0)));
  const KdsStateStore store = file.store();
  const auto ids = listing_ids(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& id : ids) benchmark::DoNotOptimize(store.get_order_state(id));
  }
  label(state, file);
}

// One read: the cost of one parse of the file, the yardstick of the batch.
void BM_OneSingleRead(benchmark::State& state) {
  const StateFile file(static_cast<int>(state.range(0)));
  const KdsStateStore store = file.store();
  const std::string id = order_id(0);
  for (auto _ : state) benchmark::DoNotOptimize(store.get_order_state(id));
  label(state, file);
}

// Alternates done and not done, so the file keeps its size.
void BM_ItemChange(benchmark::State& state) {
  const StateFile file(static_cast<int>(state.range(0)));
  KdsStateStore store = file.store();
  const std::string id = order_id(1);
  bool done = false;
  for (auto _ : state) {
    done = !done;
    benchmark::DoNotOptimize(store.set_item_status(id, "item-1", done ? "completed" : "active"));
  }
  label(state, file);
}

BENCHMARK(BM_ListingBatchRead)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingSingleReads)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneSingleRead)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemChange)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
