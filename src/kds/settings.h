// The display's branding settings, kept in kds_settings.json in the data
// folder. Every load and save of one KdsSettingsFile holds its lock; nothing
// is cached between calls.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mirevo {

inline constexpr std::string_view DEFAULT_BRAND = "KDS";
inline constexpr std::string_view DEFAULT_TITLE = "KITCHEN DISPLAY";
inline constexpr std::string_view DEFAULT_PRIMARY_COLOR = "#FF2EA6";
inline constexpr std::string_view DEFAULT_ACCENT_COLOR = "#111118";

struct KdsSettings {
  std::string brand{DEFAULT_BRAND};
  std::string title{DEFAULT_TITLE};
  std::string primary_color{DEFAULT_PRIMARY_COLOR};
  std::string accent_color{DEFAULT_ACCENT_COLOR};
};

[[nodiscard]] KdsSettings default_settings();

// The value trimmed and upper-cased when it is then "#" and six of 0-9A-F;
// otherwise the fallback. nullopt counts as the empty text.
[[nodiscard]] std::string normalize_hex(std::optional<std::string_view> value,
                                        std::string_view fallback);

// The settings a change asks for: brand and title trimmed, each taking its
// default when that leaves nothing; the colours by normalize_hex.
[[nodiscard]] KdsSettings chosen_settings(std::string_view brand, std::string_view title,
                                          std::string_view primary_color,
                                          std::string_view accent_color);

// Never fails: a missing or malformed file gives the defaults, a bad member
// the default of that setting alone. Never writes.
[[nodiscard]] KdsSettings load_settings(const std::filesystem::path& file);
// Rewrites the file in place (folder created first), members in table order.
// Throws ServiceError (kind save) when it cannot; the file stays as it was.
void save_settings(const std::filesystem::path& file, const KdsSettings& settings);

// The settings file of a running service: its loads and saves one at a
// time, so a load never reads a file a save is replacing.
class KdsSettingsFile {
 public:
  explicit KdsSettingsFile(std::filesystem::path file) : file_(std::move(file)) {}
  [[nodiscard]] KdsSettings load() const;
  void save(const KdsSettings& settings);

 private:
  std::filesystem::path file_;
  mutable std::mutex lock_;
};

}  // namespace mirevo
