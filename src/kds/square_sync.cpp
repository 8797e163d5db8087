#include "kds/square_sync.h"

#include "base/failure.h"
#include "files/local_file.h"
#include "kds/kitchen_file.h"

namespace mirevo {
namespace {

bool flag_in(const nlohmann::json& stored, const char* key, bool fallback) {
  const auto it = stored.find(key);
  return it != stored.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

SquareSyncSettings SquareSyncFile::load() const {
  const SquareSyncSettings defaults;
  if (file_.empty()) return defaults;
  std::optional<nlohmann::json> stored;
  {
    const std::lock_guard hold{lock_};
    stored = files::read_local_json(file_);
  }
  if (!stored || !stored->is_object()) return defaults;
  SquareSyncSettings settings;
  settings.mark_ready = flag_in(*stored, "mark_ready", defaults.mark_ready);
  settings.complete_on_handoff =
      flag_in(*stored, "complete_on_handoff", defaults.complete_on_handoff);
  const auto grace = stored->find("grace_seconds");
  if (grace != stored->end() && grace->is_number_integer()) {
    const auto value = grace->get<std::int64_t>();
    if (value >= 0 && value <= GRACE_SECONDS_MAX) settings.grace_seconds = value;
  }
  return settings;
}

void SquareSyncFile::save(const SquareSyncSettings& settings) {
  if (file_.empty()) {
    throw ServiceError(FailureKind::save, "the kitchen keeps no Square sync settings file");
  }
  const std::string text = files::local_file_text(square_sync_json(settings));
  const std::lock_guard hold{lock_};
  save_kitchen_file(file_, text, "Square sync settings");
}

nlohmann::ordered_json square_sync_json(const SquareSyncSettings& settings) {
  nlohmann::ordered_json out;
  out["mark_ready"] = settings.mark_ready;
  out["grace_seconds"] = settings.grace_seconds;
  out["complete_on_handoff"] = settings.complete_on_handoff;
  return out;
}

}  // namespace mirevo
