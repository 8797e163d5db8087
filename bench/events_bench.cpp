// Helpers for the event-stream benchmarks against build/mirevo on PORT:
//
//   events_bench calls PORT STATS_FILE STREAMS SECONDS
//       opens STREAMS streams, waits for each one's whole list, then counts
//       the fake's calls during SECONDS: "searches_per_minute N
//       payments_per_minute P"
//   events_bench bump PORT COUNT
//       screen A completes and recalls an order COUNT times over its own
//       connection; screen B's stream times each change's arrival:
//       "p50 p99" in ms
//   events_bench pickup PORT COUNT
//       the kitchen completes and recalls an order COUNT times over its own
//       connection; a pickup screen's stream (view=pickup) times each
//       completion until its board shows the name Ready: "p50 p99" in ms
//   events_bench hold PORT STREAMS SECONDS
//       opens STREAMS streams, prints "open N" once each has its whole
//       list, and keeps them (reading) for SECONDS
//   events_bench storm PORT SCREENS COUNT
//       SCREENS screens reconnect all at once, round after round (each
//       opens a stream without Last-Event-ID, reads its whole list and
//       closes), while another connection completes and recalls an order
//       COUNT times and times each reply: "p50 p99" in ms; SCREENS 0 is the
//       quiet figure
//   events_bench arrival PORT_FILE PORT STREAMS COUNT [WINDOW]
//       runs a Square fake of its own (its port in PORT_FILE) for a mirevo
//       started on PORT against it, holding WINDOW orders (default 1), opens
//       STREAMS streams, then adds a new order COUNT times and times each
//       from the search that first gives it to its event on every stream:
//       "p50 p99" in ms
//   events_bench window PORT_FILE PORT WINDOW SECONDS
//       the same fake holding WINDOW orders; one stream; the whole read the
//       first poll makes, then one order changed a poll for SECONDS:
//       "whole_calls whole_bytes payments_bytes searches payments bytes"
//       (bytes: Square's reply bodies)
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/fake_square.h"
#include "support/raw_socket.h"
#include "support/sse_client.h"
#include "text/utc_time.h"

namespace {

using mirevo::test::SseClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long stat(const std::string& stats_file, const std::string& wanted) {
  std::ifstream in{stats_file};
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == wanted) return value;
  }
  return -1;
}

std::vector<std::unique_ptr<SseClient>> open_streams(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<SseClient>> streams;
  for (int i = 0; i < count; ++i) {
    streams.push_back(std::make_unique<SseClient>(port));
    // The streams of the run before may still be closing.
    for (int tries = 0; streams.back()->status() == 503 && tries < 100; ++tries) {
      std::this_thread::sleep_for(200ms);
      streams.back() = std::make_unique<SseClient>(port);
    }
    if (streams.back()->status() != 200) {
      std::fprintf(stderr, "stream %d: status %d %s\n", i, streams.back()->status(),
                   streams.back()->body().c_str());
      std::exit(1);
    }
  }
  for (auto& stream : streams) {
    if (!stream->next_named("orders", 15s)) {
      std::fprintf(stderr, "a stream got no whole list\n");
      std::exit(1);
    }
  }
  return streams;
}

// One POST on a kept-alive connection; false when no 200 came back.
bool post(int fd, const std::string& path, const std::string& body) {
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!mirevo::test::send_all(fd, request)) return false;
  std::string reply;
  char buffer[8192];
  while (true) {
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto at = reply.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::strtoul(reply.c_str() + at + 16, nullptr, 10);
      if (reply.size() >= head_end + 4 + length) return reply.compare(9, 3, "200") == 0;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
  return values[at];
}

int calls(std::uint16_t port, const std::string& stats_file, int count, int seconds) {
  auto streams = open_streams(port, count);
  const long searches = stat(stats_file, "searches");
  const long payments = stat(stats_file, "payments");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto per_minute = [&](const char* key, long before) {
    return static_cast<double>(stat(stats_file, key) - before) * 60.0 / seconds;
  };
  std::printf("searches_per_minute %.1f payments_per_minute %.1f\n", per_minute("searches", searches),
              per_minute("payments", payments));
  return 0;
}

