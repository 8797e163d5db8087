// How a failed Square call is answered, the same for every route.
#pragma once

#include <functional>
#include <string_view>

#include "http/errors.h"
#include "http/types.h"
#include "square/client.h"

namespace mirevo {

// The reply to a failure: 404 when Square is not connected; 400 for what the
// request asked that cannot be (no location chosen, a location that is not
// active, a callback that cannot finish an authorization); 502 for Square's
// own failures (no reply, an error status, an incomplete reply, an
// authorization that has expired or cannot be refreshed). The detail is
// `detail_prefix` and the failure's message.
[[nodiscard]] http::HttpError square_failure_reply(const SquareError& failure,
                                                   std::string_view detail_prefix = {});

using RouteHandler = std::function<http::Response(const http::Request&)>;
// The handler of a route that calls Square (http::route_waiting_on).
using SquareHandler = std::function<http::Response(SquareClient&, const http::Request&)>;

// The handler with its SquareErrors answered by square_failure_reply.
[[nodiscard]] RouteHandler answering_square_failures(RouteHandler handler);
[[nodiscard]] SquareHandler answering_square_failures(SquareHandler handler);

}  // namespace mirevo
