// The rules in front of every route that keep web pages and other devices
// from driving the service: the Host a request names, the Origin of a
// state-changing request, the type of a JSON body, and (through a check the
// assembly supplies) whether a device on the network has been paired.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.h"

namespace mirevo::http {

struct Guard {
  // Host names served besides IP literals and "localhost", in lower case
  // without a trailing dot (the machine's own names, configured ones).
  std::vector<std::string> host_names;
  // This machine's own addresses (dotted quads), asked only when an Origin
  // names an address that is neither the Host's nor 127.0.0.1, so that an
  // address given later by the network counts at once. Empty: none beyond those.
  std::function<std::vector<std::string>()> own_addresses;
  // Asked for a request from another machine to a route that is not open:
  // the refusal to send, or nullopt to let it through. Empty: every device
  // may use every route.
  std::function<std::optional<Response>(const Request&)> device_check;
  // Asked for every request from another machine once its route is found,
  // open routes too, before device_check: the refusal to send, or nullopt.
  // A screen paired for one purpose is kept to the routes of that purpose.
  std::function<std::optional<Response>(const Request&, const Route&)> route_check;
};

// A Host value ("name", "name:port", "[v6]:port"): an IP literal, localhost
// or one of `names`, compared without case and a trailing dot; the port is
// not looked at.
[[nodiscard]] bool host_allowed(std::string_view host, const std::vector<std::string>& names);

// The name part of a Host value, lower case, without port and trailing dot.
[[nodiscard]] std::string host_name_of(std::string_view host);

// 127.0.0.0/8, ::1 and their IPv4-mapped forms. An empty address (a request
// made in-process, with no connection) counts as this machine too.
[[nodiscard]] bool is_loopback_address(std::string_view peer);

// "application/json", with parameters, in any case.
[[nodiscard]] bool is_json_content_type(const std::string* value);

// POST, PUT, PATCH and DELETE: the methods that change something.
[[nodiscard]] bool changes_state(std::string_view method);

// Whether an Origin (or the start of a Referer) is this service itself:
// "http://", one of its own names (localhost, 127.0.0.1, the name or address
// the request's Host gives, `guard`'s names and addresses) and the port the
// request was sent to (its Host's; 80 when it names none). Any other port of
// the same machine is another program's page.
[[nodiscard]] bool is_own_origin(std::string_view origin, const Request& request,
                                 const Guard& guard);

// A request a page of another site made: an Origin or a Referer that is not
// this service's own, Sec-Fetch-Site "cross-site", or "same-site" (another
// port of this machine) without an own Origin or Referer to show otherwise.
// Without any of these headers (a program, not a browser) it is not.
[[nodiscard]] bool from_another_site(const Request& request, const Guard& guard);

// A request that may change state: one that no page of another site made.
// Another site's page gets neither the change nor, through a preflight, the
// permission to try it, whatever the cross-origin rule lets it read.
[[nodiscard]] bool origin_may_change_state(const Request& request, const Guard& guard);

// The refusals, each with its plain reason.
[[nodiscard]] Response misdirected_reply();       // 421, an unknown Host
[[nodiscard]] Response foreign_origin_reply();    // 403, a state change from another site
[[nodiscard]] Response not_json_reply();          // 415, a JSON body without its type

}  // namespace mirevo::http
