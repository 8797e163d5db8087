// Telling Square that the kitchen has finished an order, so the guest's app
// or site can say it is ready: each completed ticket whose completion stands
// for the grace gets its order's PROPOSED and RESERVED fulfilments moved to
// PREPARED, one UpdateOrder step at a time (PROPOSED first to RESERVED); a
// handoff moves the PREPARED ones to COMPLETED. Only while mark_ready is on.
//
// Everything runs on the writer's own thread: the change sequence and the
// poll only queue what they saw, so a write never delays a bump, a listing
// or the poll. The goals and steps are kept in the database before each is
// sent (ready_write_store.h): a step's idempotency key is fixed before its
// first send and kept, so a step resent after a lost reply or a restart is
// applied once, and a step Square confirmed is never sent again.
//
// A step: PUT /v2/orders/{id} with the version of the poll or of the
// previous reply. VERSION_MISMATCH: the order read again, the step again with
// the fresh version (at most 3 times a step). 429, a 5xx, no reply, the
// deadline: the same request after 3 s, doubling up to 300 s with jitter, at
// most 8 tries. 401/403: no write until Square is connected again. A step is
// done only when Square's reply shows the fulfilment in the target state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/event_sink.h"
#include "kds/square_sync.h"
#include "kds/state_events.h"
#include "square/order_writes.h"
#include "square/orders.h"
#include "square/ready_write_store.h"

namespace mirevo {

class SquareClient;

// What a ticket's `square_ready` member says.
struct ReadyMark {
  std::string status{"idle"};  // off, idle, waiting, sending, sent, failed, skipped
  std::optional<std::string> reason;
  std::optional<std::string> at;  // the last change of the mark
};
[[nodiscard]] nlohmann::ordered_json ready_mark_json(const ReadyMark& mark);

// How long a second of the grace and of the retries' waits is. Only tests
// shorten it, through MIREVO_TEST_READY_SECOND_MS.
struct ReadyTiming {
  std::chrono::milliseconds second{1000};
  std::chrono::milliseconds call_limit{10000};  // the deadline of one Square call
};
[[nodiscard]] ReadyTiming ready_timing_from_environment();

// What a retry asked for could not do: the reason code, or none when a new
// try is queued.
using RetryRefusal = std::optional<std::string>;

class ReadyWriter {
 public:
  // The client, settings file and sink must outlive the writer.
  ReadyWriter(SquareClient& client, SquareSyncFile& settings, EventSink& events,
              ReadyTiming timing = ready_timing_from_environment());
  ~ReadyWriter();
  ReadyWriter(const ReadyWriter&) = delete;
  ReadyWriter& operator=(const ReadyWriter&) = delete;

  [[nodiscard]] SquareSyncSettings settings() const;
  // Saved, then in force. Throws ServiceError when it cannot be saved.
  void set_settings(const SquareSyncSettings& settings);
  // True or false once known; none while it is not (not connected, not asked yet).
  [[nodiscard]] std::optional<bool> write_permission() const;

  // A change the store saved (on the change sequence: only queued).
  void state_saved(const KdsStateChange& change);
  // The orders of a poll or listing: their versions and fulfilments.
  void seen(const SquareOrders& orders);

  // The ticket's member; none while mark_ready is off.
  [[nodiscard]] std::optional<ReadyMark> mark_of(const std::string& kds_order_id) const;
  // A new try of a failed or skipped order; the reason when it cannot be
  // written (as a ticket says it), "off" while mark_ready is off, "idle"
  // when the ticket is not completed.
  RetryRefusal retry(const std::string& kds_order_id, bool completed);

 private:
  enum class Happened { completed, reopened, recalled, handed_off, retry };
  struct Inbox {
    Happened what;
    std::string order_id;  // Square's id
  };

  void run();
  void take(const Inbox& item);
  void load();
  // One due row of one order, if any; the wait until the next otherwise.
  std::optional<std::chrono::microseconds> work_once();
  [[nodiscard]] std::optional<OrderWriteFacts> known_or_read(ReadyWriteRow& row);
  void plan(ReadyWriteRow goal);
  // The goal's steps from what is known of the order (kept for the grace,
  // or due now), or the goal skipped with the reason the order cannot take it.
  void plan_from(ReadyWriteRow goal, const OrderWriteFacts& facts, bool in_grace);
  void send_step(ReadyWriteRow step);
  void fail_rest(const std::string& order_id, const std::string& error);
  void retry_later(ReadyWriteRow row, const std::string& error);
  void check_permission();
  [[nodiscard]] bool permission_blocked();

  void store(const ReadyWriteRow& row);
  void remark(const std::string& order_id, std::optional<ReadyMark> override_mark = std::nullopt);
  [[nodiscard]] std::int64_t now_us() const;
  [[nodiscard]] std::int64_t after_seconds(double seconds) const;
  [[nodiscard]] std::optional<OrderWriteFacts> facts_of(const std::string& order_id);

  SquareClient& client_;
  SquareSyncFile& file_;
  EventSink& events_;
  ReadyTiming timing_;
  ReadyWriteStore db_;

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  SquareSyncSettings settings_;
  std::deque<Inbox> inbox_;
  std::unordered_map<std::string, OrderWriteFacts> facts_;  // by Square id, from polls and replies
  std::unordered_map<std::string, ReadyMark> marks_;        // by Square id
  std::optional<bool> permission_;
  bool stopping_ = false;

  // The writer thread's own.
  bool loaded_ = false;
  std::map<std::string, std::vector<ReadyWriteRow>> rows_;  // by Square id: the table's mirror
  std::string token_seen_;  // which connection the permission was learnt for
  std::int64_t next_permission_check_us_ = 0;

  std::thread thread_;  // last
};

}  // namespace mirevo
