/*
 * Tells Square which orders are ready, and optionally handed off, by moving their fulfillments
 * forward from one thread. Callers only put happenings into inbox_ and wake run, which lets take
 * turn them into a goal row per order. plan_from replaces a goal by steps, and send_step sends one
 * step per pass. Rows live in the database and in rows_, which only the thread touches; settings_,
 * inbox_, facts_, marks_ and permission_ are shared and need mutex_. remark condenses an order's
 * rows into the mark tickets show, and takes mutex_ itself, so it must be called without it.
 */
#include "kds/ready_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

#include "base/failure.h"
#include "kds/tickets.h"
#include "log/log.h"
#include "platform/platform.h"
#include "square/client.h"
#include "text/utc_time.h"

namespace mirevo {
namespace {

using namespace std::chrono;
namespace ws = write_status;

constexpr std::string_view PREPARED = "PREPARED";
constexpr std::string_view RESERVED = "RESERVED";
constexpr std::string_view COMPLETED = "COMPLETED";
constexpr std::int64_t MAX_TRIES = 8;
constexpr std::int64_t MAX_REREADS = 3;
// These three waits count in timing_.second units, so a shorter test second shortens them all
// alike.
constexpr double FIRST_WAIT_SECONDS = 3;
constexpr double LONGEST_WAIT_SECONDS = 300;
constexpr double PERMISSION_RECHECK_SECONDS = 30;
constexpr std::string_view NO_PERMISSION = "no_permission";
constexpr hours KEPT_FINISHED{48};

std::string square_id_of(const std::string& kds_order_id) {
  return kds_order_id.starts_with(KDS_ORDER_PREFIX) ? kds_order_id.substr(KDS_ORDER_PREFIX.size())
                                                    : kds_order_id;
}

bool final_status(std::string_view status) {
  return status == ws::DONE || status == ws::FAILED || status == ws::SKIPPED;
}

// The order a row's work comes in: by target, an order's goal before its steps.
std::pair<int, int> place_of(const ReadyWriteRow& row) {
  // Pairs compare by rank first, so an order's RESERVED step goes before its PREPARED one, and the
  // 0 puts a goal, which has no fulfillment uid, before steps with the same target.
  return {fulfillment_rank(row.target_state), row.fulfillment_uid.empty() ? 0 : 1};
}

const FulfillmentFacts* fulfillment_in(const OrderWriteFacts& facts, const std::string& uid) {
  for (const FulfillmentFacts& f : facts.fulfillments) {
    if (f.uid == uid) return &f;
  }
  return nullptr;
}

// Why an order cannot take the goal; none when it can.
std::optional<std::string> goal_refusal(const OrderWriteFacts& facts, std::string_view target,
                                        std::vector<FulfillmentFacts>& movable) {
  if (!facts.version) return "no_version";
  if (facts.state != "OPEN") return "not_open";
  const int goal = fulfillment_rank(target);
  // False from the start for an order without fulfillments, which then gets no_fulfillment. With
  // target PREPARED and the fulfillments PREPARED and COMPLETED it stays true, and the answer is
  // already_ready.
  bool all_there = !facts.fulfillments.empty();
  for (const FulfillmentFacts& f : facts.fulfillments) {
    const int rank = fulfillment_rank(f.state);
    if (rank < goal) all_there = false;
    // PREPARED is reached from PROPOSED and RESERVED, COMPLETED only from PREPARED.
    const bool from = target == COMPLETED ? rank == fulfillment_rank(PREPARED) : rank >= 0 && rank < goal;
    // A fulfillment without a uid cannot be named in a step, and an empty uid marks a goal row.
    // One movable fulfillment is enough to accept the goal, whatever the others hold.
    if (!f.uid.empty() && from) movable.push_back(f);
  }
  if (!movable.empty()) return std::nullopt;
  return all_there && target == PREPARED ? "already_ready" : "no_fulfillment";
}

}  // namespace

nlohmann::ordered_json ready_mark_json(const ReadyMark& mark) {
  nlohmann::ordered_json out;
  out["status"] = mark.status;
  out["reason"] = mark.reason ? nlohmann::ordered_json(*mark.reason) : nlohmann::ordered_json(nullptr);
  out["at"] = mark.at ? nlohmann::ordered_json(*mark.at) : nlohmann::ordered_json(nullptr);
  return out;
}

ReadyTiming ready_timing_from_environment() {
  ReadyTiming timing;
  if (const auto text = platform::get_env("MIREVO_TEST_READY_SECOND_MS")) {
    std::int64_t ms = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), ms);
    // The whole text must be a number from 1 to 1000, else the default timing stays. 20 gives a
    // call limit of 2000 ms, 500 one of 5000 ms.
    if (error == std::errc{} && end == text->data() + text->size() && ms >= 1 && ms <= 1000) {
      timing.second = milliseconds{ms};
      timing.call_limit = std::max(milliseconds{2000}, timing.second * 10);
    }
  }
  return timing;
}

