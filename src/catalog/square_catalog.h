// Square's catalog as the kitchen keeps it: each variation seen on a ticket
// looked up once, in the background, with its item and that item's
// categories, kept in the database and in memory, and brought up to date
// every 15 minutes with what changed. Routing asks it and never waits.
//
// Calls to Square happen only on the catalog's own thread, and only when
// asked: variations_seen() (a poll) or categories() (the settings page).
// A failed call leaves the kept catalog in force; it is tried again when
// next asked, at most once a minute. A token that lacks ITEMS_READ makes the
// catalog unavailable until a token that has it comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/catalog_facts.h"
#include "catalog/catalog_reply.h"
#include "catalog/catalog_store.h"
#include "db/database.h"
#include "square/client.h"
#include "text/secret.h"
#include "text/utc_time.h"

namespace mirevo {

struct CatalogOptions {
  std::chrono::seconds refresh_every{15 * 60};
  std::chrono::seconds retry_after{60};
  std::size_t batch_size = catalog::MAX_BATCH_IDS;
  // Pages of one refresh at most (1,000 objects each).
  int max_search_pages = 50;
};

struct CatalogCategory {
  std::string id;
  std::string name;
};

// GET /kds/catalog/categories: by name, then id.
struct CatalogCategories {
  std::vector<CatalogCategory> categories;
  std::optional<std::string> refreshed_at;
};

class SquareCatalog final : public CatalogFacts {
 public:
  // Creates the catalog's tables when missing and loads what they keep, so
  // routing works at once, also while Square cannot be reached. Throws
  // db::DbError when the database cannot be used (start-up then stops).
  // `client` and `engine` outlive the catalog.
  SquareCatalog(SquareClient& client, db::Database& engine, Clock clock = system_now,
                CatalogOptions options = {});
  // Waits for a call in flight (Square's time limits bound it).
  ~SquareCatalog() override;
  SquareCatalog(const SquareCatalog&) = delete;
  SquareCatalog& operator=(const SquareCatalog&) = delete;

  [[nodiscard]] bool available() const override;
  [[nodiscard]] std::optional<std::string> refreshed_at() const override;
  [[nodiscard]] std::optional<CatalogVariation> variation(std::string_view variation_id) const override;
  // Ids that are empty or could be no Square id are left out.
  void variations_seen(const std::vector<std::string>& variation_ids) override;

  // The kept categories as the database holds them; asks for the first
  // listing, or a refresh that is due, in the background. db::DbError when
  // the database cannot be read.
  [[nodiscard]] CatalogCategories categories();

  // Blocks until the catalog's thread has nothing left that it may do now:
  // for tests and benchmarks.
  void wait_idle();

 private:
  struct Round {
    std::vector<std::string> ids;
    bool refresh = false;
    std::optional<std::string> begin_time;
    std::optional<std::string> merchant_id;
    bool available = true;
    std::optional<text::Secret> refused_token;
    std::optional<TimePoint> refused_at;
    bool failing = false;  // the round before failed too
  };
  enum class Outcome { done, failed, lacks_permission };

  void run();
  // Whether a round may start now. Expects mutex_.
  [[nodiscard]] bool round_due_locked(TimePoint now) const;
  [[nodiscard]] bool refresh_due_locked(TimePoint now) const;
  void ask_locked(TimePoint now);
  [[nodiscard]] Outcome attempt(Round& round);
  void refresh(const SquareCredentials& credentials, Round& round);
  void look_up(const SquareCredentials& credentials, const std::vector<std::string>& ids);
  // Makes the kept catalog that of this merchant: another's is forgotten.
  void adopt_merchant(const std::string& merchant_id, Round& round);
  // Kept in the database (a failure there is logged: memory still has it)
  // and in memory.
  void learn(const catalog::CatalogUpdate& update);
  // Never with mutex_ held: the database may wait.
  void save_state(const catalog::CatalogState& state);
  void warn_failure(const Round& round, const std::string& why);
  [[nodiscard]] HttpClientReply call(const SquareCredentials& credentials, std::string path,
                                     std::string body);

  SquareClient& client_;
  db::Database& engine_;
  Clock clock_;
  CatalogOptions options_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable idle_;
  catalog::CatalogData data_;
  catalog::CatalogState state_;
  std::optional<TimePoint> refreshed_time_;  // this process's last refresh
  std::set<std::string> pending_;            // seen, not known, not in flight
  std::set<std::string> in_flight_;
  std::optional<TimePoint> failed_at_;
  std::optional<text::Secret> refused_token_;  // the token Square refused ITEMS_READ to
  std::optional<TimePoint> refused_at_;
  bool wanted_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;  // last: it uses the rest
};

}  // namespace mirevo
