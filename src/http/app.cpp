#include "http/app.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "base/failure.h"
#include "http/cors.h"
#include "http/errors.h"
#include "http/replies.h"
#include "log/log.h"
#include "text/form.h"

namespace mirevo::http {
namespace {

bool takes_method(const Route& route, const std::string& method) {
  return std::any_of(route.methods.begin(), route.methods.end(), [&](const std::string& m) {
    return m == "*" || m == method;
  });
}

void add_allowed(std::string& allow, const Route& route) {
  for (const auto& m : route.methods) {
    if (allow.find(m) != std::string::npos) continue;
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
}

// `cross_origin` false: a route of this PC's own screen, whose replies no
// other origin may read.
Response finish(const Request& request, Response response, bool cross_origin = true) {
  if (cross_origin) apply_cors(request, response);
  return response;
}

Response this_pc_only_reply() {
  return error_reply(403, "Only the kitchen PC's own screen can do this.");
}

// The one place a failure of a handler becomes a 500: said once in the log
// (standard error and mirevo.log, tokens masked), with the route.
Response internal_failure(const Route& route, const Request& request) {
  const std::string where = request.method + " " + route.path;
  std::string line = describe_failure(std::current_exception(), where + " failed");
  if (!line.starts_with(where)) line = where + ": " + line;
  log::error(line + "; answered 500");
  return internal_error_reply();
}

}  // namespace

Response call_handler(const Route& route, const Request& request) noexcept {
  try {
    try {
      return route.handler(request);
    } catch (const HttpError& e) {
      if (e.status() == 500) log::error(request.method + " " + route.path + ": " + e.detail());
      Response reply = error_reply(e.status(), e.detail());
      for (const auto& [name, value] : e.headers()) reply.set_header(name, value);
      return reply;
    } catch (const ValidationError& e) {
      nlohmann::ordered_json body;
      body["detail"] = e.detail();
      return lenient_json_reply(422, body);
    } catch (...) {
      return internal_failure(route, request);
    }
  } catch (...) {
    // Building a reply failed too (out of memory): the plainest answer left.
    Response r;
    r.status = 500;
    return r;
  }
}

App::App(RouteTable routes, Guard guard) : routes_(std::move(routes)), guard_(std::move(guard)) {
  compiled_.reserve(routes_.size());
  for (const Route& route : routes_) {
    Compiled c;
    const auto open = route.path.find('{');
    if (open != std::string::npos && route.path.ends_with(":path}")) {
      c.literal = route.path.substr(0, open);
      c.prefix = true;
    } else {
      c.literal = route.path;
    }
    compiled_.push_back(std::move(c));
  }
}

bool App::matches(std::size_t i, const std::string& path) const {
  const Compiled& c = compiled_[i];
  return c.prefix ? path.starts_with(c.literal) : path == c.literal;
}

bool App::this_pc_only_path(const std::string& path) const {
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i].this_pc_only && matches(i, path)) return true;
  }
  return false;
}

App::Plan App::plan(Request request) const {
  // A page whose name was made to point at this machine (DNS rebinding)
  // names itself in Host. HTTP/1.0 may send none, which names nothing.
  if (const std::string* host = request.header("Host");
      host != nullptr && !host_allowed(*host, guard_.host_names)) {
    return {Runs::io_thread, [] { return misdirected_reply(); }};
  }
  // HEAD is answered as GET without a body (the glue drops it).
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  const std::string path = text::normalize_unreserved_escapes(request.path);
  // The PC's own routes give another origin no permission, not even for
  // the refusal: it learns nothing it could act on.
  const bool cross_origin = request.header("Origin") == nullptr || !this_pc_only_path(path);
  const auto refuse = [&request, cross_origin](Response refusal) -> Plan {
    return {Runs::io_thread, [r = finish(request, std::move(refusal), cross_origin)] { return r; }};
  };
  if (is_preflight(request)) {
    Response reply = cross_origin ? preflight_reply(request, origin_may_change_state(request, guard_))
                                  : text_reply(400, "Disallowed CORS origin");
    return {Runs::io_thread, [r = std::move(reply)] { return r; }};
  }
  // Before any work: a browser sends another site's form posts and simple
  // requests without asking first, but always with their Origin (or, from
  // a browser that sends it, Sec-Fetch-Site).
  if (changes_state(request.method) && !origin_may_change_state(request, guard_)) {
    return refuse(foreign_origin_reply());
  }

  std::string allow;  // every method some route takes on this path
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (!matches(i, path)) continue;
    const Compiled& c = compiled_[i];
    const Route& route = routes_[i];
    add_allowed(allow, route);
    if (!takes_method(route, method) && !takes_method(route, request.method)) continue;
    if (guard_.route_check && !is_loopback_address(request.peer_address)) {
      if (auto refusal = guard_.route_check(request, route)) return refuse(std::move(*refusal));
    }
    if (!route.open && guard_.device_check && !is_loopback_address(request.peer_address)) {
      if (auto refusal = guard_.device_check(request)) return refuse(std::move(*refusal));
    }
    // A GET that starts something, or one that shows the PC's secrets,
    // answers only the service's own pages, on this machine too.
    if ((route.own_pages_only || route.this_pc_only) && from_another_site(request, guard_)) {
      return refuse(foreign_origin_reply());
    }
    if (route.this_pc_only && !is_loopback_address(request.peer_address)) {
      return refuse(this_pc_only_reply());
    }
    // Only JSON needs a preflight across origins; a body of any other type
    // could have come from a form or a simple request of another site.
    if (!route.body_schema.is_null() && !is_json_content_type(request.header("Content-Type"))) {
      return refuse(not_json_reply());
    }
    if (c.prefix) request.path_tail = path.substr(c.literal.size());
    auto shared = std::make_shared<const Request>(std::move(request));
    return {route.placement.runs(), [&route, shared, cross_origin] {
              return finish(*shared, call_handler(route, *shared), cross_origin);
            }};
  }

  Response refused = allow.empty() ? error_reply(404, "Not Found")
                                   : error_reply(405, "Method Not Allowed");
  if (!allow.empty()) refused.set_header("Allow", allow);
  return refuse(std::move(refused));
}

}  // namespace mirevo::http
