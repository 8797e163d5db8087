// The assembly: runs every start-up step in order and builds the route table,
// the front-end routes last so the catch-all takes only what nothing else did.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "http/app.h"
#include "platform/platform.h"
#include "routes/context.h"

namespace mirevo {

inline constexpr std::string_view PRODUCT_NAME = "Mirevo";
inline constexpr std::string_view API_TITLE = "Mirevo API";
inline constexpr std::string_view API_VERSION = "1.1.0";

class Service {
 public:
  // Throws when a start-up step fails (a .env file that is not UTF-8, a data
  // folder that cannot be made, an unusable or unreachable database).
  explicit Service(config::RunLayout layout);

  [[nodiscard]] const http::App& app() const noexcept { return *app_; }
  [[nodiscard]] ServiceContext& context() noexcept { return context_; }
  [[nodiscard]] const std::filesystem::path& frontend_dir() const noexcept { return frontend_dir_; }

  // Locks the data folder for the rest of this process's life, so that two
  // copies never write the same files (whatever port or network each one
  // has). The message for the user when another copy holds it; nullopt when
  // locked, or when the lock cannot be had for another reason (logged: such
  // a folder cannot be written by either copy).
  [[nodiscard]] std::optional<std::string> lock_data_folder();

 private:
  platform::FileHandle data_folder_lock_;
  ServiceContext context_;
  std::filesystem::path frontend_dir_;
  std::unique_ptr<http::App> app_;
};

// The catch-all's answer for a decoded path without its leading "/".
[[nodiscard]] bool is_reserved_path(std::string_view full_path);
[[nodiscard]] http::Response commercial_spa_fallback(const std::filesystem::path& index_file,
                                                     std::string_view full_path);

}  // namespace mirevo
