// The names of the files the service keeps in its data folder (data_dir()),
// each given here and nowhere else.
#pragma once

#include <string_view>

namespace mirevo::config {

inline constexpr std::string_view DATABASE_FILE = "kds.db";  // unless DATABASE_URL names another
inline constexpr std::string_view STATE_FILE = "kds_square_state.json";
inline constexpr std::string_view SETTINGS_FILE = "kds_settings.json";
inline constexpr std::string_view BOARD_SETTINGS_FILE = "kds_board_settings.json";
inline constexpr std::string_view STATIONS_FILE = "kds_stations.json";
inline constexpr std::string_view SQUARE_SYNC_FILE = "kds_square_sync.json";
inline constexpr std::string_view PICKUP_SETTINGS_FILE = "kds_pickup.json";
inline constexpr std::string_view PAIRED_DEVICES_FILE = "paired_devices.json";
inline constexpr std::string_view LOG_FILE = "mirevo.log";
inline constexpr std::string_view LOCK_FILE = "mirevo.lock";
inline constexpr std::string_view TOKEN_KEY_FILE = "token.key";  // not on Windows: DPAPI needs no key

}  // namespace mirevo::config
