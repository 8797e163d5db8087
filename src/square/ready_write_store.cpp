/*
 * Keeps the fulfilment writes as rows of one table, keyed by order, fulfilment and target state.
 * Rows pass through values_of on the way in and row_of on the way out, both tied to the column
 * order in COLUMNS. Each method opens its own session and, when it changes something, ends with a
 * commit; add and expand begin a transaction explicitly because they run several statements that
 * belong together.
 */
#include "square/ready_write_store.h"

#include <charconv>

namespace mirevo {
namespace {

// This order is a contract: row_of reads by index, values_of writes by position, and update_values
// relies on the three key columns coming first. A new column has to be added in all of them, in
// the table and in both statements.
constexpr std::string_view COLUMNS =
    "order_id, fulfillment_uid, target_state, location_id, version, idempotency_key, tries, "
    "rereads, next_try_us, status, last_error, updated_at";

// BIGINT and TEXT mean the same to both engines; the key keeps one row a step.
constexpr std::string_view CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS square_fulfillment_writes (\n"
    "  order_id TEXT NOT NULL,\n"
    "  fulfillment_uid TEXT NOT NULL,\n"
    "  target_state TEXT NOT NULL,\n"
    "  location_id TEXT NOT NULL,\n"
    "  version BIGINT,\n"
    "  idempotency_key TEXT NOT NULL,\n"
    "  tries BIGINT NOT NULL,\n"
    "  rereads BIGINT NOT NULL,\n"
    "  next_try_us BIGINT NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  last_error TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL,\n"
    "  PRIMARY KEY (order_id, fulfillment_uid, target_state)\n"
    ")";

// Database values arrive as text. NULL, and text that does not start with a number, both give 0.
std::int64_t number_of(const db::Value& value) {
  std::int64_t out = 0;
  if (!value) return 0;
  (void)std::from_chars(value->data(), value->data() + value->size(), out);
  return out;
}

ReadyWriteRow row_of(const db::Row& row) {
  ReadyWriteRow out;
  out.order_id = row[0].value_or("");
  out.fulfillment_uid = row[1].value_or("");
  out.target_state = row[2].value_or("");
  out.location_id = row[3].value_or("");
  // NULL has to stay an empty version; number_of alone would turn it into 0, which looks like a
  // real version.
  if (row[4]) out.version = number_of(row[4]);
  out.idempotency_key = row[5].value_or("");
  out.tries = number_of(row[6]);
  out.rereads = number_of(row[7]);
  out.next_try_us = number_of(row[8]);
  out.status = row[9].value_or("");
  out.last_error = row[10].value_or("");
  out.updated_at = row[11].value_or("");
  return out;
}

std::vector<db::Value> values_of(const ReadyWriteRow& row) {
  return {row.order_id,
          row.fulfillment_uid,
          row.target_state,
          row.location_id,
          row.version ? db::Value{std::to_string(*row.version)} : db::Value{},
          row.idempotency_key,
          std::to_string(row.tries),
          std::to_string(row.rereads),
          std::to_string(row.next_try_us),
          row.status,
          row.last_error,
          row.updated_at};
}

std::string insert_sql() {
  return "INSERT INTO square_fulfillment_writes (" + std::string{COLUMNS} +
         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
         "ON CONFLICT (order_id, fulfillment_uid, target_state) DO NOTHING";
}

constexpr std::string_view UPDATE_SQL =
    "UPDATE square_fulfillment_writes SET location_id = ?, version = ?, idempotency_key = ?, "
    "tries = ?, rereads = ?, next_try_us = ?, status = ?, last_error = ?, updated_at = ? "
    "WHERE order_id = ? AND fulfillment_uid = ? AND target_state = ?";

// UPDATE_SQL names the key columns last, in its WHERE clause, so the first three of the twelve
// values move to the end: location_id to updated_at come first, then order_id, fulfillment_uid and
// target_state.
std::vector<db::Value> update_values(const ReadyWriteRow& row) {
  std::vector<db::Value> all = values_of(row);
  std::vector<db::Value> out(all.begin() + 3, all.end());
  out.insert(out.end(), all.begin(), all.begin() + 3);
  return out;
}

std::vector<ReadyWriteRow> rows_of(const db::Rows& rows) {
  std::vector<ReadyWriteRow> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) out.push_back(row_of(row));
  return out;
}

}  // namespace

// Can run at every start: an existing table is left as it is, which also means that a changed
// column list does not reach it.
void create_ready_writes_table(db::Database& engine) {
  db::Session session = engine.session();
  session.exec(CREATE_SQL);
  session.commit();
}

// An empty fulfillment_uid sorts before any other text, which puts a goal ahead of the steps with
// the same target.
std::vector<ReadyWriteRow> ReadyWriteStore::all() const {
  db::Session session = engine_.session();
  return rows_of(session.query("SELECT " + std::string{COLUMNS} +
                               " FROM square_fulfillment_writes "
                               "ORDER BY order_id, target_state, fulfillment_uid"));
}

std::vector<ReadyWriteRow> ReadyWriteStore::of_order(const std::string& order_id) const {
  db::Session session = engine_.session();
  return rows_of(session.query("SELECT " + std::string{COLUMNS} +
                                   " FROM square_fulfillment_writes WHERE order_id = ? "
                                   "ORDER BY target_state, fulfillment_uid",
                               {order_id}));
}

// An existing row is left untouched, whatever its status, so adding the same step again does not
// reset its tries or its key.
bool ReadyWriteStore::add(const ReadyWriteRow& row) {
  db::Session session = engine_.session();
  session.begin();
  const db::Rows there = session.query(
      "SELECT count(*) FROM square_fulfillment_writes WHERE order_id = ? AND "
      "fulfillment_uid = ? AND target_state = ?",
      {row.order_id, row.fulfillment_uid, row.target_state});
  const bool fresh = there.empty() || number_of(there[0][0]) == 0;
  if (fresh) session.exec(insert_sql(), values_of(row));
  session.commit();
  return fresh;
}

// Only updates: when no row has this key, nothing is written and no row is created. New rows come
// through add or expand.
void ReadyWriteStore::save(const ReadyWriteRow& row) {
  db::Session session = engine_.session();
  session.exec(UPDATE_SQL, update_values(row));
  session.commit();
}

void ReadyWriteStore::drop(const std::string& order_id, std::string_view status) {
  db::Session session = engine_.session();
  session.exec("DELETE FROM square_fulfillment_writes WHERE order_id = ? AND status = ?",
               {order_id, std::string{status}});
  session.commit();
}

// The times are compared as text, which matches the order in time only while `before` has the same
// ISO 8601 form as updated_at. Planned and pending rows stay however old they are.
void ReadyWriteStore::prune(const std::string& before) {
  db::Session session = engine_.session();
  session.exec(
      "DELETE FROM square_fulfillment_writes WHERE status IN ('done', 'failed', 'skipped') AND "
      "updated_at < ?",
      {before});
  session.commit();
}

// Status plays no part here, so finished rows of other targets go as well as waiting ones.
void ReadyWriteStore::drop_toward(const std::string& order_id, std::string_view kept_target) {
  db::Session session = engine_.session();
  session.exec("DELETE FROM square_fulfillment_writes WHERE order_id = ? AND target_state <> ?",
               {order_id, std::string{kept_target}});
  session.commit();
}

// The delete and the inserts share one commit, so a stop in between cannot leave the order without
// both its goal and its steps. With no steps, the goal simply goes.
void ReadyWriteStore::expand(const ReadyWriteRow& goal, const std::vector<ReadyWriteRow>& steps) {
  db::Session session = engine_.session();
  session.begin();
  session.exec(
      "DELETE FROM square_fulfillment_writes WHERE order_id = ? AND fulfillment_uid = ? AND "
      "target_state = ?",
      {goal.order_id, goal.fulfillment_uid, goal.target_state});
  // A step whose key is already in the table is skipped by the conflict clause, so its stored
  // progress is kept.
  for (const ReadyWriteRow& step : steps) session.exec(insert_sql(), values_of(step));
  session.commit();
}

}  // namespace mirevo
