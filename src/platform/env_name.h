// Shared by both halves of the platform layer.
#pragma once

#include <string_view>

namespace mirevo::platform::detail {

// Empty names and names holding '=' or NUL cannot live in an environment.
[[nodiscard]] inline bool is_env_name(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

}  // namespace mirevo::platform::detail
