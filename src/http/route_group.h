// Routes that share a URL prefix and a tag in the API description.
#pragma once

#include <string>
#include <utility>

#include "http/types.h"

namespace mirevo::http {

class RouteGroup {
 public:
  RouteGroup(RouteTable& table, std::string prefix, std::string tag)
      : table_(table), prefix_(std::move(prefix)), tag_(std::move(tag)) {}

  // Adds a worker-pool route under the prefix. The reference stays valid
  // until the next route is added to the table.
  Route& add(std::string method, const std::string& path,
             std::function<Response(const Request&)> handler, std::string operation_id) {
    Route route;
    route.methods = {std::move(method)};
    route.path = prefix_ + path;
    route.handler = std::move(handler);
    route.runs = Runs::worker;
    route.tag = tag_;
    route.operation_id = std::move(operation_id);
    table_.push_back(std::move(route));
    return table_.back();
  }

  [[nodiscard]] const std::string& tag() const noexcept { return tag_; }

 private:
  RouteTable& table_;
  std::string prefix_;
  std::string tag_;
};

}  // namespace mirevo::http
