#include "routes/kds_settings.h"

#include <mutex>
#include <system_error>

#include "files/local_file.h"
#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "kds/state_store.h"
#include "text/unicode.h"

namespace mirevo {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Held by every load and save, so a load never reads a half-written file.
std::mutex SETTINGS_LOCK;

struct KdsSettingsUpdate {
  std::string brand, title, primary_color, accent_color;
};

// Absent members take their defaults; null or another type is a 422.
const auto SETTINGS_BODY =
    http::Body<KdsSettingsUpdate>("KdsSettingsUpdate")
        .optional_text("brand", &KdsSettingsUpdate::brand, std::string{DEFAULT_BRAND})
        .optional_text("title", &KdsSettingsUpdate::title, std::string{DEFAULT_TITLE})
        .optional_text("primary_color", &KdsSettingsUpdate::primary_color,
                       std::string{DEFAULT_PRIMARY_COLOR})
        .optional_text("accent_color", &KdsSettingsUpdate::accent_color,
                       std::string{DEFAULT_ACCENT_COLOR});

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

std::string trimmed_or(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = trim_white_space(text);
  return std::string{trimmed.empty() ? fallback : trimmed};
}

http::Response get_kds_settings(const fs::path& file) {
  return http::json_ok(settings_reply(load_settings(file)));
}

http::Response update_kds_settings(const fs::path& file, const http::Request& request) {
  const KdsSettingsUpdate body = SETTINGS_BODY.read(request);
  const KdsSettings settings{trimmed_or(body.brand, DEFAULT_BRAND),
                             trimmed_or(body.title, DEFAULT_TITLE),
                             normalize_hex(body.primary_color, DEFAULT_PRIMARY_COLOR),
                             normalize_hex(body.accent_color, DEFAULT_ACCENT_COLOR)};
  save_settings(file, settings);
  return http::json_ok(settings_reply(settings));
}

}  // namespace

KdsSettings default_settings() { return KdsSettings{}; }

std::string normalize_hex(std::optional<std::string_view> value, std::string_view fallback) {
  const auto upper = upper_ascii(trim_white_space(value.value_or(std::string_view{})));
  const bool valid = upper && upper->size() == 7 && (*upper)[0] == '#' &&
                     upper->find_first_not_of("0123456789ABCDEF", 1) == std::string::npos;
  return valid ? *upper : std::string{fallback};
}

KdsSettings load_settings(const fs::path& file) {
  std::optional<Json> stored;
  {
    const std::lock_guard hold{SETTINGS_LOCK};
    stored = files::read_local_json(file);
  }
  if (!stored || !stored->is_object()) return default_settings();
  return KdsSettings{stored_text(*stored, "brand", DEFAULT_BRAND),
                     stored_text(*stored, "title", DEFAULT_TITLE),
                     stored_color(*stored, "primary_color", DEFAULT_PRIMARY_COLOR),
                     stored_color(*stored, "accent_color", DEFAULT_ACCENT_COLOR)};
}

void save_settings(const fs::path& file, const KdsSettings& settings) {
  nlohmann::ordered_json document;
  document["brand"] = settings.brand;
  document["title"] = settings.title;
  document["primary_color"] = settings.primary_color;
  document["accent_color"] = settings.accent_color;
  const std::string text = files::local_file_text(document);
  const std::lock_guard hold{SETTINGS_LOCK};
  files::replace_file(file, text);
}

nlohmann::ordered_json settings_reply(const KdsSettings& settings) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["brand"] = settings.brand;
  body["title"] = settings.title;
  body["primary_color"] = settings.primary_color;
  body["accent_color"] = settings.accent_color;
  return body;
}

void setup_kds_settings(ServiceContext& context) {
  context.settings_path = config::data_dir() / "kds_settings.json";
}

void add_kds_settings_routes(http::RouteTable& table, ServiceContext& context) {
  http::RouteGroup group{table, "/kds-settings", KDS_SETTINGS_TAG};
  const fs::path file = context.settings_path;
  http::Route& get = group.add(
      "GET", "", [file](const http::Request&) { return get_kds_settings(file); },
      "get_kds_settings");
  get.summary = "The display settings";
  http::Route& put = group.add(
      "PUT", "",
      [file](const http::Request& request) { return update_kds_settings(file, request); },
      "update_kds_settings");
  put.summary = "Replace the display settings; a member left out takes its default";
  put.body_schema = SETTINGS_BODY.schema();
}

}  // namespace mirevo
