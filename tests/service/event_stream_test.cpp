// The event hub behind a real server: a screen that stops reading is dropped
// while the others keep receiving and memory stays bounded; an idle stream
// gets its heartbeat; a stream's writes never hold a worker; a whole list
// built outside the hub's lock, with what was published meanwhile after it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "http/event_stream.h"
#include "http/server.h"
#include "support/sse_client.h"

namespace mirevo::test {
namespace {
using namespace mirevo::http;
using namespace std::chrono_literals;

std::size_t vm_rss_kib() {
  std::ifstream status{"/proc/self/status"};
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

class EventHubServer : public ::testing::Test {
 protected:
  void start(EventHubOptions options, std::size_t workers = 2) {
    hub_ = std::make_unique<EventHub>(options);
    RouteTable table;
    Route events{LOCAL_WORKER};
    events.methods = {"GET"};
    events.path = "/events";
    events.handler = [this](const Request&) {
      return hub_->open(nullptr, [] { return EventHub::Events{{"hello", "{}"}}; },
                        [] { return EventHub::Events{}; });
    };
    table.push_back(events);
    app_ = std::make_unique<App>(std::move(table));
    server_ = std::make_unique<Server>(
        *app_, ServerOptions{.address = "127.0.0.1", .port = 0, .local_worker_threads = workers});
    server_->start();
  }
  void TearDown() override {
    server_.reset();
    hub_.reset();
  }
  [[nodiscard]] std::unique_ptr<SseClient> open(int receive_buffer = 0) const {
    return std::make_unique<SseClient>(server_->port(),
                                       SseOptions{.target = "/events", .receive_buffer = receive_buffer});
  }
  // Up to 10 s: a loaded machine may take a while to register a stream.
  bool wait_for_streams(std::size_t count) const {
    for (int i = 0; i < 1000; ++i) {
      if (hub_->stream_count() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<EventHub> hub_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Server> server_;
};

TEST_F(EventHubServer, AStreamThatStopsReadingIsDroppedAndTheOthersKeepReceiving) {
  constexpr std::size_t QUEUE_BYTES = 512 * 1024;
  start({.queue_messages = 64, .queue_bytes = QUEUE_BYTES, .ring_bytes = 1024 * 1024});
  auto stalled = open(4096);  // never reads a byte after the head
  ASSERT_EQ(stalled->status(), 200);
  auto reader = open();
  ASSERT_EQ(reader->status(), 200);
  ASSERT_TRUE(wait_for_streams(2));

  std::atomic<int> received{0};
  std::atomic<bool> stopped_reading{false};
  std::thread reading([&] {
    while (received < 400) {
      const auto event = reader->next_named("big", 10s);
      if (!event) break;
      ++received;
    }
    stopped_reading = true;
  });
  const std::size_t rss_before = vm_rss_kib();
  const std::string payload(64 * 1024, 'x');  // 400 events: 25 MiB in all
  for (int i = 0; i < 400; ++i) {
    hub_->publish({"big", payload});
    // Paced by the reader (up to 10 s an event), so only the stalled stream
    // falls behind.
    for (int wait = 0; wait < 10000 && received < i - 4 && !stopped_reading; ++wait) {
      std::this_thread::sleep_for(1ms);
    }
  }
  reading.join();
  const std::size_t rss_after = vm_rss_kib();

  EXPECT_EQ(received, 400);
  const EventHub::Stats stats = hub_->stats();
  EXPECT_EQ(stats.dropped, 1U);
  EXPECT_EQ(hub_->stream_count(), 1U);
  EXPECT_LE(stats.unsent_bytes, QUEUE_BYTES + payload.size());
  // The stalled stream held at most its bound, not the 25 MiB sent meanwhile.
  // (A sanitizer's shadow memory makes the process size say little.)
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rss_after, rss_before + 16 * 1024) << rss_before << " KiB before";
#else
  (void)rss_before;
  (void)rss_after;
#endif
  // A new screen is served as before.
  EXPECT_EQ(open()->status(), 200);
}

TEST_F(EventHubServer, StreamsHoldNoWorkerAndIdleOnesGetHeartbeats) {
  start({.heartbeat = 100ms}, /*workers=*/1);
  std::vector<std::unique_ptr<SseClient>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(open());
    ASSERT_EQ(streams.back()->status(), 200) << "a stream held the only worker";
  }
  for (auto& stream : streams) {
    const auto hello = stream->next(2s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->name, "hello");
    EXPECT_TRUE(hello->id.empty());
    const auto beat = stream->next(2s);
    ASSERT_TRUE(beat);
    EXPECT_TRUE(beat->comment);
    EXPECT_EQ(beat->data, " heartbeat");
  }
}

TEST_F(EventHubServer, StoppingTheServerEndsEveryStream) {
  start({});
  auto stream = open();
  ASSERT_EQ(stream->status(), 200);
  ASSERT_TRUE(wait_for_streams(1));
  server_->stop();
  EXPECT_TRUE(wait_for_streams(0));
  hub_->publish({"late", "{}"});  // no connection left to write to
}

// An output that keeps what it is given.
class KeptOutput final : public StreamOutput {
 public:
  void write(std::shared_ptr<const std::string> bytes, std::function<void(bool)> written) override {
    const std::lock_guard hold{mutex_};
    text_ += *bytes;
    written(true);
  }
  void close() override {}
  [[nodiscard]] std::string text() const {
    const std::lock_guard hold{mutex_};
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

std::string first_bytes(const Response& reply) {
  auto output = std::make_shared<KeptOutput>();
  reply.stream->start(output);
  return output->text();
}

// While a new stream's whole list is built, the hub is free: a publish from
// another thread is done before the list is, and follows it on the stream;
// the building stream holds its place against the cap. When the ring has
// moved past the list's number meanwhile, the list is built again.
TEST(EventHubOpening, AWholeListIsBuiltOutsideTheLockAndWhatCameMeanwhileFollowsIt) {
  EventHub hub{{.max_streams = 1, .ring_events = 4}};
  hub.publish({"kitchen", "0"});
  const std::string boot = hub.last_event_id().substr(0, hub.last_event_id().find('-'));
  struct Case {
    const char* name;
    int published_while_building;  // on the first build only
    int builds;
    std::string after_list;
  };
  const Case cases[] = {
      {"one publish meanwhile", 1, 1,
       "id: " + boot + "-2\nevent: kitchen\ndata: x\n\n"},
      {"more than the ring holds: built again", 6, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int builds = 0;
    std::string refused_meanwhile;
    const auto whole = [&] {
      ++builds;
      if (builds == 1) {
        auto published = std::async(std::launch::async, [&] {
          for (int i = 0; i < c.published_while_building; ++i) hub.publish({"kitchen", "x"});
          const Response second = hub.open(nullptr, [] { return EventHub::Events{}; },
                                           [] { return EventHub::Events{}; });
          refused_meanwhile = std::to_string(second.status);
        });
        EXPECT_EQ(published.wait_for(5s), std::future_status::ready) << "a publish waited for the build";
      }
      return EventHub::Events{{"orders", "list " + std::to_string(builds)}};
    };
    const std::string as_of = hub.last_event_id();
    const Response reply = hub.open(nullptr, [] { return EventHub::Events{{"connection", "c"}}; }, whole);
    ASSERT_TRUE(reply.stream);
    EXPECT_EQ(refused_meanwhile, "503");
    EXPECT_EQ(builds, c.builds);
    const std::string listed_at = c.builds == 1 ? as_of : hub.last_event_id();
    EXPECT_EQ(first_bytes(reply), "retry: 3000\n\nevent: connection\ndata: c\n\nid: " + listed_at +
                                      "\nevent: orders\ndata: list " + std::to_string(builds) +
                                      "\n\n" + c.after_list);
    reply.stream->stopped();
  }
}

TEST(EventHubFormat, EventsAreEncodedLineByLine) {
  struct Case {
    ServerEvent event;
    std::string id;
    std::string encoded;
  };
  const Case cases[] = {
      {{"orders", R"({"ok":true})"}, "b-1", "id: b-1\nevent: orders\ndata: {\"ok\":true}\n\n"},
      {{"connection", "{}"}, "", "event: connection\ndata: {}\n\n"},
      {{"note", "one\r\ntwo\nthree"}, "", "event: note\ndata: one\ndata: two\ndata: three\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_server_event(c.event, c.id), c.encoded);
}

}  // namespace
}  // namespace mirevo::test
