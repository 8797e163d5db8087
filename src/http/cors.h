// The cross-origin rule: plain-http pages on this PC or the restaurant's
// private network may read the API with credentials. Only the service's own
// pages may change anything (http/guard.h), so a preflight grants another
// origin reads alone.
#pragma once

#include <optional>
#include <string_view>

#include "http/types.h"

namespace mirevo::http {

// The whole Origin value must match; no wildcard is ever answered.
[[nodiscard]] bool cors_origin_allowed(std::string_view origin);

// A preflight is OPTIONS with an Origin and Access-Control-Request-Method.
[[nodiscard]] bool is_preflight(const Request& request);
// Refused (400) for an origin the rule does not allow, and for a method
// other than GET or HEAD unless `may_change_state` (the page is the
// service's own).
[[nodiscard]] Response preflight_reply(const Request& request, bool may_change_state);

// Adds the permission headers to an ordinary reply when the origin is allowed.
void apply_cors(const Request& request, Response& response);

}  // namespace mirevo::http
