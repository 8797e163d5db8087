// The settings a test gives the service or the Square client, built directly:
// nothing is read from the process environment, so every setting a test does
// not name is absent, whatever the environment of the test run holds.
#pragma once

#include <optional>
#include <string>

#include "config/settings.h"
#include "support/fake_square.h"

namespace mirevo::test {

// Square's two hosts pointed at fakes (production optional), the
// application ID given, every other setting absent.
inline config::Settings fake_square_settings(const FakeSquare& sandbox,
                                             const FakeSquare* production = nullptr,
                                             std::optional<std::string> application_id = "app-id") {
  config::Settings settings;
  settings.square_sandbox_base_url = sandbox.base_url();
  if (production) settings.square_production_base_url = production->base_url();
  settings.square_application_id = std::move(application_id);
  return settings;
}

// The same with the configured credentials a fetch uses while no account is
// connected.
inline config::Settings with_configured_credentials(config::Settings settings,
                                                    std::string access_token = "tok",
                                                    std::string location_id = "L1") {
  settings.square_access_token = std::move(access_token);
  settings.square_location_id = std::move(location_id);
  return settings;
}

}  // namespace mirevo::test
