// /pairing: the code the PC's own screen shows, a tablet entering it, and the
// list of paired devices; and the check that keeps unpaired devices on the
// network away from every other route.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/guard.h"
#include "config/settings.h"
#include "http/types.h"

namespace mirevo {

namespace devices {
class Pairing;
}

inline constexpr const char* PAIRING_TAG = "Pairing";
// The device token's cookie.
inline constexpr std::string_view DEVICE_COOKIE = "mirevo_device";

// The settings of this part: MIREVO_ALLOWED_HOSTS (names separated by
// commas) and MIREVO_REQUIRE_PAIRING ("false", "0", "no" or "off" turn
// pairing off; it is on otherwise).
struct NetworkSettings {
  std::vector<std::string> allowed_hosts;
  bool require_pairing = true;
};
[[nodiscard]] NetworkSettings network_settings(const config::Settings& settings);

// The Host names this machine answers to: its host name, the name before its
// first dot, NAME.local, and the configured ones, lower case.
[[nodiscard]] std::vector<std::string> own_host_names(const std::string& host_name,
                                                      const std::vector<std::string>& configured);

// The device token of the request's cookie, or "".
[[nodiscard]] std::string device_token(const http::Request& request);

// The paired devices of the data folder (a damaged list is moved aside and logged).
[[nodiscard]] std::shared_ptr<devices::Pairing> load_pairing(const std::filesystem::path& data_dir);
// `unpaired` is told the identity (device_identity) of each device unpaired,
// so that what it holds open ends with it.
void register_pairing_routes(http::RouteTable& table, std::shared_ptr<devices::Pairing> pairing,
                             bool pairing_required,
                             std::function<void(const std::string& identity)> unpaired = {});
// Who a request comes from, for what is kept per device: "" for this PC,
// "device " and the id for a paired device, else "address " and the peer
// address (pairing turned off).
[[nodiscard]] std::string device_identity(const devices::Pairing& pairing, const http::Request& request);
// The identity of the paired device with this id.
[[nodiscard]] std::string paired_device_identity(std::string_view device_id);

// The guard's device check: nullopt for a paired device, else the 401 that
// the front end answers with its pairing screen.
[[nodiscard]] std::optional<http::Response> unpaired_refusal(const devices::Pairing& pairing,
                                                             const http::Request& request);

// The guard's route check: a screen paired as a pickup screen gets only the
// pickup page (/pickup), its board (GET /kds/pickup) and feed (GET
// /kds/events?view=pickup), /health, /pairing/status and the front end's
// files; every other route answers 403.
[[nodiscard]] std::optional<http::Response> pickup_screen_refusal(const devices::Pairing& pairing,
                                                                  const http::Request& request,
                                                                  const http::Route& route);

}  // namespace mirevo
