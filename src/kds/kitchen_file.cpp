/*
 * Replaces a settings file through files::replace_file and turns a filesystem error into a
 * ServiceError of kind save; any other exception passes through unchanged.
 */
#include "kds/kitchen_file.h"

#include "base/failure.h"
#include "files/local_file.h"

namespace mirevo {

void save_kitchen_file(const std::filesystem::path& file, const std::string& text, std::string_view what) {
  try {
    files::replace_file(file, text);
  } catch (const std::filesystem::filesystem_error& e) {
    throw ServiceError(FailureKind::save,
                       "saving the " + std::string(what) + " file " + file.string() + " failed", e.what(),
                       e.code());
  }
}

}  // namespace mirevo
