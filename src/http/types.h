// Plain request/response/route types shared by the handlers and the one
// RESTinio glue file, so handlers compile fast and test without sockets.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirevo::http {

class EventStream;  // http/event_stream.h

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // upper case, as sent
  std::string path;    // raw path as sent, without the query
  std::string query;   // raw query string, without '?'
  Headers headers;     // as received
  std::string body;
  // For a route whose pattern ends in "{name:path}": the raw rest of the path.
  std::string path_tail;
  // The address the connection comes from ("192.168.1.20", "::1"); empty
  // for a request made in-process.
  std::string peer_address;

  // Case-insensitive lookup; nullptr when absent.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file, sent as it is (the glue streams it).
  std::filesystem::path file;
  // When set, the reply stays open after its head: the glue sends the status
  // and headers, then hands the stream its output (http/event_stream.h).
  std::shared_ptr<EventStream> stream;

  Response& set_header(std::string name, std::string value);
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

// Where a route's handler runs: routes that never block answer on the I/O
// threads, so a hung Square call cannot delay /health; the kitchen's own
// changes and reads of its files and database go to the local workers;
// routes that wait on a remote peer (Square) to the remote workers, so
// listings stuck on a slow Square hold back nothing else.
enum class Runs { io_thread, local_worker, remote_worker };

struct Route;

// A route's Runs, chosen where the route is made, with no default. Anyone may
// place a route on the I/O threads or the local workers; only a route made
// with its remote peer in hand (route_waiting_on) runs on the remote workers,
// so a route that is not given the peer cannot queue behind the calls to it.
class Placement {
 public:
  [[nodiscard]] static constexpr Placement io_thread() noexcept { return Placement{Runs::io_thread}; }
  [[nodiscard]] static constexpr Placement local_worker() noexcept {
    return Placement{Runs::local_worker};
  }
  [[nodiscard]] constexpr Runs runs() const noexcept { return runs_; }

 private:
  constexpr explicit Placement(Runs runs) noexcept : runs_(runs) {}
  template <class Remote, class Handler>
  friend Route route_waiting_on(std::shared_ptr<Remote> remote, Handler handler);

  Runs runs_;
};

inline constexpr Placement IO_THREAD = Placement::io_thread();
inline constexpr Placement LOCAL_WORKER = Placement::local_worker();

struct ParamDoc {
  std::string name;
  std::string in = "query";  // "query" or "path"
  bool required = false;
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  std::string description;
};

struct Route {
  // Every route says where it runs: Route{LOCAL_WORKER}, or route_waiting_on().
  explicit Route(Placement where) noexcept : placement(where) {}

  // Methods this route takes; "*" takes every method.
  std::vector<std::string> methods;
  // A literal path, or a literal prefix followed by "{name:path}", which
  // matches any rest (empty included) and hands it over as Request::path_tail.
  std::string path;
  std::function<Response(const Request&)> handler;
  Placement placement;

  // For the API description.
  std::string tag;
  std::string summary;
  std::string operation_id;
  std::vector<ParamDoc> params;
  nlohmann::ordered_json body_schema;  // null: no request body
  bool body_required = true;
  bool documented = true;
  // Answered to devices that are not paired too: /health, the front end's
  // files and the pairing routes themselves.
  bool open = false;
  // A GET that starts something another site's page must not start (an
  // authorisation): refused as a change from another site is.
  bool own_pages_only = false;
  // For this machine's own screen alone: another address gets 403, and so
  // does a page of another site even on this machine; its replies carry no
  // cross-origin permission at all.
  bool this_pc_only = false;
  // The media type of a success reply, when it is not JSON.
  std::string reply_type;
};

using RouteTable = std::vector<Route>;

// A route whose handler waits on `remote` (a client of another service), run
// on the remote workers; the handler is called as handler(*remote, request).
// Methods, path and the description are the caller's to set.
template <class Remote, class Handler>
Route route_waiting_on(std::shared_ptr<Remote> remote, Handler handler) {
  static_assert(std::is_invocable_r_v<Response, const Handler&, Remote&, const Request&>,
                "a remote route's handler takes (Remote&, const Request&)");
  if (!remote) throw std::invalid_argument("a remote route needs its remote peer");
  Route route{Placement{Runs::remote_worker}};
  route.handler = [remote = std::move(remote), handler = std::move(handler)](
                      const Request& request) { return handler(*remote, request); };
  return route;
}

}  // namespace mirevo::http
