// Helpers for the GET /kds/orders benchmarks: the fake Square server as a
// program with a location of 50 young orders, state files of a given size,
// and the fake's own latency for the two calls a listing makes.
//
//   kds_orders_bench fake PORT_FILE STATS_FILE [DELAY_MS [tiny]]
//       serves until SIGTERM; the search waits DELAY_MS before answering.
//       With "tiny" the search answers a hostile reply instead: as many tiny
//       orders as fit under the client's size cap.
//       STATS_FILE is rewritten every 50 ms: "searches N payments P connections M".
//   kds_orders_bench state-file PATH ENTRIES
//       a ticket state file of ENTRIES orders, the 50 listed ones among them
//   kds_orders_bench fake-latency PORT COUNT
//       COUNT search + payments pairs, one after the other: "p50 p99" in ms
//   kds_orders_bench floor PATH ROUNDS
//       the physical floor of a save of PATH's bytes: write a new file, fsync
//       it, rename it onto a file beside PATH, fsync the folder; "p50" in ms
//   kds_orders_bench count-saves FOLDER SECONDS
//       how often kds_square_state.json is renamed into FOLDER meanwhile
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "files/local_file.h"
#include "kds/state_store.h"
#include "square/http_client.h"
#include "support/fake_square.h"
#include "support/stop_signals.h"
#include "text/utc_time.h"

namespace {

using Json = nlohmann::json;
using mirevo::test::FakeReply;
using mirevo::test::FakeSquare;
using namespace std::chrono_literals;

// Runs one of five small jobs chosen by the first argument, and main returns the job's exit code.
// The order ids are the shared thread: the fake's listing, its payments and the first entries of a
// state file use the same ones, so data from one joins up with the others. The fake hands its port
// and counters to other processes through files, while the timing jobs collect milliseconds from
// the steady clock and print percentiles on stdout. Errors go to stderr, so a script can read
// stdout as bare numbers.
constexpr int LISTED = 50;

std::string order_id(int i) { return "bench-order-" + std::to_string(i); }

// Newest first, a few seconds apart, each with three lines and a pick-up.
std::string orders_body() {
  Json orders = Json::array();
  // Read once so that the ages are exact: order 0 is brand new and order 49 is 49 * 20 = 980
  // seconds old.
  const auto now = mirevo::system_now();
  for (int i = 0; i < LISTED; ++i) {
    Json lines = Json::array();
    for (int l = 0; l < 3; ++l) {
      // The JSON library makes an object of a braced list of pairs that each begin with a string,
      // and an array of other lists. Hence the extra braces around the modifiers: an array of two
      // objects.
      lines.push_back({{"uid", order_id(i) + "-line-" + std::to_string(l)},
                       {"name", "Dish " + std::to_string(l)},
                       {"quantity", "2"},
                       {"variation_name", "Regular"},
                       {"catalog_object_id", "VAR" + std::to_string(l)},
                       {"catalog_version", 1709931600123},
                       {"modifiers", {{{"name", "Extra sauce"}}, {{"name", "No onions"}}}}});
    }
    // Only orders 0, 3, ... 48 carry a ticket name, 17 of the 50; the other 33 send null there, so
    // both cases are in one reply.
    orders.push_back(
        {{"id", order_id(i)},
         {"location_id", "L1"},
         {"state", "OPEN"},
         {"created_at", mirevo::utc_timestamp_text(now - std::chrono::seconds(20 * i))},
         {"updated_at", mirevo::utc_timestamp_text(now)},
         {"ticket_name", i % 3 == 0 ? Json("Table " + std::to_string(i)) : Json()},
         {"total_money", {{"amount", 1850 + i}, {"currency", "USD"}}},
         {"line_items", lines},
         {"fulfillments", {{{"type", "PICKUP"}, {"state", "PROPOSED"}}}}});
  }
  return Json{{"orders", orders}}.dump();
}

std::string payments_body() {
  Json payments = Json::array();
  // Twice as many payments as orders, so the modulo gives each order two: PAY7 and PAY57 both
  // belong to order 7, with receipt numbers R7 and R57.
  for (int i = 0; i < 100; ++i) {
    payments.push_back({{"id", "PAY" + std::to_string(i)},
                        {"order_id", order_id(i % LISTED)},
                        {"receipt_number", 'R' + std::to_string(i)},
                        {"status", "COMPLETED"}});
  }
  return Json{{"payments", payments}}.dump();
}

// The stream is flushed and closed when it goes out of scope, so a caller may rename the file as
// soon as this returns.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out{path, std::ios::binary | std::ios::trunc};
  out << text;
}

