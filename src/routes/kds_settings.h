// The display's branding settings under /kds-settings (kds/settings.h).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "http/types.h"
#include "kds/settings.h"

namespace mirevo {

inline constexpr const char* KDS_SETTINGS_TAG = "KDS Settings";

// ok, brand, title, primary_color, accent_color.
[[nodiscard]] nlohmann::ordered_json settings_reply(const KdsSettings& settings);

class Kitchen;

// GET and PUT of the kitchen's display settings file.
void register_kds_settings_routes(http::RouteTable& table, std::shared_ptr<Kitchen> kitchen);

}  // namespace mirevo
