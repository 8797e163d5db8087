// The fulfilment writes that tell Square an order is ready or handed over,
// kept in the database (table square_fulfillment_writes) so that a restart
// or a power cut continues where it was and never sends a finished write
// again. The same SQL on SQLite and PostgreSQL; each call is one session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace mirevo {

inline constexpr std::string_view READY_WRITES_TABLE = "square_fulfillment_writes";

// The row statuses.
namespace write_status {
// An order's goal not yet turned into steps: its grace runs until next_try.
inline constexpr std::string_view PLANNED = "planned";
inline constexpr std::string_view PENDING = "pending";  // a step to send at next_try
inline constexpr std::string_view DONE = "done";        // Square's reply showed the target state
inline constexpr std::string_view FAILED = "failed";    // given up or refused; last_error says why
inline constexpr std::string_view SKIPPED = "skipped";  // a goal the order cannot take; last_error the reason
}  // namespace write_status

// One row: a step (one fulfilment to one state) or, with an empty
// fulfillment_uid, an order's goal (PREPARED on completion, COMPLETED on
// handoff) before its steps are known.
struct ReadyWriteRow {
  std::string order_id;  // Square's id
  std::string fulfillment_uid;
  std::string target_state;
  std::string location_id;
  std::optional<std::int64_t> version;  // the version the key was made for
  std::string idempotency_key;          // "" until the step is first sent
  std::int64_t tries = 0;               // sends that met no answer or a busy Square
  std::int64_t rereads = 0;             // version mismatches met
  std::int64_t next_try_us = 0;         // microseconds since the epoch (UTC)
  std::string status{write_status::PENDING};
  std::string last_error;
  std::string updated_at;  // ISO 8601, UTC
};

// Creates the table when it is missing (at start, like the connections').
void create_ready_writes_table(db::Database& engine);

class ReadyWriteStore {
 public:
  explicit ReadyWriteStore(db::Database& engine) : engine_(engine) {}

  // Every row, ordered by order, then target, goals before steps.
  [[nodiscard]] std::vector<ReadyWriteRow> all() const;
  [[nodiscard]] std::vector<ReadyWriteRow> of_order(const std::string& order_id) const;
  // Inserts the row unless one of its order, fulfilment and target is there.
  // True when it was inserted.
  bool add(const ReadyWriteRow& row);
  // Replaces the row of its order, fulfilment and target.
  void save(const ReadyWriteRow& row);
  // Drops the order's rows of one status.
  void drop(const std::string& order_id, std::string_view status);
  // Drops the finished rows (done, failed, skipped) last changed before
  // `before` (ISO 8601 text as the rows keep it).
  void prune(const std::string& before);
  // Drops the order's rows of every target but `kept_target`.
  void drop_toward(const std::string& order_id, std::string_view kept_target);
  // The goal row goes and its steps come, in one transaction.
  void expand(const ReadyWriteRow& goal, const std::vector<ReadyWriteRow>& steps);

 private:
  db::Database& engine_;
};

}  // namespace mirevo
