// UTF-8 checks shared by every reader of outside text.
#pragma once

#include <string>
#include <string_view>

namespace mirevo {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

inline constexpr std::string_view UTF8_REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Each bad UTF-8 sequence (maximal subpart) becomes `replacement`.
[[nodiscard]] std::string replace_invalid_utf8(std::string_view text,
                                               std::string_view replacement = UTF8_REPLACEMENT);

}  // namespace mirevo