int bump(std::uint16_t port, int count) {
  auto streams = open_streams(port, 1);
  SseClient& screen_b = *streams.front();
  const int screen_a = mirevo::test::connect_loopback(port, 5000ms);
  if (screen_a < 0) return 1;
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const std::string path = i % 2 == 0 ? "/kds/complete" : "/kds/recall";
    const auto start = Clock::now();
    if (!post(screen_a, path, R"({"order_id":"square:bench-order-7"})")) {
      std::fprintf(stderr, "POST %s failed\n", path.c_str());
      return 1;
    }
    if (!screen_b.next_named("kitchen", 5s)) {
      std::fprintf(stderr, "screen B saw no change\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ::close(screen_a);
  std::printf("%.2f %.2f\n", percentile(ms, 0.5), percentile(ms, 0.99));
  return 0;
}

// Whether the pickup board `data` lists `id` in `column`.
bool listed(const std::string& data, const char* column, const std::string& id) {
  const nlohmann::json board = nlohmann::json::parse(data, nullptr, false);
  if (!board.is_object() || !board.contains(column)) return false;
  for (const auto& entry : board[column]) {
    if (entry.value("id", "") == id) return true;
  }
  return false;
}

// The next pickup board that lists `id` in `column`.
bool pickup_shows(SseClient& stream, const char* column, const std::string& id) {
  while (auto event = stream.next_named("pickup", 5s)) {
    if (listed(event->data, column, id)) return true;
  }
  return false;
}

int pickup(std::uint16_t port, int count) {
  const std::string id = "square:bench-order-7";
  auto kitchen = open_streams(port, 1);  // the poll has listed the orders
  SseClient screen{port, mirevo::test::SseOptions{.target = "/kds/events?view=pickup", .headers = {}}};
  const int screen_a = mirevo::test::connect_loopback(port, 5000ms);
  if (screen.status() != 200 || screen_a < 0 || !pickup_shows(screen, "preparing", id)) {
    std::fprintf(stderr, "the pickup screen never showed %s preparing\n", id.c_str());
    return 1;
  }
  const std::string body = R"({"order_id":")" + id + R"("})";
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!post(screen_a, "/kds/complete", body) || !pickup_shows(screen, "ready", id)) {
      std::fprintf(stderr, "bump %d never showed Ready\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!post(screen_a, "/kds/recall", body) || !pickup_shows(screen, "preparing", id)) {
      std::fprintf(stderr, "recall %d never showed Preparing\n", i);
      return 1;
    }
  }
  ::close(screen_a);
  std::printf("%.2f %.2f\n", percentile(ms, 0.5), percentile(ms, 0.99));
  return 0;
}

int hold(std::uint16_t port, int count, int seconds) {
  auto streams = open_streams(port, count);
  std::printf("open %d\n", count);
  std::fflush(stdout);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    for (auto& stream : streams) (void)stream->next(1ms);
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

int storm(std::uint16_t port, int screens, int count) {
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::barrier round(screens > 0 ? screens : 1);
  std::vector<std::thread> reconnecting;
  for (int i = 0; i < screens; ++i) {
    reconnecting.emplace_back([&] {
      while (!done.load()) {
        round.arrive_and_wait();
        SseClient stream{port};
        if (stream.status() == 200 && !stream.next_named("orders", 15s)) failed.store(true);
      }
      round.arrive_and_drop();
    });
  }
  const int screen_a = mirevo::test::connect_loopback(port, 5000ms);
  if (screen_a < 0) return 1;
  std::this_thread::sleep_for(screens > 0 ? 500ms : 0ms);
  std::vector<double> ms;
  for (int i = 0; i < count && !failed.load(); ++i) {
    const std::string path = i % 2 == 0 ? "/kds/complete" : "/kds/recall";
    const auto start = Clock::now();
    if (!post(screen_a, path, R"({"order_id":"square:bench-order-7"})")) {
      std::fprintf(stderr, "POST %s failed\n", path.c_str());
      failed.store(true);
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(20ms);
  }
  done.store(true);
  for (std::thread& t : reconnecting) t.join();
  ::close(screen_a);
  if (failed.load() || ms.empty()) {
    std::fprintf(stderr, "a screen got no whole list, or a bump failed\n");
    return 1;
  }
  std::printf("%.2f %.2f\n", percentile(ms, 0.5), percentile(ms, 0.99));
  return 0;
}

nlohmann::json window_order(const std::string& id, std::chrono::seconds age, int version = 1) {
  const std::string at = mirevo::utc_timestamp_text(mirevo::system_now() - age);
  return {{"id", id},
          {"state", "OPEN"},
          {"version", version},
          {"created_at", at},
          {"updated_at", at},
          {"line_items",
           {{{"uid", id + "-1"},
             {"name", "Soup"},
             {"quantity", "1"},
             {"base_price_money", {{"amount", 450}, {"currency", "USD"}}},
             {"total_money", {{"amount", 450}, {"currency", "USD"}}}}}},
          {"total_money", {{"amount", 450}, {"currency", "USD"}}}};
}

// A fake holding `count` orders of the last few hours, its port written for
// the mirevo on `port`, which it waits for.
std::unique_ptr<mirevo::test::FakeSquare> window_fake(const std::string& port_file,
                                                      std::uint16_t port, int count) {
  auto fake = std::make_unique<mirevo::test::FakeSquare>();
  for (int i = 0; i < count; ++i) {
    fake->put_order(window_order("standing-" + std::to_string(i), std::chrono::seconds(60 + 30 * i)));
  }
  {
    std::ofstream out{port_file};
    out << fake->port() << "\n";
  }
  int probe = -1;
  for (int tries = 0; (probe = mirevo::test::connect_loopback(port, 100ms)) < 0; ++tries) {
    if (tries > 100) {
      std::fprintf(stderr, "mirevo did not start on %u\n", port);
      std::exit(1);
    }
    std::this_thread::sleep_for(100ms);
  }
  ::close(probe);
  return fake;
}

std::size_t search_count(const mirevo::test::FakeSquare& fake) {
  return fake.requests_to("POST", "/v2/orders/search").size();
}

int arrival(const std::string& port_file, std::uint16_t port, int count, int rounds, int standing) {
  auto fake = window_fake(port_file, port, standing);
  auto streams = open_streams(port, count);
  std::vector<double> ms;
  for (int round = 0; round < rounds; ++round) {
    const std::string id = "new-" + std::to_string(round);
    fake->put_order(window_order(id, std::chrono::seconds(0)));
    // The next search is the first that gives the new order.
    const std::size_t before = search_count(*fake);
    const auto until = Clock::now() + 10s;
    while (search_count(*fake) == before) {
      if (Clock::now() > until) {
        std::fprintf(stderr, "no search came\n");
        return 1;
      }
      std::this_thread::sleep_for(200us);
    }
    const auto asked = Clock::now();
    for (auto& stream : streams) {
      while (true) {
        const auto event = stream->next_named("order", 10s);
        if (!event) {
          std::fprintf(stderr, "a stream did not get order %s\n", id.c_str());
          return 1;
        }
        if (event->data.find("\"square:" + id + "\"") != std::string::npos) break;
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  }
  std::printf("%.2f %.2f\n", percentile(ms, 0.5), percentile(ms, 0.99));
  return 0;
}

int window(const std::string& port_file, std::uint16_t port, int count, int seconds) {
  using mirevo::test::FakeSquare;
  auto fake = window_fake(port_file, port, count);
  auto streams = open_streams(port, 1);
  const FakeSquare::Traffic whole = fake->traffic("POST", "/v2/orders/search");
  const FakeSquare::Traffic first_payments = fake->traffic("GET", "/v2/payments");
  fake->reset_traffic();
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  for (int change = 0; Clock::now() < until; ++change) {
    const int i = change % count;
    nlohmann::json changed = window_order("standing-" + std::to_string(i),
                                          std::chrono::seconds(60 + 30 * i), 2 + change / count);
    changed["updated_at"] = mirevo::utc_timestamp_text(mirevo::system_now());
    changed["line_items"][0]["quantity"] = std::to_string(2 + change / count);
    fake->put_order(changed);
    // The order as changed again only once a poll has asked.
    const std::size_t before = search_count(*fake);
    while (search_count(*fake) == before && Clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  const FakeSquare::Traffic searches = fake->traffic("POST", "/v2/orders/search");
  const FakeSquare::Traffic payments = fake->traffic("GET", "/v2/payments");
  const std::size_t payments_bytes =
      first_payments.calls > 0 ? first_payments.reply_bytes / first_payments.calls : 0;
  std::printf("%zu %zu %zu %zu %zu %zu\n", whole.calls, whole.reply_bytes, payments_bytes,
              searches.calls, payments.calls, searches.reply_bytes + payments.reply_bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "calls" && argc == 6) {
    return calls(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]),
                 std::atoi(argv[5]));
  }
  if (command == "bump" && argc == 4) {
    return bump(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  if (command == "pickup" && argc == 4) {
    return pickup(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  if (command == "hold" && argc == 5) {
    return hold(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                std::atoi(argv[4]));
  }
  if (command == "storm" && argc == 5) {
    return storm(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                 std::atoi(argv[4]));
  }
  if (command == "arrival" && (argc == 6 || argc == 7)) {
    return arrival(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]),
                   std::atoi(argv[5]), argc == 7 ? std::atoi(argv[6]) : 1);
  }
  if (command == "window" && argc == 6) {
    return window(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]),
                  std::atoi(argv[5]));
  }
  std::fprintf(stderr,
               "usage: events_bench calls PORT STATS_FILE STREAMS SECONDS | bump PORT COUNT | "
               "pickup PORT COUNT | "
               "hold PORT STREAMS SECONDS | storm PORT SCREENS COUNT | "
               "arrival PORT_FILE PORT STREAMS COUNT [WINDOW] | window PORT_FILE PORT WINDOW SECONDS\n");
  return 2;
}
