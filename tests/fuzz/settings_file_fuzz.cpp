// The display settings file as found on disk, fed arbitrary bytes: loading
// never fails, gives trimmed texts and colours of the one valid form, and
// what is saved loads back the same.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "kds/settings.h"
#include "routes/kds_settings.h"
#include "text/unicode.h"

namespace {

namespace fs = std::filesystem;
using mirevo::KdsSettings;

bool is_colour(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool same(const KdsSettings& a, const KdsSettings& b) {
  return a.brand == b.brand && a.title == b.title && a.primary_color == b.primary_color &&
         a.accent_color == b.accent_color;
}

void check_loaded(const KdsSettings& settings) {
  for (const std::string* text : {&settings.brand, &settings.title}) {
    FUZZ_CHECK(mirevo::fuzz::well_formed_utf8(*text));
    FUZZ_CHECK(mirevo::trim_white_space(*text) == *text);
  }
  FUZZ_CHECK(is_colour(settings.primary_color));
  FUZZ_CHECK(is_colour(settings.accent_color));
  mirevo::fuzz::check_dumps_as_json(mirevo::settings_reply(settings));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = mirevo::fuzz::scratch().path() / "kds_settings.json";
  {
    std::ofstream out{file, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  const KdsSettings loaded = mirevo::load_settings(file);
  check_loaded(loaded);
  FUZZ_CHECK(same(loaded, mirevo::load_settings(file)));  // loading never writes

  mirevo::save_settings(file, loaded);
  const KdsSettings reloaded = mirevo::load_settings(file);
  // An empty text is stored as empty, which loads as the default.
  if (!loaded.brand.empty() && !loaded.title.empty()) FUZZ_CHECK(same(reloaded, loaded));
  check_loaded(reloaded);
  return 0;
}
