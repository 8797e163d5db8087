// The kitchen's event record in the database (`kds_events`): one row per
// event, the same table and statements on SQLite and PostgreSQL. Each row is
// kept once under its key (location, order, event key), so writing the same
// event again changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "kds/kitchen_record.h"

namespace mirevo {

// Creates the table and its indexes when missing; at start, like the other tables.
void create_kitchen_events_table(db::Database& engine);

// What a report reads: the events of the orders first seen with a start
// that may fall in [from_ms, to_ms] (created at or before to_ms, and created
// or due at or after from_ms), of one location or of all (nullopt).
struct RecordQuery {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::optional<std::string> location;
  bool with_items = false;     // item marks too
  bool with_stations = false;  // station finishes too
  bool with_names = false;     // the tickets' names
};

class SqlKitchenRecord final : public KitchenRecordStore {
 public:
  explicit SqlKitchenRecord(db::Database& engine) : engine_(engine) {}

  void write(const std::vector<KitchenEvent>& events) override;
  void reconcile(const std::vector<KitchenEvent>& completions,
                 const std::vector<KitchenEvent>& recalls) override;
  void prune(std::int64_t before_ms) override;

  // Ordered by order, then time; the PC's name is not read.
  [[nodiscard]] std::vector<KitchenEvent> read(const RecordQuery& query) const;

 private:
  db::Database& engine_;
};

}  // namespace mirevo
