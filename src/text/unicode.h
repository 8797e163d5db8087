// Text rules by the Unicode definitions, shared by the order conversion and
// the display settings. Texts are UTF-8; a byte that is not part of valid
// UTF-8 counts as a character that is neither white space nor a letter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirevo {

// White space removed from both ends: the Unicode space separators, line and
// paragraph separators, U+0085, and the ASCII controls 0x09-0x0D and 0x1C-0x1F.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The text upper-cased by the Unicode case rules, as far as the result can be
// ASCII: nullopt when a character is left whose upper case is not ASCII (such
// a text can never equal an ASCII key). Unicode white space becomes a blank.
[[nodiscard]] std::optional<std::string> upper_ascii(std::string_view text);

// The text under Unicode simple case folding (one character to one, the
// statuses C and S of the Unicode 14 case folding data): two texts fold to
// the same text when they differ only in case, "Straße" and "STRASSE"
// excepted (that takes full folding). Bytes that are not UTF-8 stay as they are.
[[nodiscard]] std::string fold_case(std::string_view text);

}  // namespace mirevo
