// The route table's rules, without sockets: first match wins, 405 when only
// the path matches, failures turned into replies.
#include <stdexcept>

#include <gtest/gtest.h>

#include "http/app.h"
#include "http/errors.h"
#include "http/replies.h"

namespace mirevo::http {
namespace {

// Sends requests through an App built in memory and checks the replies, where each route is
// planned to run, and the origin rules around the table. Handlers made by route() answer with
// their own name, a bar and the path tail, so a body shows which entry won and what it captured.
// test_app() puts exact paths first, then the assets pattern, then a GET catch-all, and most tests
// depend on that order.
Route route(std::string method, std::string path, std::string answer,
            Placement where = LOCAL_WORKER) {
  Route r{where};
  r.methods = {std::move(method)};
  r.path = std::move(path);
  // The answer is captured by copy because the handler runs long after this call has returned.
  r.handler = [answer](const Request& request) {
    return text_reply(200, answer + "|" + request.path_tail);
  };
  return r;
}

// A peer of the service for a route to wait on: here it only names itself.
struct Peer {
  std::string name;
};

App test_app() {
  RouteTable table;
  table.push_back(route("POST", "/kds/complete", "complete"));
  // The test keeps no pointer to the peer, so the route itself has to keep it alive for as long as
  // the handler may run.
  Route orders = route_waiting_on(std::make_shared<Peer>(Peer{"orders"}),
                                  [](const Peer& peer, const Request& request) {
                                    return text_reply(200, peer.name + "|" + request.path_tail);
                                  });
  orders.methods = {"GET"};
  orders.path = "/kds/orders";
  table.push_back(std::move(orders));
  Route throws = route("GET", "/boom", "");
  // The text thrown here must not reach the client; FailuresBecomeReplies expects a fixed body
  // instead.
  throws.handler = [](const Request&) -> Response { throw std::runtime_error("secret detail"); };
  table.push_back(throws);
  Route http_error = route("GET", "/teapot", "");
  http_error.handler = [](const Request&) -> Response { throw HttpError(400, "Bad thing."); };
  table.push_back(http_error);
  Route invalid = route("POST", "/invalid", "");
  invalid.handler = [](const Request&) -> Response {
    throw ValidationError(nlohmann::ordered_json::array({{{"loc", {"body", "x"}}}}));
  };
  table.push_back(invalid);
  table.push_back(route("*", "/assets/{file_path:path}", "asset", IO_THREAD));
  // Last, because it matches whatever path is left, and for GET only. Another method on an unknown
  // path therefore ends in 405, not 404.
  table.push_back(route("GET", "/{full_path:path}", "fallback", IO_THREAD));
  return App{std::move(table)};
}

Request request(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(Dispatch, FirstMatchingRouteWinsElse405) {
  const App app = test_app();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // nullptr: not checked
  };
  // Paths respect case and a trailing slash: POST /KDS/complete misses the exact route, and the
  // catch-all matches its path but not its method, hence 405. The tail loses just one leading
  // slash, so //x gives /x. HEAD is answered by the GET route.
  const Case cases[] = {
      {"POST", "/kds/complete", 200, "complete|"},
      {"GET", "/kds/complete", 200, "fallback|kds/complete"},  // the catch-all takes it
      {"GET", "/kds/complete/", 200, "fallback|kds/complete/"},
      {"POST", "/KDS/complete", 405, nullptr},
      {"POST", "/kds/complete/", 405, nullptr},
      {"POST", "/connections", 405, nullptr},
      {"PUT", "/kds/orders", 405, nullptr},
      {"DELETE", "/", 405, nullptr},
      {"GET", "/kds/%6Frders", 200, "orders|"},  // an escaped unreserved letter is the letter
      {"GET", "/assets/app.js", 200, "asset|app.js"},
      {"POST", "/assets/app.js", 200, "asset|app.js"},  // the assets route answers every method itself
      {"GET", "/assets", 200, "fallback|assets"},
      {"GET", "//x", 200, "fallback|/x"},
      {"GET", "/", 200, "fallback|"},
      {"HEAD", "/kds/orders", 200, "orders|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.method} + " " + c.path);
    const Response r = app.handle(request(c.method, c.path));
    EXPECT_EQ(r.status, c.status);
    if (c.body) EXPECT_EQ(r.body, c.body);
    if (c.status == 405) {
      EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
    }
  }
}

TEST(Dispatch, MethodNotAllowedNamesEveryMethodOfThePath) {
  RouteTable table;
  table.push_back(route("GET", "/kds-settings", "get"));
  table.push_back(route("PUT", "/kds-settings", "put"));
  table.push_back(route("GET", "/{full_path:path}", "fallback"));
  const App app{std::move(table)};
  const Response r = app.handle(request("DELETE", "/kds-settings"));
  EXPECT_EQ(r.status, 405);
  // Methods come in table order. The catch-all also matches this path with GET, yet GET is named
  // once.
  EXPECT_EQ(*r.header("Allow"), "GET, PUT");
}

TEST(Dispatch, RoutesRunWhereTheyAreDeclared) {
  const App app = test_app();
  // A route that waits on a peer is planned for a remote worker; the others run where their
  // placement says.
  EXPECT_EQ(app.plan(request("GET", "/kds/orders")).runs, Runs::remote_worker);
  EXPECT_EQ(app.plan(request("POST", "/kds/complete")).runs, Runs::local_worker);
  EXPECT_EQ(app.plan(request("GET", "/anything")).runs, Runs::io_thread);
  // No route takes PATCH here, so this is a refusal, which needs no worker.
  EXPECT_EQ(app.plan(request("PATCH", "/anything")).runs, Runs::io_thread);
  // A route cannot wait on a peer it was not given.
  EXPECT_THROW((void)route_waiting_on(std::shared_ptr<Peer>{},
                                      [](Peer&, const Request&) { return Response{}; }),
               std::invalid_argument);
}

TEST(Dispatch, FailuresBecomeReplies) {
  const App app = test_app();
  const Response crash = app.handle(request("GET", "/boom"));
  EXPECT_EQ(crash.status, 500);
  // An unexpected exception gives plain text, while the two typed errors below give JSON with a
  // detail member.
  EXPECT_EQ(crash.body, "Internal Server Error");
  EXPECT_EQ(*crash.header("Content-Type"), "text/plain; charset=utf-8");

  const Response refused = app.handle(request("GET", "/teapot"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"detail":"Bad thing."})");

  const Response invalid = app.handle(request("POST", "/invalid"));
  EXPECT_EQ(invalid.status, 422);
  // The array given to ValidationError is placed under detail unchanged.
  EXPECT_EQ(invalid.body, R"({"detail":[{"loc":["body","x"]}]})");
}

TEST(Dispatch, CorsAppliesToEveryKindOfReply) {
  const App app = test_app();
  for (const char* path : {"/kds/orders", "/boom", "/nope"}) {
    SCOPED_TRACE(path);
    // PUT on /nope gives a 405, so the three paths cover a normal reply, a crash and a refusal by
    // the table.
    Request r = request(path == std::string{"/nope"} ? "PUT" : "GET", path);
    r.headers = {{"Origin", "http://localhost:5173"}};
    const Response reply = app.handle(r);
    ASSERT_NE(reply.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*reply.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  }
  // Another port of this machine is another program's page: it may read,
  // and is never granted a change.
  Request pre = request("OPTIONS", "/kds/complete");
  pre.headers = {{"Host", "127.0.0.1:8003"}, {"Origin", "http://localhost:5173"},
                 {"Access-Control-Request-Method", "GET"}};
  EXPECT_EQ(app.handle(pre).status, 200);
  // Headers are changed by position from here on: index 2 is the requested method and index 1 the
  // origin, so the list above must keep its order.
  pre.headers[2].second = "POST";
  EXPECT_EQ(app.handle(pre).status, 400);
  pre.headers[1].second = "http://localhost:8003";
  EXPECT_EQ(app.handle(pre).status, 200) << "the service's own page at another of its names";
  // Without an Origin and a requested method this is no preflight, so it goes through the table
  // like any other request.
  Request plain_options = request("OPTIONS", "/kds/complete");
  EXPECT_EQ(app.handle(plain_options).status, 405);
}

// This machine's own addresses count as its names, asked only when needed
// and afresh each time (the network may give the PC an address later).
TEST(Dispatch, TheMachinesOwnAddressesAreItsOrigins) {
  // The lambda below holds a reference to this counter, so it must be declared before the app and
  // outlive it.
  int asked = 0;
  Guard guard;
  guard.own_addresses = [&asked] {
    ++asked;
    return std::vector<std::string>{"127.0.0.1", "10.77.0.1"};
  };
  const App app{RouteTable{route("POST", "/kds/complete", "complete")}, guard};
  const auto status = [&app](const std::string& host, const std::string& origin) {
    Request r = request("POST", "/kds/complete");
    r.headers = {{"Host", host}, {"Origin", origin}};
    return app.handle(r).status;
  };
  // The origin is neither the Host's name nor loopback, so the address list has to be asked, once.
  EXPECT_EQ(status("127.0.0.1:9000", "http://10.77.0.1:9000"), 200);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(status("127.0.0.1:9000", "http://127.0.0.1:9000"), 200);
  EXPECT_EQ(status("10.77.0.9:9000", "http://10.77.0.9:9000"), 200) << "the address the page was loaded from";
  EXPECT_EQ(asked, 1) << "the Host's own name and loopback need no look-up";
  // This address is not in the list, so the look-up does not help and the change is refused.
  EXPECT_EQ(status("127.0.0.1:9000", "http://10.77.0.2:9000"), 403);
  EXPECT_EQ(status("127.0.0.1:9000", "http://10.77.0.1:8003"), 403) << "the port is the one asked for";
  // A missing port is read as 80 on both sides, so the two agree here, and in the next line where
  // only the Host writes it out.
  EXPECT_EQ(status("127.0.0.1", "http://10.77.0.1"), 200) << "no port on either is port 80";
  EXPECT_EQ(status("127.0.0.1:80", "http://10.77.0.1"), 200);
}

}  // namespace
}  // namespace mirevo::http
