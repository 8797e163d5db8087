// A fake Square API: a real HTTP/1.1 server (optionally HTTPS with a
// self-signed certificate) on 127.0.0.1, with replies scripted per method
// and path and every request recorded. It starts in its constructor and
// stops in its destructor, also while replies are delayed or hung.
//
// Unscripted, it answers the calls the service makes with the fixtures in
// tests/data/square (or, for the orders search, from orders put in it): POST /oauth2/token (the code or refresh grant's reply,
// by the body's grant_type), GET /v2/locations, GET /v2/locations/{id} (the
// fixture locations; others 404), POST /v2/orders/search, GET /v2/payments,
// POST /v2/catalog/search (two categories) and POST /v2/catalog/batch-retrieve
// (every variation asked for, of an item in CAT-GRILL, but those whose id
// begins with "MISSING"), POST /oauth2/token/status (the scopes set, by
// default the service's with ORDERS_WRITE), and for the orders put in it
// GET and PUT /v2/orders/{id} (see put_order).
// Every other path answers 404 with a Square error body.
//
// Constructing one also runs curl_global_init once for the test process (the
// program's launcher does that itself), so tests can call http_send at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirevo::test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeReply {
  int status = 200;
  std::string body{};
  // Sent in this order. Content-Type (application/json), Content-Length and,
  // when the connection ends, Connection: close are added unless named here;
  // "Connection: close" here closes the connection after the reply.
  FakeHeaders headers{};
  std::chrono::milliseconds delay{0};  // before answering
  bool drop = false;                   // close without a reply, after reading the request
  std::chrono::milliseconds trickle{0};  // pause before each byte of the body
  bool hang = false;                   // never answer; the connection ends when the fake stops

  [[nodiscard]] static FakeReply json(int status, std::string body);
  // A body from tests/data/square, e.g. fixture(200, "orders-search.json").
  [[nodiscard]] static FakeReply fixture(int status, std::string_view file_name);
  // {"errors":[{"category":…,"code":…,"detail":…}]}, as Square answers a failure.
  [[nodiscard]] static FakeReply square_error(int status, std::string_view category,
                                              std::string_view code, std::string_view detail);
  // A hostile orders search reply: as many tiny orders ({"id":"t0"}, ...)
  // as fit in `bytes`, far more than any search asks for.
  [[nodiscard]] static FakeReply tiny_orders(std::size_t bytes);
};

struct RecordedRequest {
  std::string method;
  std::string path;   // raw, without the query
  std::string query;  // raw, without '?'
  FakeHeaders headers;  // in the order received, values trimmed
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection accepted, and so on

  // Case-insensitive; nullptr when absent.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

// An open pickup order at version 1, created at `created_at`, with one
// line and one fulfilment "F1" in PROPOSED, for the fake to hold.
[[nodiscard]] nlohmann::json fake_pickup_order(const std::string& id, const std::string& created_at);

// The text of a file in tests/data/square; throws when it cannot be read.
[[nodiscard]] std::string read_fixture(std::string_view file_name);

class FakeSquare {
 public:
  struct Options {
    bool tls = false;
    std::uint16_t port = 0;  // 0: the system picks one
  };

  FakeSquare();
  explicit FakeSquare(Options options);  // throws std::runtime_error when it cannot listen
  ~FakeSquare();
  FakeSquare(const FakeSquare&) = delete;
  FakeSquare& operator=(const FakeSquare&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept;
  // "http://127.0.0.1:{port}", or https in TLS mode; no trailing slash.
  [[nodiscard]] std::string base_url() const;

  // Every call of method and path (exact, without the query) gets this reply.
  void script(std::string_view method, std::string_view path, FakeReply reply);
  // Each call takes the next reply; the last one then repeats.
  void script(std::string_view method, std::string_view path, std::vector<FakeReply> replies);
  // Back to the default reply for that route.
  void unscript(std::string_view method, std::string_view path);

  // Once an order is put, an unscripted POST /v2/orders/search answers from
  // the orders held instead of the fixture, as Square does: only those of
  // the request's location_ids (an order without location_id is in every
  // location), filtered by query.filter.date_time_filter (its one field must
  // be the sort_field, else 400; start_at and end_at inclusive, end_at by
  // default the time of the search's first page), sorted by
  // query.sort (CREATED_AT DESC by default), `limit` a page (default 500,
  // at most 1000) with a cursor to the rest (an unknown cursor: 400). An
  // order without the sorted timestamp is never listed.
  //
  // GET /v2/orders/{id} reads a held order; PUT /v2/orders/{id} updates its
  // fulfilments' states by uid as Square does: only forward, only with the
  // order's current `version` (else 400 VERSION_MISMATCH, Square's body),
  // only an OPEN order that has a version; each applied change raises the
  // version. A key seen before with the same body answers as it did then and
  // changes nothing.
  void put_order(const nlohmann::json& order);  // replaces the one with its id
  // The held order as it is now; null when none is held under the id.
  [[nodiscard]] nlohmann::json order(std::string_view id) const;

  // What the next PUT /v2/orders/{id} calls meet, one each in order: a
  // status (429, 500, 503, 401, 403: answered, nothing applied) or the
  // change applied and the connection closed without a reply.
  struct WriteFault {
    int status = 0;
    bool drop_reply = false;
  };
  void fail_writes(std::vector<WriteFault> faults);
  // Every nth PUT is applied and its reply dropped (0: none).
  void drop_write_replies(unsigned every_nth);
  // How long every PUT waits before its reply.
  void delay_writes(std::chrono::milliseconds delay);
  // The scopes POST /oauth2/token/status tells.
  void token_scopes(std::vector<std::string> scopes);
  // Every fulfilment change applied, in order.
  struct AppliedWrite {
    std::string order_id;
    std::string uid;
    std::string state;
    std::int64_t version = 0;  // the order's version after it
  };
  [[nodiscard]] std::vector<AppliedWrite> applied_writes() const;
  void remove_order(std::string_view id);
  // Every search with a date_time_filter then answers 400, as Square answers
  // a filter or cursor it does not take.
  void refuse_filters(bool refuse);

  // The calls of a method and path since the start or reset_traffic(), and
  // the bytes of their bodies.
  struct Traffic {
    std::size_t calls = 0;
    std::size_t request_bytes = 0;
    std::size_t reply_bytes = 0;
  };
  [[nodiscard]] Traffic traffic(std::string_view method, std::string_view path) const;
  void reset_traffic();

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view method,
                                                         std::string_view path) const;
  // True once at least count requests are recorded; false after the timeout.
  [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Total since start; clear() leaves it.
  [[nodiscard]] std::size_t connections_accepted() const;
  // Forgets the recorded requests; scripts stay.
  void clear();

  // TLS mode only: the self-signed certificate, for a client to trust.
  [[nodiscard]] const std::string& certificate_pem() const;
  void write_certificate(const std::filesystem::path& file) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirevo::test
