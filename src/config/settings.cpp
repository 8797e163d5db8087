/*
 * Copies the service's variables into one Settings value through get_env. It is a snapshot: later
 * changes to the environment do not reach it, so both `.env` loads must come before the call.
 */
#include "config/settings.h"

#include "config/config.h"
#include "text/unicode.h"

namespace mirevo::config {
namespace {

std::optional<std::string> trimmed_env(const std::string& name) {
  const std::optional<std::string> value = get_env(name);
  // Keeps unset apart from blank: an unset variable gives nullopt, while one of spaces gives "".
  if (!value) return std::nullopt;
  return std::string{trim_white_space(*value)};
}

}  // namespace

Settings read_settings() {
  Settings settings;
  settings.square_access_token = trimmed_env("SQUARE_ACCESS_TOKEN");
  settings.square_location_id = trimmed_env("SQUARE_LOCATION_ID");
  settings.square_environment = trimmed_env("SQUARE_ENVIRONMENT");
  settings.square_application_id = trimmed_env("SQUARE_APPLICATION_ID");
  settings.square_oauth_redirect_uri = trimmed_env("SQUARE_OAUTH_REDIRECT_URI");
  settings.square_production_base_url = trimmed_env("SQUARE_PRODUCTION_BASE_URL");
  settings.square_sandbox_base_url = trimmed_env("SQUARE_SANDBOX_BASE_URL");
  // Bypasses trimmed_env, so surrounding white space survives.
  settings.frontend_url = get_env("FRONTEND_URL");
  settings.allowed_hosts = trimmed_env("MIREVO_ALLOWED_HOSTS");
  settings.require_pairing = trimmed_env("MIREVO_REQUIRE_PAIRING");
  return settings;
}

}  // namespace mirevo::config
