/*
 * Reads and replaces the four display texts kept in the kitchen's settings file. A GET loads the
 * file and a PUT saves to it, and both answer through settings_reply, so a screen gets the same
 * shape either way.
 */
#include "routes/kds_settings.h"

#include "http/fields.h"
#include "http/replies.h"
#include "http/route_group.h"
#include "kds/kitchen.h"

namespace mirevo {

namespace {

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

http::Response get_kds_settings(const KdsSettingsFile& file) {
  return http::json_ok(settings_reply(file.load()));
}

// This replaces rather than merges: a body with just a title sets the brand and both colors back
// to their defaults. The reply shows what chosen_settings made of the body, which is what was
// saved, and is built after the save so that a save that throws is not answered with ok.
http::Response update_kds_settings(KdsSettingsFile& file, const http::Request& request) {
  const KdsSettingsUpdate body = SETTINGS_BODY.read(request);
  const KdsSettings settings =
      chosen_settings(body.brand, body.title, body.primary_color, body.accent_color);
  file.save(settings);
  return http::json_ok(settings_reply(settings));
}

}  // namespace

// The ordered JSON type keeps the members in the order they are assigned here.
nlohmann::ordered_json settings_reply(const KdsSettings& settings) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["brand"] = settings.brand;
  body["title"] = settings.title;
  body["primary_color"] = settings.primary_color;
  body["accent_color"] = settings.accent_color;
  return body;
}

void register_kds_settings_routes(http::RouteTable& table, std::shared_ptr<Kitchen> kitchen) {
  http::RouteGroup group{table, "/kds-settings", KDS_SETTINGS_TAG};
  // This pointer leads to the settings file inside the kitchen but shares ownership of the kitchen
  // itself, so the handlers holding it keep the whole kitchen alive and never delete the file
  // object separately.
  const std::shared_ptr<KdsSettingsFile> file(kitchen, &kitchen->display_settings());
  http::Route& get = group.add(
      http::LOCAL_WORKER, "GET", "", [file](const http::Request&) { return get_kds_settings(*file); },
      "get_kds_settings");
  get.summary = "The display settings";
  http::Route& put = group.add(
      http::LOCAL_WORKER, "PUT", "",
      [file](const http::Request& request) { return update_kds_settings(*file, request); },
      "update_kds_settings");
  put.summary = "Replace the display settings; a member left out takes its default";
  put.body_schema = SETTINGS_BODY.schema();
}

}  // namespace mirevo