ReadyWriter::ReadyWriter(SquareClient& client, SquareSyncFile& settings, EventSink& events,
                         ReadyTiming timing)
    : client_(client),
      file_(settings),
      events_(events),
      timing_(timing),
      db_(client.engine()),
      settings_(settings.load()),
      thread_([this] { run(); }) {}

ReadyWriter::~ReadyWriter() {
  {
    const std::lock_guard hold{mutex_};
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for the pass under way, with any call to Square in it; rows not yet sent stay in the
  // database for the next start.
  thread_.join();
}

SquareSyncSettings ReadyWriter::settings() const {
  const std::lock_guard hold{mutex_};
  return settings_;
}

void ReadyWriter::set_settings(const SquareSyncSettings& settings) {
  // Saved first: when this throws, the running settings stay as they were.
  file_.save(settings);
  {
    const std::lock_guard hold{mutex_};
    settings_ = settings;
  }
  wake_.notify_all();
}

std::optional<bool> ReadyWriter::write_permission() const {
  const std::lock_guard hold{mutex_};
  return permission_;
}

void ReadyWriter::state_saved(const KdsStateChange& change) {
  std::vector<Happened> happened;
  const bool completed = change.record.status == STATUS_COMPLETED;
  switch (change.kind) {
    case KdsStateChange::Kind::order_status:
      happened.push_back(completed ? Happened::completed : Happened::reopened);
      break;
    case KdsStateChange::Kind::recall:
      happened.push_back(Happened::recalled);
      break;
    case KdsStateChange::Kind::station:
      // A station's change can finish the order or leave it open. A reopened that finds no waiting
      // row does nothing in take, so a bump on an order still active costs only a queue entry.
      if (change.completed) happened.push_back(Happened::completed);
      if (!completed) happened.push_back(Happened::reopened);
      break;
    case KdsStateChange::Kind::item_status:
    case KdsStateChange::Kind::void_ack:
      break;
  }
  // Comes after completed in the list, so take has already made the rows whose grace the handoff
  // then ends.
  if (change.record.handed_off_at) happened.push_back(Happened::handed_off);
  if (happened.empty()) return;
  {
    const std::lock_guard hold{mutex_};
    // Dropped, not stored up: switching the setting on later sends nothing for changes made while
    // it was off.
    if (!settings_.mark_ready) return;
    for (const Happened what : happened) inbox_.push_back({what, square_id_of(change.order_id)});
  }
  wake_.notify_all();
}

void ReadyWriter::seen(const SquareOrders& orders) {
  std::vector<OrderWriteFacts> read;
  read.reserve(orders.size());
  for (const SquareOrder& order : orders) {
    if (auto facts = order_write_facts(order.json)) read.push_back(std::move(*facts));
  }
  const std::lock_guard hold{mutex_};
  if (!settings_.mark_ready) return;
  for (OrderWriteFacts& facts : read) {
    // A reply of ours may be newer than the poll that read the order.
    auto& kept = facts_[facts.order_id];
    // With version 7 kept from a reply and 6 in the poll, the 7 stays; equal versions, or one
    // unknown, let the poll win.
    if (kept.version && facts.version && *kept.version > *facts.version) continue;
    kept = std::move(facts);
  }
}

std::optional<ReadyMark> ReadyWriter::mark_of(const std::string& kds_order_id) const {
  const std::lock_guard hold{mutex_};
  if (!settings_.mark_ready) return std::nullopt;
  const auto it = marks_.find(square_id_of(kds_order_id));
  return it == marks_.end() ? ReadyMark{} : it->second;
}

RetryRefusal ReadyWriter::retry(const std::string& kds_order_id, bool completed) {
  const std::string id = square_id_of(kds_order_id);
  {
    const std::lock_guard hold{mutex_};
    if (!settings_.mark_ready) return std::string{"off"};
    if (!completed) return std::string{"idle"};
    // Checked here so the caller hears a refusal at once; without known facts the retry is queued
    // and the thread reads the order. None returned means queued, not that Square took it.
    if (const auto it = facts_.find(id); it != facts_.end()) {
      std::vector<FulfillmentFacts> movable;
      if (auto refusal = goal_refusal(it->second, PREPARED, movable)) return refusal;
    }
    inbox_.push_back({Happened::retry, id});
  }
  wake_.notify_all();
  return std::nullopt;
}

std::int64_t ReadyWriter::now_us() const {
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t ReadyWriter::after_seconds(double seconds) const {
  // count() is in milliseconds, hence the 1000: 3 seconds at 1000 ms come to 3,000,000 us, at 20
  // ms to 60,000 us.
  return now_us() + static_cast<std::int64_t>(seconds * static_cast<double>(timing_.second.count()) * 1000.0);
}

void ReadyWriter::run() {
  std::unique_lock hold{mutex_};
  while (!stopping_) {
    if (!settings_.mark_ready) {
      wake_.wait(hold, [this] { return stopping_ || settings_.mark_ready; });
      continue;
    }
    std::deque<Inbox> taken;
    // Taken out whole so the pass below, with its calls to Square, runs without the lock and
    // state_saved does not wait for it.
    taken.swap(inbox_);
    hold.unlock();
    std::optional<microseconds> wait;
    try {
      // Before take: load clears rows_, and take decides from the rows already kept.
      if (!loaded_) load();
      for (const Inbox& item : taken) take(item);
      check_permission();
      wait = work_once();
    } catch (const SquareError&) {
      // Not connected, or the token cannot be had: the rows wait as they are.
      wait = duration_cast<microseconds>(timing_.second * 3);
    } catch (const std::exception& e) {
      // The database or Square's client failed where no reply tells it: the
      // rows stay as they are and the next pass tries again.
      log::warning(std::string{"Telling Square an order is ready failed: "} + e.what());
      wait = duration_cast<microseconds>(timing_.second * 3);
    }
    hold.lock();
    if (stopping_) break;
    // Zero means a row was just dealt with, so the next pass follows at once, after looking at the
    // inbox and the stop flag.
    if (!inbox_.empty() || (wait && wait->count() <= 0)) continue;
    if (wait) {
      // Needs no predicate: the inbox was checked under this same lock, and an early wake only
      // makes another pass.
      wake_.wait_for(hold, *wait);
    } else {
      wake_.wait(hold);
    }
  }
}

void ReadyWriter::load() {
  // A finished order's rows are kept as long as its ticket can be on a board.
  db_.prune(utc_timestamp_text(system_now() - KEPT_FINISHED));
  rows_.clear();
  for (ReadyWriteRow& row : db_.all()) rows_[row.order_id].push_back(std::move(row));
  loaded_ = true;
  // The marks are rebuilt from the rows, so tickets show them again after a restart. remark looks
  // up a key that exists, which leaves this loop's iterators valid.
  for (const auto& [order_id, rows] : rows_) remark(order_id);
}

void ReadyWriter::store(const ReadyWriteRow& row) {
  // Database before memory: if the save throws, rows_ keeps the old row. A row is known by order,
  // fulfillment uid and target; one not in rows_ is not added.
  db_.save(row);
  for (ReadyWriteRow& kept : rows_[row.order_id]) {
    if (kept.fulfillment_uid == row.fulfillment_uid && kept.target_state == row.target_state) {
      kept = row;
    }
  }
}

void ReadyWriter::take(const Inbox& item) {
  auto& rows = rows_[item.order_id];
  const auto goal_row = [&](std::string_view target, std::int64_t due) {
    ReadyWriteRow goal;
    goal.order_id = item.order_id;
    goal.target_state = std::string{target};
    goal.status = std::string{ws::PLANNED};
    goal.next_try_us = due;
    goal.updated_at = iso_now(system_now);
    return goal;
  };
  const auto under_way = [&](std::string_view target) {
    return std::any_of(rows.begin(), rows.end(), [&](const ReadyWriteRow& row) {
      const bool toward = target == COMPLETED ? row.target_state == COMPLETED
                                              : row.target_state != COMPLETED;
      return toward && row.status != ws::FAILED && row.status != ws::SKIPPED;
    });
  };
  switch (item.what) {
    case Happened::completed:
    case Happened::retry: {
      if (under_way(PREPARED)) return;
      // A new try starts from what Square holds now; the failed rows go.
      db_.drop_toward(item.order_id, COMPLETED);
      std::erase_if(rows, [](const ReadyWriteRow& row) { return row.target_state != COMPLETED; });
      const SquareSyncSettings now_settings = settings();
      // A completion waits out the grace, so that a recall can still stop it; a retry is due at
      // once.
      ReadyWriteRow goal = goal_row(
          PREPARED, item.what == Happened::retry
                        ? now_us()
                        : after_seconds(static_cast<double>(now_settings.grace_seconds)));
      // With the order's version and fulfilments known, its steps are kept
      // at once, so a restart needs no read of the order.
      if (const auto facts = facts_of(item.order_id)) return plan_from(goal, *facts, true);
      if (db_.add(goal)) rows.push_back(goal);
      remark(item.order_id);
      return;
    }
    case Happened::reopened:
    case Happened::recalled: {
      // Only PLANNED rows can be taken back. Once a step is PENDING the recall changes nothing at
      // Square.
      const bool waiting = std::any_of(rows.begin(), rows.end(), [](const ReadyWriteRow& row) {
        return row.status == ws::PLANNED && row.target_state != COMPLETED;
      });
      if (!waiting) return;
      db_.drop(item.order_id, ws::PLANNED);
      std::erase_if(rows, [](const ReadyWriteRow& row) { return row.status == ws::PLANNED; });
      remark(item.order_id, ReadyMark{"idle", "recalled", iso_now(system_now)});
      return;
    }
    case Happened::handed_off: {
      // The handoff ends the grace at once.
      for (ReadyWriteRow due : rows) {
        if (due.status == ws::PLANNED && due.target_state != COMPLETED && due.next_try_us > now_us()) {
          due.next_try_us = now_us();
          store(due);
        }
      }
      if (!settings().complete_on_handoff || under_way(COMPLETED)) return;
      // Due now, yet it waits behind unfinished rows toward PREPARED, since work_once takes an
      // order's rows by place_of.
      ReadyWriteRow goal = goal_row(COMPLETED, now_us());
      if (db_.add(goal)) rows.push_back(goal);
      return;
    }
  }
}

std::optional<microseconds> ReadyWriter::work_once() {
  if (permission_blocked()) return duration_cast<microseconds>(timing_.second * PERMISSION_RECHECK_SECONDS);
  std::optional<std::int64_t> soonest;
  const std::int64_t now = now_us();
  for (auto& [order_id, rows] : rows_) {
    const ReadyWriteRow* first = nullptr;
    for (const ReadyWriteRow& row : rows) {
      if (final_status(row.status)) continue;
      // Only an order's first unfinished row may go: a PREPARED step waits while its RESERVED step
      // is retried, even if itself due.
      if (first == nullptr || place_of(row) < place_of(*first)) first = &row;
    }
    if (first == nullptr) continue;
    if (first->next_try_us > now) {
      soonest = std::min(soonest.value_or(first->next_try_us), first->next_try_us);
      continue;
    }
    // A copy, since planning and storing change the vector that first points into.
    ReadyWriteRow row = *first;
    if (row.fulfillment_uid.empty()) {
      plan(std::move(row));
    } else {
      send_step(std::move(row));
    }
    // One row per pass, so a recall or handoff in the inbox is taken in between two steps.
    return microseconds{0};
  }
  if (!soonest) return std::nullopt;
  return microseconds{std::max<std::int64_t>(0, *soonest - now_us())};
}

std::optional<OrderWriteFacts> ReadyWriter::facts_of(const std::string& order_id) {
  const std::lock_guard hold{mutex_};
  const auto it = facts_.find(order_id);
  if (it == facts_.end()) return std::nullopt;
  return it->second;
}

// The order as the poll or the latest reply gave it; read from Square when
// neither did (after a restart, or for an order no listing showed). None
// when the read failed: the row is then dealt with as the failure says.
std::optional<OrderWriteFacts> ReadyWriter::known_or_read(ReadyWriteRow& row) {
  if (auto facts = facts_of(row.order_id)) return facts;
  const WriteReply read =
      retrieve_order(client_, client_.credentials(), row.order_id, timing_.call_limit);
  if (read.outcome == WriteOutcome::ok) {
    const std::lock_guard hold{mutex_};
    facts_[row.order_id] = *read.order;
    return read.order;
  }
  if (read.outcome == WriteOutcome::retry) {
    retry_later(row, read.error);
  } else if (read.outcome == WriteOutcome::no_permission) {
    {
      // The row stays as it is, with no try counted; permission_ holds all work until
      // check_permission finds the scope.
      const std::lock_guard hold{mutex_};
      permission_ = false;
    }
    remark(row.order_id);
  } else {
    row.status = std::string{ws::FAILED};
    row.last_error = read.error;
    row.updated_at = iso_now(system_now);
    store(row);
    fail_rest(row.order_id, read.error);
    remark(row.order_id);
  }
  return std::nullopt;
}

void ReadyWriter::plan(ReadyWriteRow goal) {
  const std::optional<OrderWriteFacts> facts = known_or_read(goal);
  if (facts) plan_from(std::move(goal), *facts, false);
}

void ReadyWriter::plan_from(ReadyWriteRow goal, const OrderWriteFacts& facts, bool in_grace) {
  auto& rows = rows_[goal.order_id];
  const auto is_goal = [&](const ReadyWriteRow& row) {
    return row.fulfillment_uid.empty() && row.target_state == goal.target_state;
  };
  // plan brings a goal already stored, take one that is not; a refusal must update the first and
  // add the second.
  const bool kept = std::any_of(rows.begin(), rows.end(), is_goal);
  std::vector<FulfillmentFacts> movable;
  if (auto refusal = goal_refusal(facts, goal.target_state, movable)) {
    goal.status = std::string{ws::SKIPPED};
    goal.last_error = *refusal;
    goal.updated_at = iso_now(system_now);
    if (kept) {
      store(goal);
    } else if (db_.add(goal)) {
      rows.push_back(goal);
    }
    return remark(goal.order_id);
  }
  std::vector<ReadyWriteRow> steps;
  for (const FulfillmentFacts& f : movable) {
    ReadyWriteRow step;
    step.order_id = goal.order_id;
    step.fulfillment_uid = f.uid;
    step.location_id = facts.location_id;
    step.version = facts.version;  // the first step's; a later one's comes with the reply before it
    // PLANNED steps can still be recalled during the grace; steps made after it are PENDING from
    // the start.
    step.status = std::string{in_grace ? ws::PLANNED : ws::PENDING};
    step.next_try_us = in_grace ? goal.next_try_us : now_us();
    step.updated_at = iso_now(system_now);
    // A PROPOSED fulfillment takes two steps, RESERVED then PREPARED, a RESERVED one just the
    // second: an order with one of each gets three rows.
    if (goal.target_state == PREPARED && f.state == "PROPOSED") {
      step.target_state = std::string{RESERVED};
      steps.push_back(step);
    }
    step.target_state = goal.target_state;
    steps.push_back(step);
  }
  // Goal and steps change places in the database first, then in rows_, so a throw here leaves the
  // goal in memory.
  db_.expand(goal, steps);
  std::erase_if(rows, is_goal);
  rows.insert(rows.end(), steps.begin(), steps.end());
  remark(goal.order_id);
}

void ReadyWriter::retry_later(ReadyWriteRow row, const std::string& error) {
  ++row.tries;
  row.last_error = error;
  row.updated_at = iso_now(system_now);
  // The eighth failure is final and takes the order's other unfinished rows with it.
  if (row.tries >= MAX_TRIES) {
    row.status = std::string{ws::FAILED};
    store(row);
    fail_rest(row.order_id, error);
    return remark(row.order_id);
  }
  thread_local std::mt19937 random{std::random_device{}()};
  // Doubles from 3: tries 1 to 7 wait 3, 6, 12, 24, 48, 96 and 192 seconds before the spread,
  // which makes the first 2.4 to 3.6.
  const double base = std::min(LONGEST_WAIT_SECONDS,
                               FIRST_WAIT_SECONDS * std::pow(2.0, static_cast<double>(row.tries - 1)));
  // Spread so that many kitchens' retries do not meet at Square at once.
  const double jittered = base * std::uniform_real_distribution<double>(0.8, 1.2)(random);
  row.next_try_us = after_seconds(std::min(LONGEST_WAIT_SECONDS, jittered));
  store(row);
  remark(row.order_id);
}

void ReadyWriter::fail_rest(const std::string& order_id, const std::string& error) {
  // Later steps build on earlier ones, so they fail together, a COMPLETED goal included. Each row
  // is copied because store writes into this same vector.
  for (ReadyWriteRow row : rows_[order_id]) {
    if (final_status(row.status)) continue;
    row.status = std::string{ws::FAILED};
    row.last_error = error;
    row.updated_at = iso_now(system_now);
    store(row);
  }
}

void ReadyWriter::send_step(ReadyWriteRow step) {
  // A step whose key is fixed is sent as it was; a new one needs the version.
  std::optional<OrderWriteFacts> facts = facts_of(step.order_id);
  if (step.idempotency_key.empty() && !facts && !step.version) {
    facts = known_or_read(step);
    if (!facts) return;
  }
  const auto reached = [&](const OrderWriteFacts& order) {
    const FulfillmentFacts* f = fulfillment_in(order, step.fulfillment_uid);
    // Further along counts as reached: a fulfillment already COMPLETED needs no PREPARED step.
    return f != nullptr && fulfillment_rank(f->state) >= fulfillment_rank(step.target_state);
  };
  const auto finish = [&](std::string_view status, const std::string& error) {
    step.status = std::string{status};
    step.last_error = error;
    step.updated_at = iso_now(system_now);
    store(step);
    if (status == ws::FAILED) fail_rest(step.order_id, error);
    remark(step.order_id);
  };
  if (step.idempotency_key.empty()) {
    // Its grace is over: from here a recall no longer takes it back.
    step.status = std::string{ws::PENDING};
    if (facts && reached(*facts)) return finish(ws::DONE, {});
    // Closed or cancelled at Square since the step was planned.
    if (facts && facts->state != "OPEN") return finish(ws::SKIPPED, "not_open");
    // Known facts win over the version planned with the step, which may be older.
    const std::optional<std::int64_t> version = facts ? facts->version : step.version;
    if (!version) return finish(ws::FAILED, "no_version");
    step.version = version;
    step.idempotency_key =
        fulfillment_step_key(step.order_id, step.fulfillment_uid, step.target_state, *version);
    if (facts && !facts->location_id.empty()) step.location_id = facts->location_id;
    // Kept before the first send, so a resend after a crash carries the same key.
    store(step);
  }
  // No row status stands for this, so it is passed in; the next remark for the order replaces it.
  remark(step.order_id, ReadyMark{"sending", std::nullopt, iso_now(system_now)});
  const SquareCredentials credentials = client_.credentials();
  const std::string body = fulfillment_step_body(step.idempotency_key, step.location_id,
                                                 *step.version, step.fulfillment_uid,
                                                 step.target_state);
  const WriteReply reply =
      send_fulfillment_step(client_, credentials, step.order_id, body, timing_.call_limit);
  // Kept for whatever outcome brings an order, so that later steps see the newest version.
  if (reply.order) {
    const std::lock_guard hold{mutex_};
    facts_[step.order_id] = *reply.order;
  }
  switch (reply.outcome) {
    case WriteOutcome::ok:
      // Success alone is not enough: the fulfillment's state in the reply decides whether the step
      // is done.
      if (reached(*reply.order)) {
        // The order's next steps start from this reply's version, also
        // after a restart, when no poll has shown the order yet.
        for (ReadyWriteRow next : rows_[step.order_id]) {
          // A step whose key is fixed keeps its version, because key and body must stay the same
          // on a resend.
          if (final_status(next.status) || !next.idempotency_key.empty() ||
              next.fulfillment_uid.empty() || next.version == reply.order->version) {
            continue;
          }
          next.version = reply.order->version;
          store(next);
        }
        return finish(ws::DONE, {});
      }
      return finish(ws::FAILED, "Square's reply does not show the fulfillment " +
                                    step.target_state);
    case WriteOutcome::version_mismatch: {
      // Three mismatches lead to a fresh read, the fourth fails the step, so an order that keeps
      // changing cannot hold it forever.
      if (++step.rereads > MAX_REREADS) return finish(ws::FAILED, reply.error);
      const WriteReply read =
          retrieve_order(client_, credentials, step.order_id, timing_.call_limit);
      if (read.outcome != WriteOutcome::ok) {
        store(step);
        return retry_later(std::move(step), read.error);
      }
      {
        const std::lock_guard hold{mutex_};
        facts_[step.order_id] = *read.order;
      }
      if (reached(*read.order)) return finish(ws::DONE, {});
      if (!read.order->version) return finish(ws::FAILED, "no_version");
      step.version = read.order->version;
      // Another version makes another body, which needs its own key. The step is not sent here:
      // still due, it goes on a following pass.
      step.idempotency_key = fulfillment_step_key(step.order_id, step.fulfillment_uid,
                                                  step.target_state, *step.version);
      step.updated_at = iso_now(system_now);
      store(step);
      return remark(step.order_id);
    }
    case WriteOutcome::retry:
      return retry_later(std::move(step), reply.error);
    case WriteOutcome::no_permission: {
      {
        const std::lock_guard hold{mutex_};
        permission_ = false;
      }
      // The text marks the row for check_permission to release; its status stays unfinished and no
      // try is counted.
      step.last_error = std::string{NO_PERMISSION};
      step.updated_at = iso_now(system_now);
      store(step);
      next_permission_check_us_ = after_seconds(PERMISSION_RECHECK_SECONDS);
      return remark(step.order_id);
    }
    case WriteOutcome::refused:
      return finish(ws::FAILED, reply.error);
  }
}

// Which connection's token the writes use: a reconnection gives another.
bool ReadyWriter::permission_blocked() {
  const std::lock_guard hold{mutex_};
  // Unknown is not blocked: an empty optional does not equal false, so work goes on until the
  // permission is known to be refused.
  return permission_ == false;
}

void ReadyWriter::check_permission() {
  std::string seen = "settings";
  if (const auto active = client_.active_connection()) {
    // The update time is part of it, so a connection renewed under the same id is asked about
    // again.
    seen = std::to_string(active->id) + "@" + utc_timestamp_text(active->updated_at);
  }
  const bool changed = seen != token_seen_;
  // Known either way, it is asked again only for another connection; not
  // known (not connected, no answer), again a while later.
  if (!changed && (write_permission().has_value() || now_us() < next_permission_check_us_)) return;
  // Both set before the question, so one without an answer is not repeated on every pass.
  token_seen_ = seen;
  next_permission_check_us_ = after_seconds(PERMISSION_RECHECK_SECONDS);
  std::optional<bool> held;
  try {
    held = token_has_scope(client_, client_.credentials(), ORDERS_WRITE_SCOPE, timing_.call_limit);
  } catch (const SquareError&) {
    held = std::nullopt;  // not connected: nothing is written, nothing known
  }
  bool unblocked = false;
  {
    const std::lock_guard hold{mutex_};
    // Compared before permission_ is overwritten; only a change from refused to held releases
    // rows.
    unblocked = permission_ == false && held == true;
    permission_ = held;
  }
  if (!unblocked) return;
  // Connected again with the permission: the steps held back go now.
  for (auto& [order_id, rows] : rows_) {
    for (ReadyWriteRow row : rows) {
      if (row.last_error == NO_PERMISSION && !final_status(row.status)) {
        row.last_error.clear();
        row.next_try_us = now_us();
        store(row);
      }
    }
    // Done for every order, because a row held back in known_or_read was given no text to find it
    // by.
    remark(order_id);
  }
}

void ReadyWriter::remark(const std::string& order_id, std::optional<ReadyMark> override_mark) {
  ReadyMark mark;
  if (override_mark) {
    mark = std::move(*override_mark);
  } else {
    const auto& rows = rows_[order_id];
    std::string latest;
    bool pending = false;
    bool blocked = false;
    const ReadyWriteRow* failed = nullptr;
    const ReadyWriteRow* skipped = nullptr;
    bool done = false;
    for (const ReadyWriteRow& row : rows) {
      latest = std::max(latest, row.updated_at);
      if (row.status == ws::FAILED && (failed == nullptr || place_of(row) < place_of(*failed))) failed = &row;
      // A skipped completion after handoff says nothing about readiness, so it does not reach the
      // mark.
      if (row.status == ws::SKIPPED && row.target_state != COMPLETED) skipped = &row;
      if (row.status == ws::PENDING || row.status == ws::PLANNED) pending = true;
      if (!final_status(row.status) && row.last_error == NO_PERMISSION) blocked = true;
      if (row.status == ws::DONE) done = true;
    }
    const auto at = latest.empty() ? std::optional<std::string>{} : latest;
    // First match wins: RESERVED done with PREPARED pending reads waiting, both done reads sent,
    // and a failure outranks them all.
    if (failed != nullptr) {
      mark = {"failed", failed->last_error, at};
    } else if (blocked) {
      mark = {"failed", std::string{NO_PERMISSION}, at};
    } else if (pending) {
      mark = {"waiting", std::nullopt, at};
    } else if (skipped != nullptr) {
      mark = {"skipped", skipped->last_error, at};
    } else if (done) {
      mark = {"sent", std::nullopt, at};
    }
  }
  bool on = false;
  {
    const std::lock_guard hold{mutex_};
    // While the permission is refused, a row merely waiting shows that reason too.
    if (permission_ == false && mark.status == "waiting") mark = {"failed", std::string{NO_PERMISSION}, mark.at};
    auto& kept = marks_[order_id];
    // remark runs after nearly every store; an unchanged mark sends no event.
    if (kept.status == mark.status && kept.reason == mark.reason && kept.at == mark.at) return;
    kept = mark;
    on = settings_.mark_ready;
  }
  // Sent after the lock is let go, so a slow sink does not hold up mark_of or state_saved.
  if (!on) return;
  nlohmann::ordered_json event;
  event["order_id"] = kds_order_id(order_id);
  event["square_ready"] = ready_mark_json(mark);
  events_.publish({"square-ready", event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
}

}  // namespace mirevo
