// GET /kds/setup: what the first-run card on the board needs to say how to
// connect Square: the two ways, and which of their settings are given. It
// names the settings and never shows a value, since some are secrets.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "http/types.h"
#include "routes/context.h"

namespace mirevo {

// A setting's state: given (not blank), or taken from a built-in default.
struct SetupSetting {
  bool set = false;
  bool built_in = false;
};
using SetupReader = std::function<SetupSetting(const std::string& name)>;

// How the service reads its Square settings today.
[[nodiscard]] SetupSetting read_setup_setting(const std::string& name);

// ok, ways (each with its settings and whether it is ready), settings (each
// name with set and built_in), environment, docs.
[[nodiscard]] nlohmann::ordered_json kds_setup_reply(const SetupReader& read = read_setup_setting);

void add_kds_setup_routes(http::RouteTable& table, ServiceContext& context);

}  // namespace mirevo
