/*
 * Answers catalog questions from memory while one worker thread fills that memory from Square.
 * Callers queue unknown ids in pending_ and set wanted_; run() wakes, copies what it needs into a
 * Round, and lets attempt() work with mutex_ released before it records the outcome. attempt()
 * settles the token and the merchant first, then refreshes if due, then looks up the ids still
 * unknown, and each reply passes through learn() into the database and memory. mutex_ guards the
 * shared state and is not held during calls to Square or database writes.
 */
#include "catalog/square_catalog.h"

#include <algorithm>

#include "log/log.h"
#include "square/datetime.h"

namespace mirevo {
namespace {

constexpr std::string_view CATALOG_NO_REPLY = "Could not connect to Square's catalog: ";
constexpr std::string_view CATALOG_STATUS = "Square's catalog returned ";

// UTC with "Z", as Square writes its times; cut toward the past (never
// rounded up), so a begin time made from it never skips a change.
std::string square_time_text(TimePoint at) {
  std::string text = utc_timestamp_text(at);  // ends in "+00:00"
  // Swaps the six characters of the offset for one: "10:00:00+00:00" becomes "10:00:00Z". A text
  // shorter than six characters would make the position wrap around.
  text.replace(text.size() - 6, 6, "Z");
  return text;
}

// Names in the order a cook reads them: letters of either case together.
std::string sort_key(std::string_view name) {
  // Only A to Z are folded; the bytes of other letters stay as they are, so an accented capital
  // and its small letter sort apart.
  std::string key{name};
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// A missing or unreadable time gives none, which refresh_due_locked counts as due, so a damaged
// value leads to a refresh instead of holding one back.
std::optional<TimePoint> kept_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto instant = parse_square_datetime(*text);
  if (!instant) return std::nullopt;
  return std::chrono::time_point_cast<TimePoint::duration>(*instant);
}

// Square refused the call because the token lacks ITEMS_READ.
class LacksPermission : public std::runtime_error {
 public:
  LacksPermission() : std::runtime_error("the Square token lacks ITEMS_READ") {}
};

}  // namespace

SquareCatalog::SquareCatalog(SquareClient& client, db::Database& engine, Clock clock,
                             CatalogOptions options)
    : client_(client), engine_(engine), clock_(std::move(clock)), options_(options) {
  // A size of 0 would keep the batch loop in attempt() from ever advancing, and one above the
  // maximum would exceed what Square takes.
  options_.batch_size = std::clamp<std::size_t>(options_.batch_size, 1, catalog::MAX_BATCH_IDS);
  catalog::create_catalog_tables(engine_);
  data_ = catalog::load_catalog(engine_);
  state_ = catalog::load_catalog_state(engine_);
  refreshed_time_ = kept_time(state_.refreshed_at);
  // Started last, since run() uses the data, state and refresh time that the lines above fill
  // without holding mutex_.
  worker_ = std::thread([this] { run(); });
}

SquareCatalog::~SquareCatalog() {
  {
    // Set under the lock so that the worker cannot test its condition, miss the notification and
    // sleep on while join() waits. run() looks at the flag between rounds, so a round under way is
    // finished first.
    const std::lock_guard lock{mutex_};
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

bool SquareCatalog::available() const {
  const std::lock_guard lock{mutex_};
  return state_.available;
}

std::optional<std::string> SquareCatalog::refreshed_at() const {
  const std::lock_guard lock{mutex_};
  return state_.refreshed_at;
}

std::optional<CatalogVariation> SquareCatalog::variation(std::string_view variation_id) const {
  const std::lock_guard lock{mutex_};
  const auto found = data_.variation_items.find(std::string{variation_id});
  // An item of "" marks a variation Square does not have. The caller gets the same answer as for
  // an unknown id, but only the unknown one is still to be looked up.
  if (found == data_.variation_items.end() || found->second.empty()) return std::nullopt;
  CatalogVariation known{found->second, {}};
  // The item itself may not be known yet; the variation is then returned with its item id and no
  // categories.
  if (const auto item = data_.item_categories.find(found->second);
      item != data_.item_categories.end()) {
    known.category_ids = item->second;
  }
  return known;
}

void SquareCatalog::variations_seen(const std::vector<std::string>& variation_ids) {
  const TimePoint now = clock_();
  const std::lock_guard lock{mutex_};
  for (const std::string& id : variation_ids) {
    // An id already known, including one known to be missing at Square, or part of the running
    // round is not queued again. Repeats within the list collapse because pending_ is a set.
    if (!catalog::plausible_object_id(id) || data_.variation_items.contains(id) ||
        in_flight_.contains(id)) {
      continue;
    }
    pending_.insert(id);
  }
  // Asked even when no id was added, because a refresh may be due by now.
  ask_locked(now);
}

CatalogCategories SquareCatalog::categories() {
  // What is kept, read before the catalog's thread is asked for more, so the
  // reply never depends on how quickly that thread runs.
  CatalogCategories listing;
  for (auto& [id, name] : catalog::load_category_names(engine_)) {
    listing.categories.push_back({id, std::move(name)});
  }
  // The names arrive in id order from a map, and the stable sort keeps that order for equal keys:
  // A1 "Tea" stays before B2 "tea".
  std::stable_sort(listing.categories.begin(), listing.categories.end(),
                   [](const CatalogCategory& a, const CatalogCategory& b) {
                     return sort_key(a.name) < sort_key(b.name);
                   });
  listing.refreshed_at = catalog::load_catalog_state(engine_).refreshed_at;
  {
    const TimePoint now = clock_();
    const std::lock_guard lock{mutex_};
    ask_locked(now);
  }
  return listing;
}

void SquareCatalog::wait_idle() {
  std::unique_lock lock{mutex_};
  // A wanted round that may not start yet, as in the pause after a failure, counts as idle;
  // otherwise this would wait out the whole pause.
  idle_.wait(lock, [this] { return !busy_ && (!wanted_ || !round_due_locked(clock_())); });
}

bool SquareCatalog::refresh_due_locked(TimePoint now) const {
  // With the default 15 minutes, a refresh at 10:00:00 makes the next one due at 10:15:00 exactly.
  return !refreshed_time_ || now - *refreshed_time_ >= options_.refresh_every;
}

bool SquareCatalog::round_due_locked(TimePoint now) const {
  // The pause after a failure outranks everything else: with 60 seconds and a failure at 10:00:00,
  // an ask at 10:00:59 is turned down even with ids pending, and one at 10:01:00 goes through.
  if (failed_at_ && now - *failed_at_ < options_.retry_after) return false;
  return !pending_.empty() || refresh_due_locked(now);
}

void SquareCatalog::ask_locked(TimePoint now) {
  if (!round_due_locked(now)) return;
  wanted_ = true;
  wake_.notify_one();
}

void SquareCatalog::run() {
  std::unique_lock lock{mutex_};
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || wanted_; });
    if (stopping_) return;
    // Cleared before the round starts, so an ask that arrives while the lock is released sets it
    // again and is seen at the next wait.
    wanted_ = false;
    const TimePoint now = clock_();
    // Checked anew because the round just finished may already have done what was asked, or failed
    // and begun a pause.
    if (!round_due_locked(now)) {
      idle_.notify_all();
      continue;
    }
    Round round;
    round.ids.assign(pending_.begin(), pending_.end());
    // While the lock is released, this set keeps variations_seen from queueing the same ids a
    // second time.
    in_flight_.insert(pending_.begin(), pending_.end());
    pending_.clear();
    round.refresh = refresh_due_locked(now);
    round.begin_time = state_.begin_time;
    round.merchant_id = state_.merchant_id;
    round.available = state_.available;
    round.refused_token = refused_token_;
    round.refused_at = refused_at_;
    round.failing = failed_at_.has_value();
    busy_ = true;
    lock.unlock();
    const Outcome outcome = attempt(round);
    lock.lock();
    // What was not learnt waits for the next round.
    for (const std::string& id : in_flight_) {
      // After a failure in the second of three batches, the ids of the first are known and stay
      // out, while those of the other two are queued again.
      if (!data_.variation_items.contains(id)) pending_.insert(id);
    }
    in_flight_.clear();
    const bool was_available = state_.available;
    if (outcome == Outcome::done) {
      failed_at_.reset();
      refused_token_.reset();
      refused_at_.reset();
      state_.available = true;
    } else {
      failed_at_ = clock_();
      if (outcome == Outcome::lacks_permission) {
        // attempt() leaves the token and time of the actual refusal in the round. When it skipped
        // the call, that is the earlier time, so skipping does not prolong the wait.
        refused_token_ = std::move(round.refused_token);
        refused_at_ = round.refused_at;
        state_.available = false;
      }
    }
    if (state_.available != was_available) {
      // Copied under the lock and saved without it. busy_ stays true meanwhile, so wait_idle()
      // returns only after the save was tried.
      const catalog::CatalogState changed = state_;
      lock.unlock();
      save_state(changed);
      lock.lock();
    }
    busy_ = false;
    idle_.notify_all();
  }
}

