// The service's request dispatch, free of any HTTP library: the guard's
// rules (Host, then the origin of a change, then a paired device, then the
// site of a request to a route of the service's own pages, then the JSON
// body's type) and the cross-origin rule in front, then the route table
// in order, then the failure-to-reply wrapper. The RESTinio glue only moves
// bytes.
#pragma once

#include <functional>
#include <string>

#include "http/guard.h"
#include "http/types.h"

namespace mirevo::http {

class App {
 public:
  explicit App(RouteTable routes, Guard guard = {});

  // What to do with one request: where it runs and the call that answers it.
  // `run` never throws.
  struct Plan {
    Runs runs = Runs::io_thread;
    std::function<Response()> run;
  };
  [[nodiscard]] Plan plan(Request request) const;

  // Runs the plan on the calling thread (tests and benchmarks).
  [[nodiscard]] Response handle(Request request) const { return plan(std::move(request)).run(); }

  [[nodiscard]] const RouteTable& routes() const noexcept { return routes_; }

 private:
  struct Compiled {
    std::string literal;  // the whole path, or the prefix before "{name:path}"
    bool prefix = false;
  };
  [[nodiscard]] bool matches(std::size_t i, const std::string& path) const;
  // Whether some route of this PC's own screen takes the path.
  [[nodiscard]] bool this_pc_only_path(const std::string& path) const;

  RouteTable routes_;
  std::vector<Compiled> compiled_;
  Guard guard_;
};

// Calls the handler and turns every failure into its reply.
[[nodiscard]] Response call_handler(const Route& route, const Request& request) noexcept;

}  // namespace mirevo::http
