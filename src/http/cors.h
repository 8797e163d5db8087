// The cross-origin rule: plain-http pages on this PC or the restaurant's
// private network may call the API with credentials.
#pragma once

#include <optional>
#include <string_view>

#include "http/types.h"

namespace mirevo::http {

// The whole Origin value must match; no wildcard is ever answered.
[[nodiscard]] bool cors_origin_allowed(std::string_view origin);

// A preflight is OPTIONS with an Origin and Access-Control-Request-Method.
[[nodiscard]] bool is_preflight(const Request& request);
[[nodiscard]] Response preflight_reply(const Request& request);

// Adds the permission headers to an ordinary reply when the origin is allowed.
void apply_cors(const Request& request, Response& response);

}  // namespace mirevo::http
