// The fast way to pick a listing's entries out of the ticket state file: a
// validating SIMD parser over the whole text, building only the entries
// asked for. At 50,000 stored orders this is the difference between a
// listing that costs one slow parse and one that costs a few milliseconds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "json/parser_pool.h"

namespace mirevo {

// Extra bytes past the text that the parser reads; a buffer with this much
// spare capacity is parsed in place.
inline constexpr std::size_t STATE_TEXT_PADDING = 64;

// The document's `orders` holding only the wanted entries, exactly as parsing
// the whole text with nlohmann::json and then picking would give them: a
// document that is not an object, or whose `orders` is missing or not an
// object, gives an empty object; of duplicate keys the last one counts.
// nullopt when this parser refuses the text (invalid JSON, too deep, a number
// it cannot hold): the caller then decides the slow way, so what counts as
// valid never differs from the rest of the store.
[[nodiscard]] std::optional<nlohmann::json> fast_wanted_orders(
    ParserLease& parser, const std::string& text,
    const std::unordered_set<std::string_view>& wanted);

// A parser for the state file, with a text buffer to read the file into; a
// few are kept for the next listings.
[[nodiscard]] ParserLease lease_state_parser();

}  // namespace mirevo