SquareCatalog::Outcome SquareCatalog::attempt(Round& round) {
  try {
    const SquareCredentials credentials = client_.credentials();
    // A token Square already refused is not sent again until the next
    // refresh is due: its permissions change only with a new token.
    if (!round.available && round.refused_token && *round.refused_token == credentials.access_token &&
        round.refused_at && clock_() - *round.refused_at < options_.refresh_every) {
      return Outcome::lacks_permission;
    }
    const std::optional<SquareConnection> active = client_.active_connection();
    // Must come before the refresh: a change of merchant sets round.refresh and clears
    // round.begin_time. Without an active connection the merchant is "".
    adopt_merchant(active ? active->merchant_id : std::string{}, round);
    try {
      if (round.refresh) {
        refresh(credentials, round);
        // What the refresh taught needs no lookup.
        const std::lock_guard lock{mutex_};
        std::erase_if(round.ids, [this](const std::string& id) {
          return data_.variation_items.contains(id);
        });
      }
      // With 2,500 ids and a batch size of 1,000 this makes calls of 1,000, 1,000 and 500.
      for (std::size_t start = 0; start < round.ids.size(); start += options_.batch_size) {
        const std::size_t end = std::min(round.ids.size(), start + options_.batch_size);
        look_up(credentials, {round.ids.begin() + start, round.ids.begin() + end});
      }
    } catch (const LacksPermission&) {
      round.refused_token = credentials.access_token;
      round.refused_at = clock_();
      return Outcome::lacks_permission;
    }
    return Outcome::done;
  } catch (const SquareError& failure) {
    if (!means_not_connected(failure.kind())) warn_failure(round, failure.message());
  } catch (const std::exception& failure) {
    warn_failure(round, failure.what());
  }
  return Outcome::failed;
}

