/*
 * Stores kitchen events as rows of kds_events and reads them back for reports. Values are bound as
 * text or null, and the column list, the inserts, params_of and the row indexes in read share one
 * column order, so a change to one needs the others. Both inserts skip a row whose key is already
 * there, which lets callers send the same events again. Reading finds an order by its 'seen' row
 * and gathers the order's other events through it.
 */
#include "record/record_store.h"

#include <array>
#include <charconv>
#include <string_view>

namespace mirevo {
namespace {

// The later columns may be null because a recall insert fills only the first eight. The primary
// key is the conflict target that both inserts name. The index on at_ms fits the delete in prune,
// the one on (kind, created_ms) the search for 'seen' rows in read. An existing table is left as
// it is, so a column added here does not reach it.
constexpr std::array<std::string_view, 3> CREATE_TABLE{{
    "CREATE TABLE IF NOT EXISTS kds_events (\n"
    "  location_id TEXT NOT NULL,\n"
    "  order_id TEXT NOT NULL,\n"
    "  event_key TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  subject TEXT NOT NULL,\n"
    "  at_ms BIGINT NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  pc_name TEXT NOT NULL,\n"
    "  created_ms BIGINT,\n"
    "  due_ms BIGINT,\n"
    "  label TEXT,\n"
    "  name TEXT,\n"
    "  lead_seconds BIGINT,\n"
    "  lines TEXT,\n"
    "  red_seconds BIGINT,\n"
    "  PRIMARY KEY (location_id, order_id, event_key)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS kds_events_at ON kds_events (at_ms)",
    "CREATE INDEX IF NOT EXISTS kds_events_seen ON kds_events (kind, created_ms)",
}};

// Exactly one space must stand before each name but the first, as read puts its table prefix after
// every space.
constexpr std::string_view COLUMNS =
    "location_id, order_id, event_key, kind, subject, at_ms, status, pc_name, created_ms, due_ms, "
    "label, name, lead_seconds, lines, red_seconds";

constexpr std::string_view INSERT_EVENT =
    "INSERT INTO kds_events (location_id, order_id, event_key, kind, subject, at_ms, status, "
    "pc_name, created_ms, due_ms, label, name, lead_seconds, lines, red_seconds) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (location_id, order_id, event_key) DO NOTHING";

// A recall the state file shows, kept only when the record's last word on
// the order before it is a completion (none recalled or undone since) and
// nothing of the order is recorded from its time on.
constexpr std::string_view INSERT_RECALL =
    "INSERT INTO kds_events (location_id, order_id, event_key, kind, subject, at_ms, status, "
    "pc_name) SELECT ?, ?, ?, ?, ?, CAST(? AS BIGINT), ?, ? "
    "WHERE EXISTS (SELECT 1 FROM kds_events WHERE location_id = ? AND order_id = ? "
    "AND kind = 'completed' AND at_ms < ?) "
    "AND NOT EXISTS (SELECT 1 FROM kds_events r WHERE r.location_id = ? AND r.order_id = ? "
    "AND r.kind IN ('recalled', 'undo') AND r.at_ms > (SELECT MAX(c.at_ms) FROM kds_events c "
    "WHERE c.location_id = ? AND c.order_id = ? AND c.kind = 'completed' AND c.at_ms < ?)) "
    "AND NOT EXISTS (SELECT 1 FROM kds_events WHERE location_id = ? AND order_id = ? "
    "AND kind <> 'seen' AND at_ms >= ?) "
    "ON CONFLICT (location_id, order_id, event_key) DO NOTHING";

db::Value number(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

// Null stays nullopt. Other text must be a number to its last character and fit 64 bits: 12a, an
// empty text and an overflow all throw.
std::optional<std::int64_t> number_of(const db::Value& value) {
  if (!value) return std::nullopt;
  std::int64_t out = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), out);
  if (error != std::errc{} || end != value->data() + value->size()) {
    throw db::DbError("kds_events holds a number that is no whole number");
  }
  return out;
}

std::vector<db::Value> params_of(const KitchenEvent& e) {
  return {e.location_id, e.order_id, event_key(e), e.kind, e.subject, std::to_string(e.at_ms),
          e.status, e.pc_name, number(e.created_ms), number(e.due_ms), e.label, e.name,
          number(e.lead_seconds), e.lines, number(e.red_seconds)};
}

}  // namespace

void create_kitchen_events_table(db::Database& engine) {
  db::Session session = engine.session();
  for (const std::string_view sql : CREATE_TABLE) session.exec(sql);
  session.commit();
}

