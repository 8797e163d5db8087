// The kitchen's record: a bump's p50 with the record written in the save's
// batch against one without it (1,000 entries in the state file, SQLite in
// the data folder), and the summary by hour over 90 and 400 days of 500
// tickets a day, read, timed and grouped as the route does, on SQLite and,
// when MIREVO_TEST_DATABASE_URL names a server, on PostgreSQL. Prints the
// figures and REPORT lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "db/database.h"
#include "kds/kitchen_record.h"
#include "kds/state_events.h"
#include "kds/state_store.h"
#include "record/record_store.h"
#include "record/reports.h"
#include "record/ticket_times.h"

namespace {
namespace fs = std::filesystem;
using namespace mirevo;
using Clock = std::chrono::steady_clock;

// Compares bumps with and without the kitchen record, then times summaries over seeded tickets,
// all under a temporary folder named after the process id. The bumps run twice through the same
// function, once with no listener and once with one that feeds a KitchenRecorder. For each
// database an events table is then filled, queried, emptied and filled again with more days.
// Figures are medians, and a missed target only prints MISSED: the exit code stays 0.
constexpr int ENTRIES = 1000;
constexpr int BUMPS = 400;
constexpr int TICKETS_A_DAY = 500;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
// Takes the upper of the two middle values when the count is even: index 200 of 400 bumps, index 3
// of 7 summaries. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The kitchen's part of a save: the change's events, then the batch's write.
class Recording final : public KdsStateListener {
 public:
  explicit Recording(KitchenRecorder& recorder) : recorder_(recorder) {}
  void state_saved(const KdsStateChange& change) override { recorder_.changed(change); }
  void batch_saved() override { recorder_.batch_saved(); }

 private:
  // Not owned: the recorder has to outlive this listener, so main declares the recorder first.
  KitchenRecorder& recorder_;
};

double bump_p50(const fs::path& folder, KdsStateListener* listener) {
  fs::create_directories(folder);
  KdsStateStore store(folder / "kds_square_state.json", make_change_sequence(), listener);
  // Fills the store before the clock starts. A listener, if given, is told of these changes as
  // well, so its record is not empty when the timing begins.
  for (int i = 0; i < ENTRIES; ++i) store.set_item_status("square:o" + std::to_string(i), "l1", "completed");
  std::vector<double> times;
  // With 400 bumps over 1,000 entries, each bump reaches a different order; even ones are
  // completed and odd ones set active.
  for (int i = 0; i < BUMPS; ++i) {
    const auto start = Clock::now();
    (void)store.set_order_status("square:o" + std::to_string(i % ENTRIES),
                                 i % 2 == 0 ? "completed" : "active");
    times.push_back(ms_since(start));
  }
  return median(times);
}

// `days` of tickets ending yesterday (UTC), written straight to the record.
void seed(SqlKitchenRecord& record, int days, std::int64_t now_ms) {
  // The fixed seed repeats the same sequence on each call, so both databases are given the same
  // tickets.
  std::mt19937 random{7};
  std::uniform_int_distribution<int> minute{0, 12 * 60 - 1};
  std::uniform_int_distribution<int> cook{120, 1500};
  // Integer division drops the time of day, which leaves midnight UTC.
  const std::int64_t today = now_ms / 86400000 * 86400000;
  std::vector<KitchenEvent> rows;
  for (int d = days; d >= 1; --d) {
    for (int t = 0; t < TICKETS_A_DAY; ++t) {
      // Tickets start between 10:00 and 21:59. The longest cooking time is 25 minutes and a recall
      // follows a minute later, so a ticket's events all fall on one UTC day.
      const std::int64_t created = today - d * 86400000LL + (10 * 60 + minute(random)) * 60000LL;
      const std::string id = "square:d" + std::to_string(d) + "t" + std::to_string(t);
      KitchenEvent seen{.kind = "seen", .order_id = id, .at_ms = created + 3000, .location_id = "L1"};
      seen.created_ms = created;
      seen.label = t % 3 == 0 ? std::optional<std::string>("pickup") : std::nullopt;
      seen.name = "Guest " + std::to_string(t);
      seen.lines = R"([["a","Burger"],["b","Fries"]])";
      rows.push_back(seen);
      // Cooking takes 120 to 1,500 seconds, so completion comes after the "seen" event at 3
      // seconds, and tickets land on both sides of the 600-second limit.
      KitchenEvent done{.kind = "completed", .order_id = id, .at_ms = created + cook(random) * 1000LL,
                        .location_id = "L1"};
      done.red_seconds = 600;
      rows.push_back(done);
      // Twenty recalls a day, which makes 500 * 2 + 20 = 1,020 rows a day and 91,800 for 90 days.
      if (t % 25 == 0) {
        rows.push_back({.kind = "recalled", .order_id = id, .at_ms = done.at_ms + 60000, .location_id = "L1"});
      }
      // Checked after a whole ticket, so its rows stay in one batch; a batch holds 20,000 to
      // 20,002 rows.
      if (rows.size() >= 20000) {
        record.write(rows);
        rows.clear();
      }
    }
  }
  record.write(rows);
}

double summary_p50(SqlKitchenRecord& record, int days, std::int64_t now_ms) {
  // A zero offset makes local days equal to UTC days, as the seeded tickets need.
  const UtcOffset utc = [](std::int64_t) { return 0; };
  const LocalDay today = local_day_of(now_ms, utc);
  const LocalDay from = today - days;
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    const auto start = Clock::now();
    // The range is inclusive, hence the minus one: it ends on today's last millisecond. With days
    // = 89 it spans 90 calendar days, of which today has no tickets.
    const RecordQuery ask{.from_ms = local_day_start_ms(from, utc),
                          .to_ms = local_day_start_ms(today + 1, utc) - 1,
                          .location = std::string("L1")};
    const std::vector<TicketTime> tickets = ticket_times(record.read(ask));
    const auto reply = summary_json(tickets, {.from = from, .to = today, .group = "hour"}, utc);
    // Keeps an empty or broken read from passing as a fast one, with one day's slack: for 89 days
    // the record holds 44,500 tickets and fewer than 44,000 ends the run.
    if (reply["totals"]["tickets"].get<std::int64_t>() < std::int64_t{days} * TICKETS_A_DAY - TICKETS_A_DAY) {
      std::fprintf(stderr, "the summary counted %s tickets\n", reply["totals"]["tickets"].dump().c_str());
      std::exit(1);
    }
    times.push_back(ms_since(start));
  }
  return median(times);
}