int run_fake(const std::string& port_file, const std::string& stats_file, int delay_ms,
             bool tiny) {
  const mirevo::test::StopSignals stop;  // before any thread starts
  // A client that hangs up early would otherwise end the process through SIGPIPE; ignored, the
  // signal turns into a failed write.
  signal(SIGPIPE, SIG_IGN);

  FakeSquare fake;
  // The size asked for is one byte below the client's cap, so the reply is about the largest the
  // cap lets through.
  FakeReply search = tiny ? FakeReply::tiny_orders(mirevo::HTTP_MAX_RESPONSE_BYTES - 1)
                          : FakeReply::json(200, orders_body());
  // Only the search is delayed; the payments reply is scripted without a wait.
  search.delay = std::chrono::milliseconds(delay_ms);
  fake.script("POST", "/v2/orders/search", search);
  fake.script("GET", "/v2/payments", FakeReply::json(200, payments_body()));

  // Set by the main thread and read by the stats thread, hence atomic. The loop looks at it after
  // each 50 ms sleep, so a stop takes about that long.
  std::atomic<bool> stopping{false};
  std::thread stats([&] {
    while (!stopping) {
      // The fake keeps every request; forget them now and then under load.
      if (fake.requests().size() > 20000) fake.clear();
      // Written beside the target and renamed over it, so a reader polling the file finds the old
      // line or the new one, not half of one.
      write_text(stats_file + ".tmp", "searches " +
                                          std::to_string(fake.traffic("POST", "/v2/orders/search").calls) +
                                          " payments " +
                                          std::to_string(fake.traffic("GET", "/v2/payments").calls) +
                                          " connections " +
                                          std::to_string(fake.connections_accepted()) + "\n");
      std::rename((stats_file + ".tmp").c_str(), stats_file.c_str());
      std::this_thread::sleep_for(50ms);
    }
  });
  // Written after both replies are scripted: whoever waits for the port file can send requests at
  // once.
  write_text(port_file, std::to_string(fake.port()) + "\n");
  stop.wait();
  stopping = true;
  // The thread uses the fake and the flag by reference, so it must end before they go out of
  // scope; destroying an unjoined thread would also terminate the process.
  stats.join();
  return 0;
}

int write_state_file(const std::string& path, long entries) {
  Json orders = Json::object();
  for (long i = 0; i < entries; ++i) {
    // Entry 7 becomes square:bench-order-7, which the listing serves, and entry 50 becomes
    // square:older-order-50, which it does not. With 1,000 entries, 950 are of the second kind.
    const std::string id =
        i < LISTED ? order_id(static_cast<int>(i)) : "older-order-" + std::to_string(i);
    Json entry = {{"status", i % 2 == 0 ? "completed" : "active"},
                  {"updated_at", "2026-12-20T12:00:00.123456+00:00"},
                  {"item_statuses", Json::object()}};
    // Multiples of four are even, so only completed orders get an item status: 250 of 1,000
    // entries. The key equals the uid of the order's first line in orders_body, without the
    // "square:" prefix.
    if (i % 4 == 0) {
      entry["item_statuses"][id + "-line-0"] = {{"status", "completed"},
                                                {"updated_at", "2026-12-20T12:00:00+00:00"}};
    }
    orders["square:" + id] = std::move(entry);
  }
  write_text(path, mirevo::files::local_file_text(Json{{"orders", orders}}));
  return 0;
}

// Picks the nearest rank rather than interpolating; adding 0.5 before the cast rounds. With 100
// values, p = 0.99 gives 98.51 and so index 98, the second largest. Needs at least one value, and
// sorts its own copy.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

