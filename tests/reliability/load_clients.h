// Many keep-alive clients at once, each alternating a listing poll with an
// item change on an item no other request touches, until a deadline. Every
// item change answered 200 is recorded, so the state file can be checked
// against what the service said it did.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace mirevo::test::load {

struct LoadPlan {
  std::uint16_t port = 0;
  int clients = 200;
  std::chrono::milliseconds duration{60'000};
  // No reply within this counts as a transport failure.
  std::chrono::seconds reply_limit{20};
  std::string listing_target = "/kds/orders";
  // Each run's orders are its own, so one run never overwrites another's
  // answered marks.
  std::string order_prefix = "square:load-";
};

struct AnsweredChange {
  std::string order_id;
  std::string item_id;
  std::string updated_at;
};

struct Tally {
  long listings = 0;      // answered 200 with a listing reply
  long changes = 0;       // answered 200 with an item reply
  long server_errors = 0;  // 5xx
  long wrong_replies = 0;  // any other status, or a 200 of the wrong shape
  long transport_failures = 0;  // no reply: refused, reset or over the limit
  std::vector<AnsweredChange> answered;
  std::vector<float> listing_ms;
  std::vector<float> change_ms;
  std::vector<std::string> problems;  // the first few, for the failure message

  void merge(Tally&& other);
  [[nodiscard]] long failures() const { return server_errors + wrong_replies + transport_failures; }
};

class LoadRun {
 public:
  explicit LoadRun(LoadPlan plan);  // the clients start at once
  ~LoadRun();
  LoadRun(const LoadRun&) = delete;
  LoadRun& operator=(const LoadRun&) = delete;

  // Waits for the deadline and every client's last reply.
  [[nodiscard]] Tally finish();

 private:
  LoadPlan plan_;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<Tally> tallies_;
  std::vector<std::thread> threads_;
};

// The p-th fraction (0..1) of the values, 0 when there are none.
[[nodiscard]] double percentile(std::vector<float> values, double p);

}  // namespace mirevo::test::load
