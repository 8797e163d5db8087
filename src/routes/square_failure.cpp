/*
 * Turns a SquareError thrown inside a route's handler into an HttpError with a fitting status. The
 * public overloads wrap a handler when its route is registered, and the wrapper catches at each
 * call; other exceptions pass through unchanged.
 */
#include "routes/square_failure.h"

#include <string>
#include <utility>

namespace mirevo {
namespace {

int failure_status(SquareFailure kind) {
  switch (kind) {
    case SquareFailure::not_connected:
      return 404;
    case SquareFailure::no_location:
    case SquareFailure::location_inactive:
    case SquareFailure::callback_rejected:
      return 400;
    case SquareFailure::no_token:
    case SquareFailure::expired:
    case SquareFailure::not_configured:
    case SquareFailure::refresh_failed:
    case SquareFailure::unreachable:
    case SquareFailure::refused:
    case SquareFailure::incomplete:
      return 502;
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new kind has no case.
  return 502;
}

}  // namespace

http::HttpError square_failure_reply(const SquareError& failure, std::string_view detail_prefix) {
  return http::HttpError(failure_status(failure.kind()),
                         std::string(detail_prefix) + failure.what());
}

namespace {

// One template serves both handler types, as Args is deduced from the std::function passed in.
template <class... Args>
std::function<http::Response(Args...)> answering(std::function<http::Response(Args...)> handler) {
  return [handler = std::move(handler)](Args... args) {
    try {
      return handler(args...);
    } catch (const SquareError& failure) {
      throw square_failure_reply(failure);
    }
  };
}

}  // namespace

RouteHandler answering_square_failures(RouteHandler handler) {
  return answering(std::move(handler));
}

SquareHandler answering_square_failures(SquareHandler handler) {
  return answering(std::move(handler));
}

}  // namespace mirevo
