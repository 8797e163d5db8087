// Routes that share a URL prefix and a tag in the API description.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "http/types.h"

namespace mirevo::http {

class RouteGroup {
 public:
  RouteGroup(RouteTable& table, std::string prefix, std::string tag)
      : table_(table), prefix_(std::move(prefix)), tag_(std::move(tag)) {}

  // Adds a route that waits on nothing remote, on the threads `placement`
  // names. The reference stays valid until the next route is added.
  Route& add(Placement placement, std::string method, const std::string& path,
             std::function<Response(const Request&)> handler, std::string operation_id) {
    Route route{placement};
    route.handler = std::move(handler);
    return push(std::move(route), std::move(method), path, std::move(operation_id));
  }

  // Adds a route that waits on `remote`, called as handler(*remote, request),
  // on the remote workers.
  template <class Remote, class Handler>
  Route& add_waiting_on(std::shared_ptr<Remote> remote, std::string method,
                        const std::string& path, Handler handler, std::string operation_id) {
    return push(route_waiting_on(std::move(remote), std::move(handler)), std::move(method), path,
                std::move(operation_id));
  }

  [[nodiscard]] const std::string& tag() const noexcept { return tag_; }

 private:
  Route& push(Route route, std::string method, const std::string& path, std::string operation_id) {
    route.methods = {std::move(method)};
    route.path = prefix_ + path;
    route.tag = tag_;
    route.operation_id = std::move(operation_id);
    table_.push_back(std::move(route));
    return table_.back();
  }

  RouteTable& table_;
  std::string prefix_;
  std::string tag_;
};

}  // namespace mirevo::http
