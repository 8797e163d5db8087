// The event hub behind a real server: a screen that stops reading is dropped
// and its connection closed while the others keep receiving and memory
// stays bounded; an idle stream gets its heartbeat; a stream's writes never
// hold a worker; a whole list built outside the hub's lock, with what was
// published meanwhile after it. And the hub's queues on an output the test
// controls: what waits is merged, a stream behind gets a whole list, streams
// per device.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // Its connection is shut down, not left holding what it never read.
  EXPECT_TRUE(stalled->wait_closed(5s));
  // A new screen is served as before.
  EXPECT_EQ(open()->status(), 200);
}

TEST_F(EventHubServer, AStreamWithNothingWrittenWhileDataWaitsIsClosed) {
  start({.queue_bytes = 64 * 1024 * 1024, .stalled = 300ms, .check_every = 50ms});
  auto stalled = open(4096);
  auto reader = open();
  ASSERT_EQ(stalled->status(), 200);
  ASSERT_EQ(reader->status(), 200);
  ASSERT_TRUE(wait_for_streams(2));
  // Far below the queue's bound, far above what the stalled socket takes.
  const std::string payload(256 * 1024, 'x');
  std::atomic<bool> done{false};
  std::thread reading([&] {
    while (!done) (void)reader->next(50ms);
  });
  for (int i = 0; i < 32; ++i) hub_->publish({"big", payload});
  EXPECT_TRUE(wait_for_streams(1)) << "the stalled stream was not dropped";
  done = true;
  reading.join();
  EXPECT_EQ(hub_->stats().dropped, 1U);
  EXPECT_TRUE(stalled->wait_closed(5s));
  EXPECT_FALSE(reader->closed());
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
  void write(std::shared_ptr<const std::string> bytes, std::size_t offset, std::size_t size,
             std::function<void(bool)> written) override {
    const std::lock_guard hold{mutex_};
    text_ += bytes->substr(offset, size);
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

// An output that keeps what it is given until the test lets it go.
class HeldOutput final : public StreamOutput {
 public:
  void write(std::shared_ptr<const std::string> bytes, std::size_t offset, std::size_t size,
             std::function<void(bool)> written) override {
    const std::lock_guard hold{mutex_};
    if (closed_) {
      written(false);
      return;
    }
    sent_.push_back(bytes->substr(offset, size));
    callbacks_.push_back(std::move(written));
  }
  void close() override {
    const std::lock_guard hold{mutex_};
    closed_ = true;
  }
  // Tells every write so far that it left; the stream may then hand more.
  void release() {
    std::vector<std::function<void(bool)>> told;
    {
      const std::lock_guard hold{mutex_};
      told.swap(callbacks_);
    }
    for (auto& callback : told) callback(true);
  }
  // The names of the events written, in order.
  [[nodiscard]] std::vector<std::string> names() const {
    const std::lock_guard hold{mutex_};
    std::vector<std::string> out;
    for (const std::string& bytes : sent_) {
      const auto at = bytes.find("event: ");
      if (at != std::string::npos) out.push_back(bytes.substr(at + 7, bytes.find('\n', at) - at - 7));
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> writes() const {
    const std::lock_guard hold{mutex_};
    return sent_;
  }
  [[nodiscard]] bool closed() const {
    const std::lock_guard hold{mutex_};
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::function<void(bool)>> callbacks_;
  bool closed_ = false;
};

struct HeldStream {
  Response reply;
  std::shared_ptr<HeldOutput> output = std::make_shared<HeldOutput>();
};

// A stream of `hub` on a held output; one message is in flight at a time,
// so what comes meanwhile waits in the stream's queue.
HeldStream held_stream(EventHub& hub, const std::string& device = {},
                       const std::function<EventHub::Events()>& whole = [] { return EventHub::Events{}; }) {
  HeldStream stream;
  stream.reply = hub.open(nullptr, [] { return EventHub::Events{}; }, whole, device);
  if (stream.reply.stream) stream.reply.stream->start(stream.output);
  return stream;
}

std::vector<std::string> drain(HeldOutput& output) {
  for (int i = 0; i < 1000; ++i) output.release();
  return output.names();
}

TEST(EventHubQueue, WhatWaitsIsMergedBeforeItIsWritten) {
  struct Case {
    const char* name;
    std::vector<ServerEvent> published;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"the newest of one key wins, in its own place",
       {{"a1", "{}", "order a"}, {"b", "{}", "order b"}, {"a2", "{}", "order a"}},
       {"b", "a2"}},
      {"events without a key are all sent", {{"x1", "{}"}, {"x2", "{}"}}, {"x1", "x2"}},
      {"a whole list replaces the keyed events before it, not the others",
       {{"a1", "{}", "order a"}, {"kitchen", "{}"}, {"orders", "{}", "", true}, {"a2", "{}", "order a"}},
       {"kitchen", "orders", "a2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventHub hub{{.in_flight_bytes = 1}};
    HeldStream stream = held_stream(hub);
    ASSERT_TRUE(stream.reply.stream);
    for (const ServerEvent& event : c.published) hub.publish(event);
    EXPECT_EQ(drain(*stream.output), c.written);
  }
}

TEST(EventHubQueue, AStreamPastHalfItsBoundGetsOneWholeList) {
  EventHub hub{{.queue_messages = 16, .in_flight_bytes = 1}};
  std::atomic<int> wholes{0};
  const auto whole = [&wholes] {
    ++wholes;
    return EventHub::Events{{"orders", "{}", "", true}};
  };
  HeldStream behind = held_stream(hub, {}, whole);
  HeldStream reading = held_stream(hub, {}, whole);
  ASSERT_EQ(wholes, 2);  // each stream's first list
  for (int i = 0; i < 12; ++i) {
    hub.publish({"order", "{}", "order " + std::to_string(i)});
    reading.output->release();
  }
  // One list for the stream that fell behind (past 8 waiting), in place of
  // the events before it; the reading stream got every event.
  EXPECT_EQ(wholes, 3);
  EXPECT_EQ(hub.stats().whole_lists, 1U);
  EXPECT_EQ(hub.stats().dropped, 0U);
  EXPECT_EQ(drain(*behind.output), (std::vector<std::string>{"orders", "order", "order", "order", "order", "order"}));
  EXPECT_EQ(drain(*reading.output).size(), 13U);
}

TEST(EventHubQueue, ALargeEventGoesOutInPiecesAndIsFinishedBeforeItGivesWay) {
  EventHub hub{{.in_flight_bytes = 1}};
  HeldStream stream = held_stream(hub);
  stream.output->release();  // the retry line
  const std::string large(200 * 1024, 'x');
  hub.publish({"first", large, "order a"});
  const std::string first_id = hub.last_event_id();
  // Its first piece is out; the rest of it still goes before the newer one.
  hub.publish({"second", "{}", "order a"});
  drain(*stream.output);
  const std::vector<std::string> writes = stream.output->writes();
  ASSERT_EQ(writes.size(), 6U);  // the retry line, four pieces, the newer event
  std::string first;
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_LE(writes[i].size(), 64U * 1024);
    first += writes[i];
  }
  EXPECT_EQ(first, encode_server_event({"first", large}, first_id));
  EXPECT_NE(writes[5].find("event: second"), std::string::npos);
}

TEST(EventHubQueue, AStreamOverItsBoundAfterMergingIsDroppedAndClosed) {
  EventHub hub{{.queue_messages = 8, .in_flight_bytes = 1}};
  HeldStream stream = held_stream(hub);
  for (int i = 0; i < 8; ++i) hub.publish({"same", "{}", "one key"});
  EXPECT_EQ(hub.stream_count(), 1U) << "merged events stay within the bound";
  for (int i = 0; i < 8; ++i) hub.publish({"kitchen", "{}"});
  EXPECT_EQ(hub.stream_count(), 0U);
  EXPECT_EQ(hub.stats().dropped, 1U);
  EXPECT_TRUE(stream.output->closed());
}

TEST(EventHubQueue, OneDeviceHoldsAtMostItsShareAndUnpairingEndsIt) {
  EventHub hub{{.max_streams = 20, .max_streams_per_device = 3}};
  std::vector<HeldStream> tablet;
  for (int i = 0; i < 3; ++i) tablet.push_back(held_stream(hub, "device t"));
  for (const HeldStream& s : tablet) ASSERT_EQ(s.reply.status, 200);
  const HeldStream refused = held_stream(hub, "device t");
  EXPECT_EQ(refused.reply.status, 503);
  EXPECT_NE(refused.reply.body.find("on this screen (3)"), std::string::npos) << refused.reply.body;
  EXPECT_NE(refused.reply.header("Retry-After"), nullptr);
  // Another device, and this machine beyond the share.
  const HeldStream other = held_stream(hub, "device other");
  EXPECT_EQ(other.reply.status, 200);
  std::vector<HeldStream> here;
  for (int i = 0; i < 5; ++i) {
    here.push_back(held_stream(hub));
    EXPECT_EQ(here.back().reply.status, 200);
  }

  EXPECT_EQ(hub.close_device("device t"), 3U);
  for (const HeldStream& s : tablet) EXPECT_TRUE(s.output->closed());
  EXPECT_EQ(hub.stream_count(), 6U);
  EXPECT_EQ(hub.close_device(""), 0U) << "this machine is no device";
  EXPECT_EQ(held_stream(hub, "device t").reply.status, 200);
}

// A stream whose whole list is being built holds its place in its device's
// share, and ends with the device's others when it is unpaired meanwhile.
TEST(EventHubQueue, AStreamBeingOpenedCountsForItsDeviceAndEndsWithIt) {
  EventHub hub{{.max_streams_per_device = 1}};
  int meanwhile = 0;
  const auto whole = [&] {
    auto other = std::async(std::launch::async, [&] {
      meanwhile = held_stream(hub, "device t").reply.status;
      EXPECT_EQ(hub.close_device("device t"), 0U) << "none of its streams is open yet";
    });
    EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
    return EventHub::Events{{"orders", "{}", "", true}};
  };
  const HeldStream opened = held_stream(hub, "device t", whole);
  EXPECT_EQ(meanwhile, 503) << "the stream being opened holds the device's one place";
  EXPECT_EQ(opened.reply.status, 503);
  EXPECT_FALSE(opened.reply.stream);
  EXPECT_NE(opened.reply.body.find("unpaired"), std::string::npos) << opened.reply.body;
  EXPECT_EQ(hub.stream_count(), 0U);
  EXPECT_EQ(held_stream(hub, "device t").reply.status, 200) << "its place is free again";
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
