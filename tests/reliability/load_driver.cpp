// Load on the built program: many clients at once polling GET /kds/orders
// against a Square fake and marking distinct items done, for a fixed time.
// Fails (status 1) on any 5xx or other failed request, on any answered item
// change missing from the state file afterwards, and on resident memory that
// grew more than 10% between the first 10 s and the end of the run, beyond
// what the state file's own growth accounts for.
//
//   load_driver MIREVO [--seconds N] [--clients N] [--report]
//
// The program listens on port 8003, so run this in a network namespace of
// its own (load_test.sh does). --report adds machine-readable figure lines
// for the benchmark report.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "reliability/load_clients.h"
#include "reliability/load_process.h"
#include "reliability/state_file_marks.h"
#include "support/fake_square.h"
#include "support/service_fixture.h"
#include "text/utc_time.h"

namespace {

using namespace std::chrono_literals;
using mirevo::test::FakeReply;
using mirevo::test::FakeSquare;
namespace load = mirevo::test::load;

constexpr std::uint16_t SERVICE_PORT = 8003;
constexpr int LISTED_ORDERS = 20;
constexpr double RSS_GROWTH_LIMIT = 0.10;
// What the service may hold at rest per byte the state file grew: the last
// saved text and its entry spans (kept for writing only the changed entries),
// about 2, and the two listing parsers kept at rest whatever the file's size,
// each with its padded copy of the text and the pages of its tape, indexes and
// strings that a parse of the file touches, about 4 each. Growth beyond it is
// a leak.
constexpr long KB_PER_STATE_KB = 10;

struct Options {
  std::string program;
  int seconds = 60;
  int clients = 200;
  bool report = false;
};

bool parse_options(int argc, char** argv, Options& options) {
  if (argc < 2) return false;
  options.program = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--report") {
      options.report = true;
    } else if ((name == "--seconds" || name == "--clients") && i + 1 < argc) {
      (name == "--seconds" ? options.seconds : options.clients) = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return options.seconds > 0 && options.clients > 0;
}

// Young orders, newest first, so every listing converts all of them.
std::string orders_body() {
  nlohmann::json orders = nlohmann::json::array();
  const auto now = mirevo::system_now();
  for (int i = 0; i < LISTED_ORDERS; ++i) {
    const std::string id = "load-order-" + std::to_string(i);
    nlohmann::json lines = nlohmann::json::array();
    for (int l = 0; l < 3; ++l) {
      lines.push_back({{"uid", id + "-line-" + std::to_string(l)},
                       {"name", "Dish " + std::to_string(l)},
                       {"quantity", "1"},
                       {"modifiers", {{{"name", "No onions"}}}}});
    }
    orders.push_back({{"id", id},
                      {"location_id", "L1"},
                      {"state", "OPEN"},
                      {"created_at", mirevo::utc_timestamp_text(now - std::chrono::seconds(30 * i))},
                      {"line_items", lines},
                      {"fulfillments", {{{"type", "PICKUP"}, {"state", "PROPOSED"}}}}});
  }
  return nlohmann::json{{"orders", orders}}.dump();
}

std::string payments_body() {
  nlohmann::json payments = nlohmann::json::array();
  for (int i = 0; i < LISTED_ORDERS; ++i) {
    payments.push_back({{"id", "PAY" + std::to_string(i)},
                        {"order_id", "load-order-" + std::to_string(i)},
                        {"receipt_number", 'R' + std::to_string(i)}});
  }
  return nlohmann::json{{"payments", payments}}.dump();
}

// The fake keeps every request it saw; forgotten now and then, or a long
// run would measure the fake's memory growth on the machine instead.
class FakeTrimmer {
 public:
  explicit FakeTrimmer(FakeSquare& fake)
      : thread_([this, &fake] {
          while (!stopping_) {
            fake.clear();
            std::this_thread::sleep_for(200ms);
          }
        }) {}
  ~FakeTrimmer() {
    stopping_ = true;
    thread_.join();
  }
  FakeTrimmer(const FakeTrimmer&) = delete;
  FakeTrimmer& operator=(const FakeTrimmer&) = delete;

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Answered changes that the state file does not hold as answered.
long missing_changes(const std::filesystem::path& file, const std::vector<load::AnsweredChange>& answered,
                     std::string& example) {
  const auto state = nlohmann::json::parse(mirevo::test::read_file(file), nullptr, false);
  const nlohmann::json& orders = mirevo::test::member(state, "orders");
  long missing = 0;
  for (const auto& change : answered) {
    const mirevo::test::StateMark mark{change.order_id, change.item_id, "completed", change.updated_at};
    if (mirevo::test::missing(orders, mark).empty()) continue;
    if (missing++ == 0) example = change.order_id + " / " + change.item_id + " at " + change.updated_at;
  }
  return missing;
}

void report_line(const std::string& figure, const std::string& value) {
  std::printf("REPORT|%s|%s|-|-\n", figure.c_str(), value.c_str());
}

std::string ms_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f ms", ms);
  return text;
}

struct Memory {
  std::vector<long> samples_kb;  // settled, every 10 s loaded, settled at the end
  long early_state_kb = 0;       // the state file's size with the first sample
  long end_state_kb = 0;         // and at the end
  [[nodiscard]] long early_kb() const { return samples_kb.empty() ? 0 : samples_kb.front(); }
  [[nodiscard]] long end_kb() const { return samples_kb.empty() ? 0 : samples_kb.back(); }
  [[nodiscard]] long allowed_for_state_kb() const {
    return KB_PER_STATE_KB * std::max(0L, end_state_kb - early_state_kb);
  }
  // Of the early figure, after what the state file's growth accounts for.
  [[nodiscard]] double growth() const {
    const long early = early_kb();
    return early > 0
               ? static_cast<double>(end_kb() - allowed_for_state_kb() - early) / static_cast<double>(early)
               : 0;
  }
};

long file_kb(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<long>(size / 1024);
}

// Loaded figures every 10 s, for the profile only: with 200 requests in
// flight the resident size swings by a hundred megabytes from one sample to
// the next, so no loaded sample is a baseline.
void sample_loaded_memory(load::ServiceProcess& service, std::chrono::steady_clock::time_point started,
                          std::chrono::milliseconds duration, Memory& memory) {
  const std::chrono::milliseconds step = duration >= 20s ? 10s : duration / 2;
  for (auto at = started + step; at < started + duration; at += step) {
    std::this_thread::sleep_until(at);
    memory.samples_kb.push_back(load::resident_kb(service.pid()).value_or(0));
  }
}

// Once the clients have stopped and the service has settled, so a change
// still being cleaned up after is not counted as growth.
long settled_memory_kb(load::ServiceProcess& service) {
  std::this_thread::sleep_for(std::chrono::seconds{1});
  return load::resident_kb(service.pid()).value_or(0);
}

int judge(const Options& options, const load::Tally& tally, const Memory& memory, long missing,
          const std::string& missing_example) {
  const double seconds = options.seconds;
  std::printf("load: %d clients for %d s: %ld listings, %ld item changes answered (%.0f req/s)\n",
              options.clients, options.seconds, tally.listings, tally.changes,
              static_cast<double>(tally.listings + tally.changes) / seconds);
  const double change_p50 = load::percentile(tally.change_ms, 0.5);
  const double change_p99 = load::percentile(tally.change_ms, 0.99);
  std::printf("load: latency p50/p99: listing %.2f / %.2f ms, item change %.2f / %.2f ms\n",
              load::percentile(tally.listing_ms, 0.5), load::percentile(tally.listing_ms, 0.99),
              change_p50, change_p99);
  std::printf("load: failures: %ld 5xx, %ld other replies, %ld without a reply\n", tally.server_errors,
              tally.wrong_replies, tally.transport_failures);
  for (const auto& p : tally.problems) std::printf("   %s\n", p.c_str());
  std::printf("load: VmRSS %ld kB at rest after the warm-up, %ld kB at rest after the run; the state file grew "
              "%ld -> %ld kB, which accounts for %ld kB (%+.1f%% beyond it, limit +%.0f%%)\n",
              memory.early_kb(), memory.end_kb(), memory.early_state_kb, memory.end_state_kb,
              memory.allowed_for_state_kb(), memory.growth() * 100, RSS_GROWTH_LIMIT * 100);
  std::printf("load: VmRSS at rest, every 10 s loaded, at rest (kB):");
  for (const long kb : memory.samples_kb) std::printf(" %ld", kb);
  std::printf("\n");
  std::printf("load: %ld of %zu answered item changes missing from the state file%s%s\n", missing,
              tally.answered.size(), missing > 0 ? ", first: " : "", missing_example.c_str());
  if (options.report) {
    const std::string load = " (" + std::to_string(options.clients) + " clients)";
    char memory_text[96];
    std::snprintf(memory_text, sizeof memory_text, "%.1f MB after %d s (%.1f MB after the warm-up, %+.0f%%)",
                  static_cast<double>(memory.end_kb()) / 1024, options.seconds,
                  static_cast<double>(memory.early_kb()) / 1024, memory.growth() * 100);
    report_line("loaded VmRSS" + load, memory_text);
    report_line("item change p50 / p99 under load" + load,
                ms_text(change_p50) + " / " + ms_text(change_p99) + " (" +
                    std::to_string((tally.listings + tally.changes) / options.seconds) + " req/s in all)");
  }
  const bool ok = tally.failures() == 0 && missing == 0 && tally.changes > 0 && tally.listings > 0 &&
                  memory.growth() <= RSS_GROWTH_LIMIT;
  std::printf("load: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

int run(const Options& options) {
  mirevo::test::TempDir root{"mirevo-load"};
  FakeSquare fake;
  fake.script("POST", "/v2/orders/search", FakeReply::json(200, orders_body()));
  fake.script("GET", "/v2/payments", FakeReply::json(200, payments_body()));
  FakeTrimmer trimmer{fake};
  load::ServiceProcess service{{options.program, root.path(), fake.base_url(), std::nullopt}};
  if (!load::wait_until_serving(service.pid(), SERVICE_PORT, 15s)) {
    std::fprintf(stderr, "load: the service did not serve /health: %s\n", service.log_tail().c_str());
    return 1;
  }
  load::LoadPlan plan;
  plan.port = SERVICE_PORT;
  plan.clients = options.clients;
  // A warm-up first, then the early figure with the service at rest, and the
  // end figure at rest again after the rest of the run: growth between two
  // settled figures is what a leak would show.
  load::LoadPlan warm_up = plan;
  warm_up.duration = std::min<std::chrono::milliseconds>(std::chrono::seconds(options.seconds) / 6, 10s);
  load::Tally tally = load::LoadRun{warm_up}.finish();
  Memory memory;
  memory.samples_kb.push_back(settled_memory_kb(service));
  memory.early_state_kb = file_kb(service.state_file());
  load::LoadPlan rest = plan;
  rest.duration = std::chrono::seconds(options.seconds) - warm_up.duration;
  rest.order_prefix = "square:load-rest-";
  const auto started = std::chrono::steady_clock::now();
  load::LoadRun run{rest};
  sample_loaded_memory(service, started, rest.duration, memory);
  tally.merge(run.finish());
  memory.samples_kb.push_back(settled_memory_kb(service));
  memory.end_state_kb = file_kb(service.state_file());
  if (!service.running()) {
    std::fprintf(stderr, "load: the service ended during the run: %s\n", service.log_tail().c_str());
    return 1;
  }
  std::string example;
  const long missing = missing_changes(service.state_file(), tally.answered, example);
  return judge(options, tally, memory, missing, example);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s MIREVO [--seconds N] [--clients N] [--report]\n", argv[0]);
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load: %s\n", e.what());
    return 1;
  }
}
