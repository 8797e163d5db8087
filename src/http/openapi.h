// The service's machine-readable API description, made from the route table
// itself so the document cannot drift from what the router serves.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/types.h"

namespace mirevo::http {

struct ApiTag {
  std::string name;
  std::string description;  // left out of the document when empty
};

struct ApiInfo {
  std::string title;
  std::string version;
  std::vector<ApiTag> tags;  // in the order the documentation shows them
};

// An OpenAPI 3.1.0 document of the documented routes, paths in route-table
// order. Where two routes claim the same path and method, the first one is
// described, as it is the one the router picks. Built once at assembly.
[[nodiscard]] nlohmann::ordered_json build_openapi(const RouteTable& routes,
                                                   const ApiInfo& info);

}  // namespace mirevo::http
