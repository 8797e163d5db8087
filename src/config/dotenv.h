// The `.env` file grammar (the rules below). Pure: the caller supplies the
// text and a view of the process environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo::dotenv {

struct Entry {
  std::string name;
  std::string value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// A variable of the process environment; nullopt when it is absent.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// Every binding of the file in file order; a name defined twice appears
// twice (the later one is the file's value).
//
// - NAME=value, optional blanks around '=', optional leading "export ".
//   NAME is [A-Za-z_][A-Za-z0-9_]*, bare or in single quotes.
// - Blank lines and lines whose first non-blank character is '#' are skipped.
// - Unquoted values are trimmed; a '#' after white space starts a comment.
// - '...' is literal except for \' and \\; "..." decodes \n \t \r \a \b \f
//   \v \" \' \\ (other backslashes stay). Both may span lines.
// - ${NAME} and ${NAME:-default} in unquoted and double-quoted values take the
//   environment first, then earlier lines, then the default or empty text.
//   A variable that is present but empty gives empty text, not the default.
// - A line that does not parse is skipped; a bare name defines nothing.
// - CR LF and lone CR end lines too; a leading UTF-8 byte-order mark is skipped.
[[nodiscard]] std::vector<Entry> parse(std::string_view text, const Lookup& lookup);

}  // namespace mirevo::dotenv
