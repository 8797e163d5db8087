// Files of the front end's assets folder, confined to that folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "http/types.h"

namespace mirevo::http {

[[nodiscard]] std::string_view content_type_for(const std::filesystem::path& file);

// The regular file that `relative` (raw, still percent-encoded) names inside
// `root`, or nothing when it names no file, a folder, or anything outside
// `root` (dot segments, encoded slashes or dots, backslashes, symbolic links
// that lead out). `root` must be canonical.
[[nodiscard]] std::optional<std::filesystem::path> resolve_asset(
    const std::filesystem::path& root, std::string_view relative);

// The route under "/assets/": GET and HEAD answer the file, a missing one 404
// with the error body, any other method 405.
[[nodiscard]] Route assets_route(const std::filesystem::path& assets_dir);

}  // namespace mirevo::http
