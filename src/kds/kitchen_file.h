// The one save of a kitchen-wide settings file (board timers, stations,
// pickup, Square write-back): the text replaces the file durably, and a
// failure is the service's own, naming the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mirevo {

// Throws ServiceError (kind save) "saving the WHAT file PATH failed" with the
// OS error as its cause.
void save_kitchen_file(const std::filesystem::path& file, const std::string& text, std::string_view what);

}  // namespace mirevo
