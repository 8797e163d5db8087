/*
 * Keeps the board's age thresholds in a JSON file and checks them on the way in. A load judges
 * each number by itself and then amber and red as a pair, while a save writes what it is given.
 * Both touch the file under the same lock.
 */
#include "kds/board_settings.h"

#include "base/failure.h"
#include "config/data_files.h"
#include "files/local_file.h"
#include "kds/kitchen_file.h"

namespace mirevo {
namespace fs = std::filesystem;
namespace {

// Both ends of the range count as inside. A 5.0 in the file is parsed as floating point, so it
// gives the fallback too.
std::int64_t whole_in(const nlohmann::json& stored, const char* key, std::int64_t lowest,
                      std::int64_t highest, std::int64_t fallback) {
  const auto it = stored.find(key);
  if (it == stored.end() || !it->is_number_integer()) return fallback;
  const auto value = it->get<std::int64_t>();
  return value >= lowest && value <= highest ? value : fallback;
}

}  // namespace

fs::path board_settings_file(const fs::path& data_dir) {
  return data_dir / config::BOARD_SETTINGS_FILE;
}

BoardSettings BoardSettingsFile::load() const {
  std::optional<nlohmann::json> stored;
  {
    // The lock covers the read alone; the checks below work on this thread's own copy.
    const std::lock_guard hold{lock_};
    stored = files::read_local_json(file_);
  }
  const BoardSettings defaults;
  if (!stored || !stored->is_object()) return defaults;
  BoardSettings settings;
  settings.amber_minutes = whole_in(*stored, "amber_minutes", BOARD_MINUTES_MIN, BOARD_MINUTES_MAX,
                                    defaults.amber_minutes);
  settings.red_minutes = whole_in(*stored, "red_minutes", BOARD_MINUTES_MIN, BOARD_MINUTES_MAX,
                                  defaults.red_minutes);
  // Each may be in range and the pair still wrong: a stored amber of 12 with no red gives 12 and
  // 10, so both return to 5 and 10.
  if (settings.red_minutes <= settings.amber_minutes) {
    settings.amber_minutes = defaults.amber_minutes;
    settings.red_minutes = defaults.red_minutes;
  }
  settings.scheduled_lead_minutes = whole_in(*stored, "scheduled_lead_minutes", 0, LEAD_MINUTES_MAX,
                                             defaults.scheduled_lead_minutes);
  return settings;
}

void BoardSettingsFile::save(const BoardSettings& settings) {
  const std::string text = files::local_file_text(board_settings_json(settings));
  // The text is ready by now, so loads wait for the file write and nothing else.
  const std::lock_guard hold{lock_};
  save_kitchen_file(file_, text, "board settings");
}

nlohmann::ordered_json board_settings_json(const BoardSettings& settings) {
  nlohmann::ordered_json out;
  out["amber_minutes"] = settings.amber_minutes;
  out["red_minutes"] = settings.red_minutes;
  out["scheduled_lead_minutes"] = settings.scheduled_lead_minutes;
  return out;
}

}  // namespace mirevo
