// Who holds the server's connections, so that no one source can hold them
// all: a cap per source address (small for unpaired devices, larger for
// paired ones, none for this machine), and at the total cap the oldest
// connection that has not yet sent a request makes room for a new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mirevo::http {

enum class PeerKind { this_machine, paired, unpaired };

struct ConnectionLimits {
  std::size_t total = 4096;
  std::size_t per_unpaired_address = 32;
  std::size_t per_paired_address = 256;
  // A connection makes room only once it has been this long without a
  // request: a client's first bytes follow its connect within
  // milliseconds, so one closed earlier would be a client's lost request.
  std::chrono::milliseconds makes_room_after{1000};
};

// The addresses that paired requests came from lately: a paired tablet's
// address gets the larger cap. Bounded: past `capacity` the address heard
// from least recently goes; one not heard from for `keep_for` no longer counts.
class RecentAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RecentAddresses(std::size_t capacity = 1024,
                           Clock::duration keep_for = std::chrono::hours{1});
  void note(std::string_view address);
  [[nodiscard]] bool contains(std::string_view address) const;

 private:
  struct Entry {
    std::string address;
    Clock::time_point last;
  };
  const std::size_t capacity_;
  const Clock::duration keep_for_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_address_;
};

class ConnectionTable {
 public:
  // Closes one connection; called without the table's lock held. `at_once`:
  // what it has not yet sent is dropped rather than sent first.
  using Closer = std::function<void(bool at_once)>;

  enum class Verdict {
    admitted,
    over_address_cap,  // refused: its address holds its share already
    over_total_cap,    // refused: the cap is reached and nothing may make room
  };
  struct Admission {
    Verdict verdict = Verdict::admitted;
    // Closed to make room (addresses, for the refusal count).
    std::vector<std::string> evicted;
  };

  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

  // A new connection `id` from `address`. At the total cap, the oldest
  // connection that never sent a request is closed (its closer runs) to make
  // room (once it has waited `makes_room_after`); with none such, only this
  // machine is let in beyond the cap.
  Admission admit(std::uint64_t id, const std::string& address, PeerKind kind, Closer closer);
  // Whether `address` holds its share already: a connection from it now
  // would be refused (a quick look before any work; admit decides).
  [[nodiscard]] bool over_share(const std::string& address, PeerKind kind) const;
  // A complete request head has come on `id`: it no longer makes room.
  void requested(std::uint64_t id);
  void closed(std::uint64_t id);
  // Closes `id` at once (an event stream that is dropped or whose device
  // was unpaired); its close is reported through closed() as any other.
  void close_at_once(std::uint64_t id);

  [[nodiscard]] std::size_t open() const;
  [[nodiscard]] std::size_t open_from(const std::string& address) const;

 private:
  struct Connection {
    std::string address;
    Closer closer;
    bool requested = false;
    std::chrono::steady_clock::time_point accepted;
    std::list<std::uint64_t>::iterator waiting;  // in waiting_, while !requested
  };
  void forget_waiting_unlocked(Connection& c);
  [[nodiscard]] std::size_t open_from_unlocked(const std::string& address) const;

  const ConnectionLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Connection> connections_;
  std::unordered_map<std::string, std::size_t> per_address_;
  // Connections that have not sent a request yet, oldest first.
  std::list<std::uint64_t> waiting_;
};

}  // namespace mirevo::http
