// The kitchen's reports over its event record: GET /kds/reports/summary (a
// range of local days by a grouping), /kds/reports/tickets.csv (one row per
// ticket) and /kds/reports/live (the last hour, for the board).
#pragma once

#include <memory>

#include "http/types.h"
#include "record/ticket_times.h"
#include "text/utc_time.h"

namespace mirevo {

class Kitchen;
class SqlKitchenRecord;

struct ReportDeps {
  std::shared_ptr<Kitchen> kitchen;  // its location, its red threshold
  std::shared_ptr<SqlKitchenRecord> record;
  UtcOffset offset;  // the PC's local time
  Clock clock = system_now;
};

void register_kds_report_routes(http::RouteTable& table, const ReportDeps& deps);

// The PC's own time zone, from the platform.
[[nodiscard]] UtcOffset machine_utc_offset();

}  // namespace mirevo
