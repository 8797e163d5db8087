/*
 * Tracks open connections by id and by source address, and remembers addresses noted lately. A
 * connection enters through admit, leaves the waiting list at its first request or when picked for
 * eviction, and leaves the table only through closed. Each class guards its state with its own
 * mutex, and closers are called after the table's mutex is released.
 */
#include "http/connection_table.h"

#include <utility>
#include <vector>

namespace mirevo::http {

// A capacity of 0 becomes 1, since note would otherwise call back() on an empty list.
RecentAddresses::RecentAddresses(std::size_t capacity, Clock::duration keep_for)
    : capacity_(capacity == 0 ? 1 : capacity), keep_for_(keep_for) {}

void RecentAddresses::note(std::string_view address) {
  const auto now = Clock::now();
  const std::lock_guard hold{mutex_};
  if (const auto found = by_address_.find(address); found != by_address_.end()) {
    found->second->last = now;
    // Splicing relinks the node without moving it, so the map's iterator and its key, a view into
    // the node's string, stay valid.
    order_.splice(order_.begin(), order_, found->second);
    return;
  }
  if (order_.size() >= capacity_) {
    // The map entry goes first: its key views the string that pop_back destroys.
    by_address_.erase(order_.back().address);
    order_.pop_back();
  }
  order_.push_front(Entry{std::string{address}, now});
  by_address_.emplace(order_.front().address, order_.begin());
}

// An expired entry counts as absent but stays stored until note refreshes it or pushes it out.
bool RecentAddresses::contains(std::string_view address) const {
  const std::lock_guard hold{mutex_};
  const auto found = by_address_.find(address);
  return found != by_address_.end() && Clock::now() - found->second->last < keep_for_;
}

// The caller holds mutex_. The flag makes a second call harmless, as c.waiting is dead once
// erased.
void ConnectionTable::forget_waiting_unlocked(Connection& c) {
  if (c.requested) return;
  waiting_.erase(c.waiting);
  c.requested = true;
}

bool ConnectionTable::over_share(const std::string& address, PeerKind kind) const {
  if (kind == PeerKind::this_machine) return false;
  const std::lock_guard hold{mutex_};
  const std::size_t share =
      kind == PeerKind::paired ? limits_.per_paired_address : limits_.per_unpaired_address;
  return open_from_unlocked(address) >= share;
}

ConnectionTable::Admission ConnectionTable::admit(std::uint64_t id, const std::string& address,
                                                  PeerKind kind, Closer closer) {
  Admission admission;
  std::vector<Closer> to_close;
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard hold{mutex_};
    const std::size_t from_address = open_from_unlocked(address);
    const std::size_t share =
        kind == PeerKind::paired ? limits_.per_paired_address : limits_.per_unpaired_address;
    if (kind != PeerKind::this_machine && from_address >= share) {
      admission.verdict = Verdict::over_address_cap;
      return admission;
    }
    if (connections_.size() >= limits_.total) {
      // Only the front is tried, being the longest listed. With the default 1000 ms, a front that
      // has waited 400 ms is not evicted, and only this machine still gets in.
      const auto oldest =
          waiting_.empty() ? connections_.end() : connections_.find(waiting_.front());
      if (oldest != connections_.end() && now - oldest->second.accepted >= limits_.makes_room_after) {
        // Off the waiting list, it cannot be picked again by the next admission while its close is
        // pending.
        forget_waiting_unlocked(oldest->second);
        admission.evicted.push_back(oldest->second.address);
        // Its close comes later, from its own thread; until then it still
        // counts, so the table may hold one more for a moment.
        to_close.push_back(std::move(oldest->second.closer));
      } else if (kind != PeerKind::this_machine) {
        admission.verdict = Verdict::over_total_cap;
        return admission;
      }
    }
    Connection& c = connections_[id];
    c.address = address;
    c.closer = std::move(closer);
    c.accepted = now;
    c.waiting = waiting_.insert(waiting_.end(), id);
    ++per_address_[address];
  }
  // A closer that leads back into closed() would deadlock if mutex_ were still held.
  for (Closer& close : to_close) {
    if (close) close(false);
  }
  return admission;
}

void ConnectionTable::requested(std::uint64_t id) {
  const std::lock_guard hold{mutex_};
  const auto found = connections_.find(id);
  if (found != connections_.end()) forget_waiting_unlocked(found->second);
}

void ConnectionTable::closed(std::uint64_t id) {
  Closer gone;
  {
    const std::lock_guard hold{mutex_};
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    forget_waiting_unlocked(found->second);
    const auto count = per_address_.find(found->second.address);
    // Dropping the entry at zero keeps the map to addresses with open connections.
    if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
    gone = std::move(found->second.closer);  // let go of it outside the lock
    connections_.erase(found);
  }
}

void ConnectionTable::close_at_once(std::uint64_t id) {
  Closer closer;
  {
    const std::lock_guard hold{mutex_};
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    // Copied, not moved: the entry stays complete until closed() removes it.
    closer = found->second.closer;
  }
  if (closer) closer(true);
}

std::size_t ConnectionTable::open() const {
  const std::lock_guard hold{mutex_};
  return connections_.size();
}

std::size_t ConnectionTable::open_from(const std::string& address) const {
  const std::lock_guard hold{mutex_};
  return open_from_unlocked(address);
}

// The caller holds mutex_, which is not recursive, so methods already under the lock use this
// instead of open_from.
std::size_t ConnectionTable::open_from_unlocked(const std::string& address) const {
  const auto found = per_address_.find(address);
  return found == per_address_.end() ? 0 : found->second;
}

}  // namespace mirevo::http
