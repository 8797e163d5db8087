// The one rule by which the service reads Square's timestamps.
#pragma once

#include <optional>
#include <string_view>

#include "json/document.h"
#include "text/utc_time.h"

namespace mirevo {

// YYYY-MM-DD, optionally followed by "T" or a blank and HH:MM, optional :SS
// with an optional fraction of any length (cut to microseconds), then an
// optional +HH:MM / -HH:MM; "Z" counts as +00:00 and no offset as UTC.
// nullopt for anything else, surrounding blanks and out-of-range fields
// included. The JSON form gives nullopt for every value that is not text.
[[nodiscard]] std::optional<UtcMicros> parse_square_datetime(std::string_view text);
[[nodiscard]] std::optional<UtcMicros> parse_square_datetime(JsonValue value);

}  // namespace mirevo