void SqlKitchenRecord::write(const std::vector<KitchenEvent>& events) {
  if (events.empty()) return;
  db::Session session = engine_.session();
  session.begin();
  for (const KitchenEvent& e : events) session.exec(INSERT_EVENT, params_of(e));
  session.commit();
}

void SqlKitchenRecord::reconcile(const std::vector<KitchenEvent>& completions,
                                 const std::vector<KitchenEvent>& recalls) {
  if (completions.empty() && recalls.empty()) return;
  db::Session session = engine_.session();
  session.begin();
  // Completions go in first, so that a recall from the same call finds the completion it depends
  // on. With a completion at 1000, a recall at 2000 is kept if the order has no recall or undo
  // after 1000 and nothing but 'seen' from 2000 on.
  for (const KitchenEvent& e : completions) session.exec(INSERT_EVENT, params_of(e));
  for (const KitchenEvent& e : recalls) {
    const std::string at = std::to_string(e.at_ms);
    // Nineteen values in placeholder order: eight for the row, then three for the completion
    // check, five for the recall and undo check, and three for the check on later events.
    session.exec(INSERT_RECALL, {e.location_id, e.order_id, event_key(e), e.kind, e.subject, at,
                                 e.status, e.pc_name, e.location_id, e.order_id, at,
                                 e.location_id, e.order_id, e.location_id, e.order_id, at,
                                 e.location_id, e.order_id, at});
  }
  session.commit();
}

// Cuts by each event's own time, and a row exactly at before_ms stays. An order whose 'seen' row
// is deleted no longer comes out of read, even if later events of it remain.
void SqlKitchenRecord::prune(std::int64_t before_ms) {
  db::Session session = engine_.session();
  session.exec("DELETE FROM kds_events WHERE at_ms < ?", {std::to_string(before_ms)});
  session.commit();
}

std::vector<KitchenEvent> SqlKitchenRecord::read(const RecordQuery& query) const {
  std::string sql = "SELECT e.";
  for (const char c : COLUMNS) {
    sql += c;
    if (c == ' ') sql += "e.";
  }
  // What only some reports show is read only for them: the lines for a
  // report by item, the names for the CSV; the PC's name for none.
  if (!query.with_items) sql.replace(sql.find("e.lines"), 7, "NULL");
  if (!query.with_names) sql.replace(sql.find("e.name"), 6, "NULL");
  sql.replace(sql.find("e.pc_name"), 9, "NULL");
  sql +=
      " FROM kds_events s JOIN kds_events e ON e.location_id = s.location_id AND "
      "e.order_id = s.order_id WHERE s.kind = 'seen' AND s.created_ms >= ? AND s.created_ms <= ? "
      "AND (s.created_ms >= ? OR s.due_ms >= ?) AND e.kind IN ('seen', 'completed', 'recalled', "
      "'undo', 'handoff'";
  if (query.with_items) sql += ", 'item'";
  if (query.with_stations) sql += ", 'station'";
  sql += ")";
  // A scheduled order is placed at most this long before its start.
  constexpr std::int64_t SCHEDULED_AHEAD_MS = 31LL * 24 * 3600 * 1000;
  // In placeholder order. The first bound limits how far back created_ms is searched, while the
  // last two let an order in by its creation or its due time. A null due_ms matches nothing, so
  // creation alone decides then.
  std::vector<db::Value> params{std::to_string(query.from_ms - SCHEDULED_AHEAD_MS),
                                std::to_string(query.to_ms), std::to_string(query.from_ms),
                                std::to_string(query.from_ms)};
  if (query.location) {
    sql += " AND s.location_id = ?";
    params.emplace_back(*query.location);
  }
  sql += " ORDER BY e.location_id, e.order_id, e.at_ms";
  db::Session session = engine_.session();
  const db::Rows rows = session.query(sql, params);
  std::vector<KitchenEvent> events;
  events.reserve(rows.size());
  for (const db::Row& row : rows) {
    KitchenEvent e;
    // Indexes follow COLUMNS; row[2], the event key, is not carried into the event.
    e.location_id = row[0].value_or("");
    e.order_id = row[1].value_or("");
    e.kind = row[3].value_or("");
    e.subject = row[4].value_or("");
    e.at_ms = number_of(row[5]).value_or(0);
    e.status = row[6].value_or("");
    e.pc_name = row[7].value_or("");
    e.created_ms = number_of(row[8]);
    e.due_ms = number_of(row[9]);
    e.label = row[10];
    e.name = row[11];
    e.lead_seconds = number_of(row[12]);
    e.lines = row[13];
    e.red_seconds = number_of(row[14]);
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace mirevo
