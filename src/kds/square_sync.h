// Whether the kitchen tells Square when an order is ready: kitchen-wide, kept
// in kds_square_sync.json in the data folder, replaced in one step on every
// save. Off by default: then the service never writes to Square.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

namespace mirevo {

struct SquareSyncSettings {
  bool mark_ready = false;          // move the order's fulfilments to PREPARED on completion
  std::int64_t grace_seconds = 10;  // the completion must stand this long first
  bool complete_on_handoff = true;  // and to COMPLETED when the guest has the food
};

inline constexpr std::int64_t GRACE_SECONDS_MAX = 60;

class SquareSyncFile {
 public:
  // An empty path: no file, always the defaults, and a save refused.
  explicit SquareSyncFile(std::filesystem::path file) : file_(std::move(file)) {}

  // Never fails: a missing or malformed file gives the defaults, a member of
  // the wrong type or out of range the default of that member. Never writes.
  [[nodiscard]] SquareSyncSettings load() const;
  // Throws ServiceError (kind save); the file then stays as it was.
  void save(const SquareSyncSettings& settings);

 private:
  std::filesystem::path file_;
  mutable std::mutex lock_;  // a load never meets a rename (Windows refuses one onto an open file)
};

// mark_ready, grace_seconds, complete_on_handoff.
[[nodiscard]] nlohmann::ordered_json square_sync_json(const SquareSyncSettings& settings);

}  // namespace mirevo