void summaries(const char* backend, const std::string& url, std::int64_t now_ms) {
  db::Database engine(url);
  create_kitchen_events_table(engine);
  SqlKitchenRecord record(engine);
  const auto seeding = Clock::now();
  seed(record, 90, now_ms);
  std::printf("%s: 90 days x %d tickets written in %.0f ms\n", backend, TICKETS_A_DAY, ms_since(seeding));
  const double ninety = summary_p50(record, 89, now_ms);
  // 310 days more: 400 in all.
  {
    db::Session session = engine.session();
    // The larger seed writes the last 90 days again under the same order ids, so the old rows must
    // go first, and be committed, or those days would be in the table twice.
    session.exec("DELETE FROM kds_events");
    session.commit();
  }
  seed(record, 400, now_ms);
  const double four_hundred = summary_p50(record, 399, now_ms);
  std::printf("%s: summary?group=hour p50 %.1f ms over 90 days, %.1f ms over 400 days\n", backend,
              ninety, four_hundred);
  // The verdict uses the unrounded median: 300.4 ms prints as 300 ms and is still MISSED.
  std::printf("REPORT|summary?group=hour p50, 90 days x 500 tickets, %s|%.0f ms|<= 300 ms|%s\n", backend,
              ninety, ninety <= 300 ? "met" : "MISSED");
  std::printf("REPORT|summary?group=hour p50, 400 days x 500 tickets, %s|%.0f ms|-|-\n", backend,
              four_hundred);
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("mirevo-record-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::int64_t now_ms = utc_ms_of(system_now());
  {
    const double without = bump_p50(root / "without", nullptr);
    db::Database engine("sqlite:///" + (root / "with" / "kds.db").generic_string());
    fs::create_directories(root / "with");
    create_kitchen_events_table(engine);
    auto record = std::make_shared<SqlKitchenRecord>(engine);
    double with = 0;
    {
      KitchenRecorder recorder(record, RecorderKitchen{.location = [] { return std::string("L1"); },
                                                       .red_seconds = [] { return std::int64_t{600}; },
                                                       .scheduled_lead_seconds = [] { return std::int64_t{900}; }});
      Recording listener(recorder);
      with = bump_p50(root / "with", &listener);
    }
    std::printf("bump p50 at %d entries: %.3f ms without the record, %.3f ms with it\n", ENTRIES,
                without, with);
    // The target is the difference, not the ratio: 0.80 ms without and 1.70 ms with the record is
    // met, although it is more than double.
    std::printf("REPORT|bump p50 with the record / without, %d entries|%.2f / %.2f ms|<= +1 ms|%s\n",
                ENTRIES, with, without, with - without <= 1.0 ? "met" : "MISSED");
  }
  summaries("SQLite", "sqlite:///" + (root / "summary.db").generic_string(), now_ms);
  // An empty variable counts as unset.
  if (const char* pg = std::getenv("MIREVO_TEST_DATABASE_URL"); pg != nullptr && *pg != '\0') {
    summaries("PostgreSQL", pg, now_ms);
  } else {
    std::printf("PostgreSQL: no MIREVO_TEST_DATABASE_URL; not measured\n");
  }
  fs::remove_all(root);
  return 0;
}
