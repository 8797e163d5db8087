// The board's settings for the whole kitchen, so that a ticket turns amber and
// red at the same age on every screen: kept by the service in
// kds_board_settings.json in the data folder, beside (not in) the display
// settings file. Replaced in one step on every save, under the file's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

namespace mirevo {

struct BoardSettings {
  std::int64_t amber_minutes = 5;            // a ticket this old turns amber
  std::int64_t red_minutes = 10;             // and this old red; always after amber
  std::int64_t scheduled_lead_minutes = 15;  // a scheduled order shows this long before it is due
};

inline constexpr std::int64_t BOARD_MINUTES_MIN = 1;
inline constexpr std::int64_t BOARD_MINUTES_MAX = 240;
inline constexpr std::int64_t LEAD_MINUTES_MAX = 1440;

// The file's path in the data folder.
[[nodiscard]] std::filesystem::path board_settings_file(const std::filesystem::path& data_dir);

class BoardSettingsFile {
 public:
  explicit BoardSettingsFile(std::filesystem::path file) : file_(std::move(file)) {}

  // Never fails: a missing or malformed file gives the defaults, a member
  // that is not a whole number in range the default of that member, and a
  // red that is not after amber both thresholds' defaults. Never writes.
  [[nodiscard]] BoardSettings load() const;
  // Writes the three members through a temporary file renamed onto the
  // file. Throws ServiceError (kind save); the file then stays as it was.
  void save(const BoardSettings& settings);

 private:
  std::filesystem::path file_;
  mutable std::mutex lock_;  // a load never meets a rename (Windows refuses one onto an open file)
};

// amber_minutes, red_minutes, scheduled_lead_minutes.
[[nodiscard]] nlohmann::ordered_json board_settings_json(const BoardSettings& settings);

}  // namespace mirevo