int fake_latency(int port, int count) {
  // Done once, before the first transfer and while the process has a single thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const mirevo::HttpHeaderList headers{{"Authorization", "Bearer bench"},
                                       {"Square-Version", "2026-07-15"},
                                       {"Content-Type", "application/json"}};
  mirevo::HttpClientRequest search{
      .method = "POST",
      .url = base + "/v2/orders/search",
      .headers = headers,
      .body = R"({"location_ids":["L1"],"limit":50,)"
              R"("query":{"sort":{"sort_field":"CREATED_AT","sort_order":"DESC"}}})"};
  mirevo::HttpClientRequest payments{
      .method = "GET",
      .url = base + "/v2/payments?location_id=L1&limit=100&sort_order=DESC",
      .headers = headers};
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The two calls make one sample, so the percentiles are for a pair. If the search fails, the
    // payments call is not sent and the run ends without figures.
    if (!mirevo::http_send(search) || !mirevo::http_send(payments)) {
      std::fprintf(stderr, "kds_orders_bench: the fake did not answer\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::printf("%.3f %.3f\n", percentile(ms, 0.5), percentile(ms, 0.99));
  return 0;
}

int save_floor(const std::string& path, int rounds) {
  std::ifstream in{path, std::ios::binary};
  // Read once, ahead of the rounds, so that reading is not part of the timing; each round writes
  // these same bytes from memory.
  const std::string text{std::istreambuf_iterator<char>{in}, {}};
  const std::string folder = std::filesystem::path{path}.parent_path().string();
  // Both names lie in PATH's own folder because a rename cannot cross file systems. PATH itself is
  // only read.
  const std::string target = path + ".floor";
  const std::string temp = path + ".floor-tmp";
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The rename takes the temporary name away, so each round creates a new file; truncating
    // matters only for one left by a run that broke off.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The data must be on disk before the rename, or a crash could leave the final name pointing
    // at missing bytes. A short write counts as a failure.
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
    // Syncing the file does not cover its name: the rename is durable only once the folder is
    // synced too.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    if (!ok) {
      std::fprintf(stderr, "kds_orders_bench: the floor save failed\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::remove(target.c_str());
  std::printf("%.2f\n", percentile(ms, 0.5));
  return 0;
}

int count_saves(const std::string& folder, int seconds) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  // The folder is watched, not the file: each rename puts a different inode under the name, and a
  // watch on the file would stay with the old one.
  if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO) < 0) {
    std::fprintf(stderr, "kds_orders_bench: cannot watch %s\n", folder.c_str());
    return 1;
  }
  long saves = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds{seconds};
  // The events are read in place through a cast, so the buffer needs their alignment; the kernel
  // pads the names to keep later events aligned as well.
  alignas(inotify_event) char buffer[64 * 1024];
  while (true) {
    // Worked out afresh on each pass from a fixed end, so a stream of events cannot prolong the
    // run. Less than a millisecond left rounds down to 0 and ends it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    // A timeout or an interrupting signal goes back to the top, where the clock decides whether to
    // stop.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // The length includes the padding zeros, so the name is compared as a C string. Events
      // without a name, such as a queue overflow, have length 0 and are skipped.
      if (event->len > 0 && std::string{event->name} == "kds_square_state.json") ++saves;
      // One read can return several events. This file's 21-letter name is padded to 32 bytes,
      // which with the 16-byte header makes a step of 48.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  std::printf("%ld\n", saves);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 3 && args[0] == "fake") {
      return run_fake(args[1], args[2], args.size() > 3 ? std::atoi(args[3].c_str()) : 0,
                      args.size() > 4 && args[4] == "tiny");
    }
    if (args.size() == 3 && args[0] == "state-file")
      return write_state_file(args[1], std::atol(args[2].c_str()));
    if (args.size() == 3 && args[0] == "floor") return save_floor(args[1], std::atoi(args[2].c_str()));
    if (args.size() == 3 && args[0] == "count-saves") {
      return count_saves(args[1], std::atoi(args[2].c_str()));
    }
    if (args.size() == 3 && args[0] == "fake-latency") {
      return fake_latency(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kds_orders_bench: %s\n", e.what());
    return 1;
  }
  // Reached when the job's name or its number of arguments does not fit; 2 tells that apart from
  // 1, a job that failed.
  std::fprintf(
      stderr,
      "kds_orders_bench: bad arguments (see the comment at the top of kds_orders_bench.cpp)\n");
  return 2;
}