// Once for a run of failures: the retries of an outage say nothing new.
void SquareCatalog::warn_failure(const Round& round, const std::string& why) {
  if (round.failing) return;
  log::warning("Square's catalog could not be read; the kept one stays in force: " + why);
}

HttpClientReply SquareCatalog::call(const SquareCredentials& credentials, std::string path,
                                    std::string body) {
  HttpClientResult result = client_.send({.method = "POST",
                                          .environment = credentials.environment,
                                          .path = std::move(path),
                                          .access_token = credentials.access_token,
                                          .body = text::Secret{std::move(body)}});
  if (!result) {
    throw SquareError(SquareFailure::unreachable, std::string(CATALOG_NO_REPLY) + result.error());
  }
  HttpClientReply reply = std::move(result).reply();
  if (!is_accepted_status(reply.status)) {
    // Tested before the general refusal, because a missing permission makes the catalog
    // unavailable and any other refusal only starts the retry pause.
    if (catalog::lacks_permission(reply.body)) throw LacksPermission();
    throw SquareError(SquareFailure::refused, http_status_message(CATALOG_STATUS, reply));
  }
  return reply;
}

void SquareCatalog::refresh(const SquareCredentials& credentials, Round& round) {
  // Taken before the first page, so a change made while the pages are read falls after this time
  // and is asked for next time.
  const TimePoint started = clock_();
  std::string cursor;
  std::string latest;
  for (int page = 0; page < options_.max_search_pages; ++page) {
    const HttpClientReply reply =
        call(credentials, "/v2/catalog/search", catalog::search_body(round.begin_time, cursor));
    catalog::CatalogPage read = catalog::read_search_reply(reply.body);
    // Each page is kept as it comes. If a later one fails, begin_time has not moved, and the next
    // refresh covers the same span again.
    learn(read.update);
    if (!read.latest_time.empty()) latest = std::move(read.latest_time);
    cursor = std::move(read.cursor);
    if (cursor.empty()) break;
  }
  // Square's own time when it gives one, so the PC's clock cannot skip a
  // change; the time the refresh began otherwise.
  catalog::CatalogState changed;
  {
    const std::lock_guard lock{mutex_};
    state_.begin_time = latest.empty() || !parse_square_datetime(latest)
                            ? square_time_text(started)
                            : latest;
    refreshed_time_ = clock_();
    state_.refreshed_at = square_time_text(*refreshed_time_);
    changed = state_;
  }
  save_state(changed);
}

