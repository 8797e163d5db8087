// The composition root: runs every start-up step in order, builds what the
// route modules share (the database engine, the Square client, the pending
// authorisations, the settings) and the route table, the front-end routes
// last so the catch-all takes only what nothing else did.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/settings.h"
#include "db/database.h"
#include "http/app.h"
#include "http/connection_table.h"
#include "kds/kitchen_record.h"
#include "kds/shared_poll.h"
#include "platform/platform.h"

namespace mirevo {

namespace devices {
class Pairing;
}
namespace http {
class EventHub;
}

class Kitchen;
class SqlKitchenRecord;
class SquareClient;
class SquareCatalog;
class PendingPkce;

// What the composition root makes once and the route modules share for the
// life of the process. Nothing here caches a file or a row: stores read afresh.
struct ServiceContext {
  config::RunLayout layout;
  std::string database_url;  // never shown: it may carry a password
  config::Settings settings;
  std::unique_ptr<db::Database> engine;
  std::filesystem::path settings_path;  // kds_settings.json
  std::filesystem::path state_path;     // kds_square_state.json
  // The one Square API client (it coordinates token refreshes).
  std::shared_ptr<SquareClient> square_client;
  // Square's catalog as the kitchen keeps it, for the stations' item and
  // category rules; after the client, so it goes first.
  std::shared_ptr<SquareCatalog> catalog;
  // Authorisations waiting for their callback, in memory only, so a restart
  // loses them.
  std::shared_ptr<PendingPkce> pending_pkce;
  // The paired tablets, loaded from the data folder.
  std::shared_ptr<devices::Pairing> pairing;
  // The screens' event streams, which the kitchen's live feed sends to.
  std::shared_ptr<http::EventHub> event_hub;
  // The kitchen: the state store and its change sequence, the settings
  // files and the live feed, which every /kds route module is handed.
  std::shared_ptr<Kitchen> kitchen;
  // The kitchen's event record, which the reports read.
  std::shared_ptr<SqlKitchenRecord> record;
  // The addresses paired requests came from lately, for the server's larger
  // connection cap of a paired device.
  std::shared_ptr<http::RecentAddresses> paired_addresses = std::make_shared<http::RecentAddresses>();
};

inline constexpr std::string_view PRODUCT_NAME = "Mirevo";
inline constexpr std::string_view API_TITLE = "Mirevo API";
inline constexpr std::string_view API_VERSION = "1.1.0";

class Service {
 public:
  // Throws when a start-up step fails (a .env file that is not UTF-8, a data
  // folder that cannot be made, an unusable or unreachable database). The
  // settings are read from the environment once both .env files are loaded,
  // unless they are given (tests).
  // `poll` times the kitchen's shared poll of Square (tests shorten it).
  // `recording` times the retries of the kitchen's record (tests shorten them).
  explicit Service(config::RunLayout layout,
                   std::optional<config::Settings> settings = std::nullopt,
                   SharedPollOptions poll = {}, RecorderOptions recording = {});

  [[nodiscard]] const http::App& app() const noexcept { return *app_; }
  [[nodiscard]] ServiceContext& context() noexcept { return context_; }
  [[nodiscard]] const std::filesystem::path& frontend_dir() const noexcept { return frontend_dir_; }

  // Locks the data folder for the rest of this process's life, so that two
  // copies never write the same files (whatever port or network each one
  // has). nullopt when locked; else the message for the user: another copy
  // holds it, or the lock file cannot be used (a link, not a plain file,
  // another user's, unreadable), so the service must not start.
  [[nodiscard]] std::optional<std::string> lock_data_folder();

 private:
  platform::FileHandle data_folder_lock_;
  ServiceContext context_;
  std::filesystem::path frontend_dir_;
  std::unique_ptr<http::App> app_;
};

// The catch-all's answer for a decoded path without its leading "/".
[[nodiscard]] bool is_reserved_path(std::string_view full_path);
[[nodiscard]] http::Response commercial_spa_fallback(const std::filesystem::path& index_file,
                                                     std::string_view full_path);

}  // namespace mirevo
