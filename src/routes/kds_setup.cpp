#include "routes/kds_setup.h"

#include <array>
#include <string_view>

#include "http/replies.h"
#include "http/route_group.h"
#include "routes/kds_orders.h"
#include "square/oauth.h"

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

namespace {

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// A present but blank setting counts as not given and hides the built-in
// default, as it does where the settings are used.
SetupSetting setup_setting(const config::Settings& settings, const std::string& name) {
  const auto state = [](const std::optional<std::string>& value, std::string_view built_in) {
    return SetupSetting{.set = given(value), .built_in = !value && !built_in.empty()};
  };
  if (name == "SQUARE_APPLICATION_ID") {
    return state(settings.square_application_id, DEFAULT_SQUARE_APPLICATION_ID);
  }
  if (name == "SQUARE_OAUTH_REDIRECT_URI") {
    return state(settings.square_oauth_redirect_uri, DEFAULT_SQUARE_REDIRECT_URI);
  }
  if (name == "SQUARE_ACCESS_TOKEN") return state(settings.square_access_token, {});
  if (name == "SQUARE_LOCATION_ID") return state(settings.square_location_id, {});
  return {};
}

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
    for (std::string_view name : way.settings) {
      const SetupSetting setting = setup_setting(settings, std::string{name});
      ready = ready && (setting.set || setting.built_in);
      names.push_back(name);
      body["settings"].push_back({{"name", name}, {"set", setting.set}, {"built_in", setting.built_in}});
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

void register_kds_setup_routes(http::RouteTable& table, std::shared_ptr<SquareClient> client) {
  http::RouteGroup group{table, "/kds", KDS_TAG};
  http::Route& get = group.add(
      "GET", "/setup",
      [client](const http::Request&) {
        return http::json_ok(
            kds_setup_reply(client->configuration(), client->active_connection().has_value()));
      },
      "get_kds_setup");
  get.summary = "How Square is connected or can be: the settings given (names only, never values)";
}

}  // namespace mirevo
