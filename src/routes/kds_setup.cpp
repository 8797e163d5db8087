#include "routes/kds_setup.h"

#include <array>
#include <string_view>

#include "http/replies.h"
#include "http/route_group.h"
#include "routes/kds_orders.h"
#include "square/oauth.h"

namespace mirevo {
namespace {

// One setting: its variable, where the settings hold it, and the built-in
// value used when it is absent ("" for none).
struct SetupEntry {
  std::string_view name;
  std::optional<std::string> config::Settings::*member;
  std::string_view built_in;
};

struct Way {
  std::string_view name;
  std::array<SetupEntry, 2> settings;
};

// A Square application that the merchant signs in to, or an access token
// and location written into the settings file.
const std::array<Way, 2> WAYS{{
    {"application",
     {{{"SQUARE_APPLICATION_ID", &config::Settings::square_application_id,
        DEFAULT_SQUARE_APPLICATION_ID},
       {"SQUARE_OAUTH_REDIRECT_URI", &config::Settings::square_oauth_redirect_uri,
        DEFAULT_SQUARE_REDIRECT_URI}}}},
    {"access_token",
     {{{"SQUARE_ACCESS_TOKEN", &config::Settings::square_access_token, {}},
       {"SQUARE_LOCATION_ID", &config::Settings::square_location_id, {}}}}},
}};

// A present but blank setting counts as not given and hides the built-in
// default, as it does where the settings are used.
SetupSetting setup_setting(const config::Settings& settings, const SetupEntry& entry) {
  const std::optional<std::string>& value = settings.*entry.member;
  return SetupSetting{.set = value && !value->empty(),
                      .built_in = !value && !entry.built_in.empty()};
}

}  // namespace

nlohmann::ordered_json kds_setup_reply(const config::Settings& settings,
                                       bool has_active_connection) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["ways"] = nlohmann::ordered_json::array();
  body["settings"] = nlohmann::ordered_json::array();
  bool token_ready = false;
  for (const Way& way : WAYS) {
    bool ready = true;
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const SetupEntry& entry : way.settings) {
      const SetupSetting setting = setup_setting(settings, entry);
      ready = ready && (setting.set || setting.built_in);
      names.push_back(entry.name);
      body["settings"].push_back(
          {{"name", entry.name}, {"set", setting.set}, {"built_in", setting.built_in}});
    }
    if (way.name == "access_token") token_ready = ready;
    body["ways"].push_back({{"way", way.name}, {"settings", std::move(names)}, {"ready", ready}});
  }
  const std::string environment = environment_text(settings.square_environment.value_or(""));
  body["environment"] = environment.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(environment);
  body["docs"] = "/docs";
  // The listing takes the connected account first, the settings only without one.
  if (has_active_connection) {
    body["source"] = "connection";
  } else if (token_ready) {
    body["source"] = "settings";
    body["location_id"] = *settings.square_location_id;
  } else {
    body["source"] = nullptr;
  }
  return body;
}

void register_kds_setup_routes(http::RouteTable& table, std::shared_ptr<SquareClient> client,
                               std::function<bool()> write_blocked) {
  http::RouteGroup group{table, "/kds", KDS_TAG};
  // Reads the settings and the database only.
  http::Route& get = group.add(
      http::LOCAL_WORKER, "GET", "/setup",
      [client, write_blocked](const http::Request&) {
        nlohmann::ordered_json body =
            kds_setup_reply(client->configuration(), client->active_connection().has_value());
        if (write_blocked && write_blocked()) body["write_problem"] = RECONNECT_FOR_READY;
        return http::json_ok(body);
      },
      "get_kds_setup");
  get.summary = "How Square is connected or can be: the settings given (names only, never values)";
}

}  // namespace mirevo
