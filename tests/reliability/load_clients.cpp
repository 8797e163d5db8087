/*
 * Constructing a LoadRun starts one thread per client, and each thread sends one request at a time
 * over its own connection and checks the reply before the next. Requests are written and replies
 * parsed by hand on a raw socket, so a connection's leftover bytes and its closing are tracked
 * here. Every client writes to a Tally of its own, so the threads need no lock. Those tallies may
 * be read only after the join in finish, which merges them into one.
 */
#include "reliability/load_clients.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "support/raw_socket.h"

namespace mirevo::test::load {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Limits the texts only, in note and again in merge; the counters keep counting past it.
constexpr std::size_t KEPT_PROBLEMS = 5;

struct Reply {
  int status = 0;
  std::string body;
};

// The prefix must be given in lower case, since only the text is folded before comparing.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// One keep-alive HTTP/1.1 connection to the service, reopened after the
// service closes it. Replies must carry Content-Length, as the service's do.
class Connection {
 public:
  Connection(std::uint16_t port, std::chrono::seconds limit) : port_(port), limit_(limit) {}
  ~Connection() { close_socket(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // nullopt on a transport failure; `why` then says what went wrong.
  std::optional<Reply> exchange(const std::string& request, std::string& why) {
    // The socket is opened on first use, and again after any path that closed it.
    if (fd_ < 0 && !open(why)) return std::nullopt;
    if (!send_all(fd_, request)) {
      why = std::string("send: ") + std::strerror(errno);
      close_socket();
      return std::nullopt;
    }
    auto reply = read_reply(why);
    // A failed read can leave half a reply behind. Closing makes the next exchange reconnect, and
    // open then empties the buffer, so those bytes are never taken for the start of another reply.
    if (!reply) close_socket();
    return reply;
  }

 private:
  bool open(std::string& why) {
    fd_ = connect_loopback(port_, limit_);
    if (fd_ < 0) {
      why = std::string("connect: ") + std::strerror(errno);
      return false;
    }
    // Small requests go out at once instead of being held back to be joined with later data, which
    // would distort the latencies.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    buffer_.clear();
    return true;
  }

  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool fill(std::string& why) {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    why = n == 0 ? "closed by the service before a whole reply"
                 : (errno == EAGAIN ? "no reply within the limit" : std::string("recv: ") + std::strerror(errno));
    return false;
  }

  std::optional<Reply> read_reply(std::string& why) {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(why)) return std::nullopt;
    }
    // This views buffer_ itself, so it must not be used after another fill, which may move the
    // bytes.
    const std::string_view head{buffer_.data(), head_end};
    // Twelve characters reach the end of the status code: in "HTTP/1.1 200" the digits start at
    // index 9.
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) {
      why = "not an HTTP reply: " + std::string(head.substr(0, 40));
      return std::nullopt;
    }
    Reply reply;
    reply.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::optional<std::size_t> length;
    bool closes = false;
    // Each step starts at the line break before a header line. The last line has no break after
    // it, because head stops short of the blank line, so it runs to the end of head.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
      if (iequals_prefix(line, "content-length:")) length = std::stoul(std::string(line.substr(15)));
      if (iequals_prefix(line, "connection:") && line.find("close") != std::string_view::npos) closes = true;
      at = next;
    }
    if (!length) {
      why = "a reply without Content-Length";
      return std::nullopt;
    }
    // The 4 skips the blank line's "\r\n\r\n". With head_end 80 and a length of 50, the body
    // starts at 84 and 134 bytes must have arrived.
    const std::size_t body_at = head_end + 4;
    while (buffer_.size() < body_at + *length) {
      if (!fill(why)) return std::nullopt;
    }
    reply.body = buffer_.substr(body_at, *length);
    buffer_.erase(0, body_at + *length);
    // The reply is complete by now, so it still counts; only the next exchange has to reconnect.
    if (closes) close_socket();
    return reply;
  }

  std::uint16_t port_;
  std::chrono::seconds limit_;
  int fd_ = -1;
  std::string buffer_;
};

