// The OAuth state and PKCE pair of a Square authorisation (S256, RFC 7636),
// and the bounded map that remembers pending authorisations until their
// callback. Neither a state nor a verifier is ever logged.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/secret.h"

namespace mirevo {

inline constexpr std::size_t OAUTH_STATE_BYTES = 32;     // 43 characters
inline constexpr std::size_t PKCE_VERIFIER_BYTES = 64;   // 86 characters
// Every GET /square/connect adds one; only callbacks remove them. Beyond
// this the oldest goes: for this PC's own screen, and separately for all
// other devices together.
inline constexpr std::size_t PENDING_PKCE_LIMIT = 1000;
// Pending authorisations of one device on the network (a paired tablet),
// the oldest going first, so that no device can push out another's, nor
// the PC's.
inline constexpr std::size_t PENDING_PKCE_PER_DEVICE = 5;

// base64url (RFC 4648 section 5) without the trailing '=' characters.
[[nodiscard]] std::string base64url_nopad(const std::vector<unsigned char>& bytes);

// base64url_nopad(SHA-256(verifier's bytes)): the S256 challenge.
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);

struct PkcePair {
  text::Secret verifier;
  std::string challenge;
};

// A fresh verifier from the operating system's secure random source and its
// challenge. Throws platform::PlatformError when the source fails.
[[nodiscard]] PkcePair generate_pkce();
// A fresh state from the same source.
[[nodiscard]] std::string generate_oauth_state();

// Verifiers by state, in memory only, guarded by a lock of its own that is
// held for one map step and never across a call to Square or the database.
// Thread-safe.
class PendingPkce {
 public:
  explicit PendingPkce(std::size_t limit = PENDING_PKCE_LIMIT,
                       std::size_t per_device = PENDING_PKCE_PER_DEVICE);
  PendingPkce(const PendingPkce&) = delete;
  PendingPkce& operator=(const PendingPkce&) = delete;

  // Remembers the verifier under the state for `device` ("" for this PC's
  // own screen), then drops that device's oldest entries beyond its limit:
  // `per_device` for a device, the whole limit for the PC. Devices together
  // share a second whole limit, so they never push out the PC's entries.
  void put(std::string state, text::Secret verifier, std::string device = {});
  // Removes the entry of exactly this state and gives its verifier; nullopt
  // when there is none. One step, so a state is redeemed at most once.
  [[nodiscard]] std::optional<text::Secret> take(const std::string& state);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::string state;
    text::Secret verifier;
    std::string device;
  };
  using Entries = std::list<Entry>;
  void drop(Entries::iterator entry);  // under mutex_

  std::size_t limit_;
  std::size_t per_device_;
  mutable std::mutex mutex_;
  // Guarded by mutex_: the PC's entries and the devices', each oldest first.
  Entries pc_;
  Entries devices_;
  std::unordered_map<std::string, std::pair<Entries*, Entries::iterator>> by_state_;
  std::unordered_map<std::string, std::size_t> per_device_count_;
};

}  // namespace mirevo
