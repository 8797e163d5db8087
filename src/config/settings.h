// The service's settings from the process environment, read once at start-up
// after both `.env` files are loaded (nothing but the `.env` loader writes the
// environment, so one read gives what a read at each use would). Values are
// kept as configured: each default is applied where the setting is used,
// because one setting may have different defaults for different uses.
#pragma once

#include <optional>
#include <string>

namespace mirevo::config {

struct Settings {
  // Trimmed; nullopt when the variable is absent. Present but blank gives "",
  // never the default.
  std::optional<std::string> square_access_token;         // SQUARE_ACCESS_TOKEN
  std::optional<std::string> square_location_id;          // SQUARE_LOCATION_ID
  std::optional<std::string> square_environment;          // SQUARE_ENVIRONMENT, case as given
  std::optional<std::string> square_application_id;       // SQUARE_APPLICATION_ID
  std::optional<std::string> square_oauth_redirect_uri;   // SQUARE_OAUTH_REDIRECT_URI
  std::optional<std::string> square_production_base_url;  // SQUARE_PRODUCTION_BASE_URL
  std::optional<std::string> square_sandbox_base_url;     // SQUARE_SANDBOX_BASE_URL
  // FRONTEND_URL exactly as given (not trimmed); nullopt when absent.
  std::optional<std::string> frontend_url;
  // Trimmed, as the other texts; their rules are the pairing module's.
  std::optional<std::string> allowed_hosts;    // MIREVO_ALLOWED_HOSTS
  std::optional<std::string> require_pairing;  // MIREVO_REQUIRE_PAIRING
};

// Reads every setting above from the environment now. DATABASE_URL is not
// among them: it is read once, after the first `.env` file and before the
// second (load_first_env_and_database_url).
[[nodiscard]] Settings read_settings();

}  // namespace mirevo::config
