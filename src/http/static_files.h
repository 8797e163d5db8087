// Files of the front end's assets folder, confined to that folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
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

// What a client may send back to learn whether its copy is still current:
// an entity tag from the file's size and write time, and that time. Empty
// when the file cannot be looked at.
struct Validators {
  std::string etag;
  std::string last_modified;  // an HTTP date
  std::chrono::sys_seconds modified{};
};
[[nodiscard]] Validators file_validators(const std::filesystem::path& file);
// Whether the request's If-None-Match (or, without it, If-Modified-Since)
// says that the client's copy is the current one.
[[nodiscard]] bool not_modified(const Request& request, const Validators& validators);

// The route under "/assets/": GET and HEAD answer the file, or 304 without a
// body when the client's copy is current (ETag, Last-Modified, no-cache); a
// missing one 404 with the error body, any other method 405.
[[nodiscard]] Route assets_route(const std::filesystem::path& assets_dir);

}  // namespace mirevo::http
