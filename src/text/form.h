// Form encoding and percent-decoding. Our own because RESTinio's query parser
// refuses bare keys, raw '{' and invalid escapes, and its path unescaping
// turns '+' into a space.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirevo::text {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Letters, digits and "_.-~" unchanged, a space as '+', every other byte as
// %XX with upper-case hex; pairs joined with '&' in the given order.
[[nodiscard]] std::string form_encode(const FormPairs& pairs);
[[nodiscard]] std::string form_encode_component(std::string_view text);

// One path segment: like form encoding but a space becomes %20.
[[nodiscard]] std::string percent_encode_segment(std::string_view text);
// A path segment that can never be a dot-segment: as above, and '.' too is
// escaped, so an ID such as ".." cannot be collapsed by the client into
// another path.
[[nodiscard]] std::string percent_encode_opaque_segment(std::string_view text);

// Decodes valid %XX escapes; an invalid '%' stays as it is. '+' is kept, as
// a path needs. The result may hold any bytes, invalid UTF-8 included.
[[nodiscard]] std::string percent_decode_path(std::string_view text);

// Query strings: split on '&', a key without '=' gets an empty value, '+' is a
// space, valid %XX decoded, an invalid '%' kept. Empty pieces are skipped.
[[nodiscard]] FormPairs parse_query(std::string_view query);

// Decodes only escapes of unreserved characters (RFC 3986 equivalence), the
// form in which paths are matched against routes.
[[nodiscard]] std::string normalize_unreserved_escapes(std::string_view path);

}  // namespace mirevo::text
