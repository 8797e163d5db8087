#include "routes/kds_setup.h"

#include <array>
#include <string_view>

#include "config/config.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "routes/kds_orders.h"
#include "routes/square_oauth.h"
#include "square/client.h"

namespace mirevo {
namespace {

struct Way {
  std::string_view name;
  std::array<std::string_view, 2> settings;
};

// A Square application that the merchant signs in to, or an access token
// and location written into the settings file.
constexpr std::array<Way, 2> WAYS{{
    {"application", {"SQUARE_APPLICATION_ID", "SQUARE_OAUTH_REDIRECT_URI"}},
    {"access_token", {"SQUARE_ACCESS_TOKEN", "SQUARE_LOCATION_ID"}},
}};

}  // namespace

// The one place that reads the settings; a present but blank setting counts
// as not given, as it does where the settings are used.
SetupSetting read_setup_setting(const std::string& name) {
  SetupSetting setting;
  setting.set = !square_setting(name).empty();
  if (!setting.set) {
    if (name == "SQUARE_APPLICATION_ID") setting.built_in = !DEFAULT_SQUARE_APPLICATION_ID.empty();
    if (name == "SQUARE_OAUTH_REDIRECT_URI") setting.built_in = !DEFAULT_SQUARE_REDIRECT_URI.empty();
    // A present but blank variable hides the default where it is used.
    if (config::get_env(name)) setting.built_in = false;
  }
  return setting;
}

nlohmann::ordered_json kds_setup_reply(const SetupReader& read) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["ways"] = nlohmann::ordered_json::array();
  body["settings"] = nlohmann::ordered_json::array();
  for (const Way& way : WAYS) {
    bool ready = true;
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (std::string_view name : way.settings) {
      const SetupSetting setting = read(std::string{name});
      ready = ready && (setting.set || setting.built_in);
      names.push_back(name);
      body["settings"].push_back({{"name", name}, {"set", setting.set}, {"built_in", setting.built_in}});
    }
    body["ways"].push_back({{"way", way.name}, {"settings", std::move(names)}, {"ready", ready}});
  }
  const std::string environment = environment_text(square_setting("SQUARE_ENVIRONMENT"));
  body["environment"] = environment.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(environment);
  body["docs"] = "/docs";
  return body;
}

void add_kds_setup_routes(http::RouteTable& table, ServiceContext&) {
  http::RouteGroup group{table, "/kds", KDS_TAG};
  http::Route& get = group.add(
      "GET", "/setup", [](const http::Request&) { return http::json_ok(kds_setup_reply()); },
      "get_kds_setup");
  get.summary = "Which settings for connecting Square are given (names only, never values)";
}

}  // namespace mirevo