std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string post_request(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void note(Tally& tally, std::string problem) {
  if (tally.problems.size() < KEPT_PROBLEMS) tally.problems.push_back(std::move(problem));
}

// A status that is not 200 is counted by its class; true when it was 200.
bool count_status(Tally& tally, const Reply& reply, std::string_view what) {
  if (reply.status == 200) return true;
  ++(reply.status >= 500 ? tally.server_errors : tally.wrong_replies);
  note(tally, std::string(what) + " answered " + std::to_string(reply.status) + ": " + reply.body.substr(0, 200));
  return false;
}

// Plain text search keeps this cheap, but it matches only JSON without spaces, and "[{" also rules
// out an empty order list.
void check_listing(Tally& tally, const Reply& reply) {
  if (!count_status(tally, reply, "a listing")) return;
  // A not-connected reply is 200 too, but would mean the fake was never asked.
  if (reply.body.find("\"connected\":false") != std::string::npos ||
      reply.body.find("\"orders\":[{") == std::string::npos) {
    ++tally.wrong_replies;
    note(tally, "a listing without tickets: " + reply.body.substr(0, 200));
    return;
  }
  ++tally.listings;
}

void check_change(Tally& tally, const Reply& reply, AnsweredChange change) {
  if (!count_status(tally, reply, "an item change")) return;
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  // The object test comes first because a body that failed to parse is a discarded value, on which
  // value() would throw.
  if (!body.is_object() || body.value("ok", false) != true || body.value("status", "") != "completed" ||
      body.value("item_id", "") != change.item_id || !body.contains("updated_at") ||
      !body["updated_at"].is_string()) {
    ++tally.wrong_replies;
    note(tally, "an item change answered 200 with " + reply.body.substr(0, 200));
    return;
  }
  change.updated_at = body["updated_at"].get<std::string>();
  tally.answered.push_back(std::move(change));
  ++tally.changes;
}

float ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<float, std::milli>(SteadyClock::now() - start).count();
}

// The deadline is checked only before a request, so the last exchange may end after it.
void run_client(const LoadPlan& plan, int client, SteadyClock::time_point deadline, Tally& tally) {
  Connection connection{plan.port, plan.reply_limit};
  const std::string listing = get_request(plan.listing_target);
  // Half the clients begin with a change, so both kinds are in flight at once.
  for (long n = client % 2; SteadyClock::now() < deadline; ++n) {
    const bool change = n % 2 == 1;
    AnsweredChange item;
    std::string request = listing;
    if (change) {
      // Odd n are changes, so k counts them from 0. For client 3, n = 13 gives k = 6: item-6 in
      // the order whose name ends in "3-1".
      const long k = n / 2;
      // A handful of items per order, as on a real ticket; never reused.
      item.order_id = plan.order_prefix + std::to_string(client) + "-" + std::to_string(k / 6);
      item.item_id = "item-" + std::to_string(k);
      request = post_request("/kds/item-status", R"({"order_id":")" + item.order_id + R"(","item_id":")" +
                                                      item.item_id + R"(","status":"completed"})");
    }
    // The time includes connecting when the socket has to be opened again.
    const auto start = SteadyClock::now();
    std::string why;
    const auto reply = connection.exchange(request, why);
    const float ms = ms_since(start);
    if (!reply) {
      ++tally.transport_failures;
      note(tally, std::string(change ? "an item change" : "a listing") + ": " + why);
      // A request without a reply adds no latency and is not repeated; n moves on, so its item is
      // never sent again.
      continue;
    }
    (change ? tally.change_ms : tally.listing_ms).push_back(ms);
    if (change) {
      check_change(tally, *reply, std::move(item));
    } else {
      check_listing(tally, *reply);
    }
  }
}

}  // namespace

void Tally::merge(Tally&& other) {
  listings += other.listings;
  changes += other.changes;
  server_errors += other.server_errors;
  wrong_replies += other.wrong_replies;
  transport_failures += other.transport_failures;
  std::move(other.answered.begin(), other.answered.end(), std::back_inserter(answered));
  listing_ms.insert(listing_ms.end(), other.listing_ms.begin(), other.listing_ms.end());
  change_ms.insert(change_ms.end(), other.change_ms.begin(), other.change_ms.end());
  for (auto& p : other.problems) {
    if (problems.size() < KEPT_PROBLEMS) problems.push_back(std::move(p));
  }
}

// The deadline and the tallies are built from plan_, so plan_ must stay declared before them. The
// tallies get their full size before any thread starts, since a later resize would break the
// references the threads hold.
LoadRun::LoadRun(LoadPlan plan)
    : plan_(std::move(plan)), deadline_(SteadyClock::now() + plan_.duration), tallies_(plan_.clients) {
  threads_.reserve(plan_.clients);
  for (int c = 0; c < plan_.clients; ++c) {
    threads_.emplace_back([this, c] { run_client(plan_, c, deadline_, tallies_[c]); });
  }
}

// Without a call to finish, this blocks until the clients reach the deadline, as they use this
// object's members.
LoadRun::~LoadRun() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

Tally LoadRun::finish() {
  Tally total;
  for (std::size_t c = 0; c < threads_.size(); ++c) {
    threads_[c].join();
    total.merge(std::move(tallies_[c]));
  }
  // Leaves the destructor nothing to join; a second finish would return an empty Tally.
  threads_.clear();
  return total;
}

// Takes a copy because nth_element reorders it. The index is rounded to the nearest: of 10 values,
// p = 0.5 picks index 5 and p = 0.99 gives 9.41, so index 9, the largest.
double percentile(std::vector<float> values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace mirevo::test::load
