// A Server-Sent Events client over a raw socket, for tests and benchmarks:
// it opens a stream, undoes the chunked transfer coding and gives the events
// one at a time, or, made with `read = false`, never reads at all (a screen
// that stopped taking bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace mirevo::test {

struct SseEvent {
  std::string id;
  std::string name;  // "message" when the event names none
  std::string data;
  bool comment = false;  // a line starting with ':' (the heartbeat)
};

struct SseOptions {
  std::string target = "/kds/events";
  std::vector<std::string> headers;  // "Name: value"
  int receive_buffer = 0;            // SO_RCVBUF before connecting; 0 leaves the default
  std::chrono::milliseconds head_timeout{5000};
};

class SseClient {
 public:
  SseClient(std::uint16_t port, SseOptions options = {});
  ~SseClient();
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  // The reply's status; 0 when no head came in time.
  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const std::string& head() const noexcept { return head_; }
  // The body of a reply that is not a stream (a 503).
  [[nodiscard]] const std::string& body() const noexcept { return body_; }

  // The next event or comment; nullopt after the timeout or when the stream ended.
  [[nodiscard]] std::optional<SseEvent> next(std::chrono::milliseconds timeout);
  // The next event of that name, skipping the rest.
  [[nodiscard]] std::optional<SseEvent> next_named(const std::string& name,
                                                   std::chrono::milliseconds timeout);
  // True once the server has closed the stream.
  [[nodiscard]] bool wait_closed(std::chrono::milliseconds timeout);
  [[nodiscard]] bool closed() const noexcept { return closed_; }
  void close();

 private:
  bool read_some(std::chrono::steady_clock::time_point until);
  void decode();
  void split_events();

  int fd_ = -1;
  int status_ = 0;
  bool chunked_ = false;
  bool closed_ = false;
  std::string head_;
  std::string raw_;   // bytes after the head, still chunk-coded
  std::string body_;  // decoded, not yet split into events
  std::deque<SseEvent> ready_;
};

}  // namespace mirevo::test
