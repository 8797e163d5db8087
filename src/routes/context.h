// What the assembly makes once and the route modules share for the life of
// the process. Nothing here caches a file or a row: stores read afresh.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "db/database.h"

namespace mirevo {

class SquareClient;
class PendingPkce;
namespace devices {
class Pairing;
}

struct ServiceContext {
  config::RunLayout layout;
  std::string database_url;  // never shown: it may carry a password
  std::unique_ptr<db::Database> engine;
  std::filesystem::path settings_path;  // kds_settings.json
  std::filesystem::path state_path;     // kds_square_state.json
  // The one Square API client (it coordinates token refreshes); set by setup_kds.
  std::shared_ptr<SquareClient> square_client;
  // Authorisations waiting for their callback, in memory only; set by
  // setup_square_routes, so a restart loses them.
  std::shared_ptr<PendingPkce> pending_pkce;
  // The paired tablets; set by setup_pairing.
  std::shared_ptr<devices::Pairing> pairing;
};

}  // namespace mirevo