void SquareCatalog::look_up(const SquareCredentials& credentials,
                            const std::vector<std::string>& ids) {
  const HttpClientReply reply =
      call(credentials, "/v2/catalog/batch-retrieve", catalog::batch_retrieve_body(ids));
  // The ids go along with the reply so that those it does not return as variations are recorded
  // without an item.
  learn(catalog::read_batch_reply(reply.body, ids));
}

void SquareCatalog::adopt_merchant(const std::string& merchant_id, Round& round) {
  // A merchant of none differs from every text, even "", so the first call passes this test also
  // for the settings file's token.
  if (round.merchant_id == merchant_id) return;
  round.merchant_id = merchant_id;
  catalog::CatalogState changed;
  bool another = false;
  {
    const std::lock_guard lock{mutex_};
    // From none to M1 the kept data stays and only the state is saved; from M1 to M2 everything
    // kept is dropped.
    another = state_.merchant_id.has_value();
    state_.merchant_id = merchant_id;
    if (another) {
      // Another merchant's catalog teaches nothing about this one's.
      data_ = {};
      state_.refreshed_at.reset();
      state_.begin_time.reset();
      refreshed_time_.reset();
    }
    changed = state_;
  }
  if (!another) {
    save_state(changed);
    return;
  }
  // The round was copied before the merchant changed, so it needs the same reset: a full listing
  // from no begin time.
  round.refresh = true;
  round.begin_time.reset();
  try {
    catalog::replace_catalog(engine_, changed);
  } catch (const std::exception& failure) {
    log::warning(std::string("The catalog of the previous Square merchant could not be "
                             "removed from the database: ") +
                 failure.what());
  }
}

void SquareCatalog::learn(const catalog::CatalogUpdate& update) {
  try {
    catalog::store_catalog_update(engine_, update);
  } catch (const std::exception& failure) {
    log::warning(std::string("What was learnt of Square's catalog could not be kept in the "
                             "database; it is used until the service stops: ") +
                 failure.what());
  }
  // Reached also when the database write failed, and locked only for the change in memory, so
  // readers do not wait for the database.
  const std::lock_guard lock{mutex_};
  data_.apply(update);
}

void SquareCatalog::save_state(const catalog::CatalogState& state) {
  // Nothing derived from std::exception may leave here: run() calls this outside any handler, and
  // an exception that escapes a thread ends the program.
  try {
    catalog::store_catalog_state(engine_, state);
  } catch (const std::exception& failure) {
    log::warning(std::string("The catalog's state could not be kept in the database: ") +
                 failure.what());
  }
}

}  // namespace mirevo
