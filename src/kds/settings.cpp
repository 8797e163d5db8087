/*
 * Reads, checks and writes the display settings, two texts and two colours kept as one JSON
 * object. Input on its way to a save goes through chosen_settings, which swaps unusable values for
 * defaults; loading repairs each member on its own, so one bad value does not cost the others.
 * KdsSettingsFile runs the free load and save functions under its lock, which they do not take
 * themselves.
 */
#include "kds/settings.h"

#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "files/local_file.h"
#include "text/unicode.h"

namespace mirevo {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The pointer looks into the object, so it holds only while that object lives unchanged. Null
// covers both a missing key and a value of another type.
const Json* text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// A stored text that is not empty, then trimmed: a brand of blanks loads empty.
std::string stored_text(const Json& object, const char* key, std::string_view fallback) {
  const Json* value = text_member(object, key);
  const std::string_view chosen =
      value && !value->get_ref<const std::string&>().empty()
          ? std::string_view{value->get_ref<const std::string&>()}
          : fallback;
  return std::string{trim_white_space(chosen)};
}

std::string stored_color(const Json& object, const char* key, std::string_view fallback) {
  const Json* value = text_member(object, key);
  return normalize_hex(value ? std::optional<std::string_view>{value->get_ref<const std::string&>()}
                             : std::nullopt,
                       fallback);
}

// Trims before testing for empty, unlike stored_text: a brand of blanks entered here becomes the
// fallback.
std::string trimmed_or(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = trim_white_space(text);
  return std::string{trimmed.empty() ? fallback : trimmed};
}

}  // namespace

KdsSettings default_settings() { return KdsSettings{}; }

std::string normalize_hex(std::optional<std::string_view> value, std::string_view fallback) {
  const auto upper = upper_ascii(trim_white_space(value.value_or(std::string_view{})));
  // The size is tested before the first character is read, and the digit search starts after the
  // '#'. So " #1a2b3c " gives "#1A2B3C", while "#abc" has size 4 and gives the fallback, itself
  // returned unchecked.
  const bool valid = upper && upper->size() == 7 && (*upper)[0] == '#' &&
                     upper->find_first_not_of("0123456789ABCDEF", 1) == std::string::npos;
  return valid ? *upper : std::string{fallback};
}

KdsSettings chosen_settings(std::string_view brand, std::string_view title,
                            std::string_view primary_color, std::string_view accent_color) {
  return KdsSettings{trimmed_or(brand, DEFAULT_BRAND), trimmed_or(title, DEFAULT_TITLE),
                     normalize_hex(primary_color, DEFAULT_PRIMARY_COLOR),
                     normalize_hex(accent_color, DEFAULT_ACCENT_COLOR)};
}

KdsSettings load_settings(const fs::path& file) {
  const std::optional<Json> stored = files::read_local_json(file);
  // No document, or JSON that is not an object, such as an array, gives the full defaults.
  if (!stored || !stored->is_object()) return default_settings();
  return KdsSettings{stored_text(*stored, "brand", DEFAULT_BRAND),
                     stored_text(*stored, "title", DEFAULT_TITLE),
                     stored_color(*stored, "primary_color", DEFAULT_PRIMARY_COLOR),
                     stored_color(*stored, "accent_color", DEFAULT_ACCENT_COLOR)};
}

// Writes the values as given, without checking them, and replaces the whole document, so other
// keys in the file are lost.
void save_settings(const fs::path& file, const KdsSettings& settings) {
  nlohmann::ordered_json document;
  document["brand"] = settings.brand;
  document["title"] = settings.title;
  document["primary_color"] = settings.primary_color;
  document["accent_color"] = settings.accent_color;
  const std::string text = files::local_file_text(document);
  // The one write of the settings file: never half written, durable once done.
  try {
    files::replace_file(file, text);
  } catch (const fs::filesystem_error& e) {
    // Only filesystem errors become a ServiceError; other exceptions pass through unchanged.
    throw ServiceError(FailureKind::save,
                       "saving the display settings file " + file.string() + " failed", e.what(),
                       e.code());
  }
}

KdsSettings KdsSettingsFile::load() const {
  const std::lock_guard hold{lock_};
  return load_settings(file_);
}

void KdsSettingsFile::save(const KdsSettings& settings) {
  const std::lock_guard hold{lock_};
  save_settings(file_, settings);
}

}  // namespace mirevo
