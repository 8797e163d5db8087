/*
 * Makes the random state and the verifier with its challenge for a Square authorisation, and holds
 * pending verifiers until they are taken by state. PendingPkce keeps entries in two lists, oldest
 * first, with by_state_ pointing into them and per_device_count_ counting per device; put and take
 * change all of these under one mutex.
 */
#include "square/pkce.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include <openssl/evp.h>

#include "platform/platform.h"

namespace mirevo {

std::string base64url_nopad(const std::vector<unsigned char>& bytes) {
  // EVP_EncodeBlock writes no line breaks, pads with '=' and ends with NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // For 32 bytes the buffer has 45 characters: 44 of output and the NUL. The resize drops the NUL,
  // and removing one '=' leaves 43.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(),
                 nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  // The buffer was sized for the largest digest; without this cut the unused zero bytes would be
  // encoded too.
  digest.resize(length);
  return base64url_nopad(digest);
}

PkcePair generate_pkce() {
  PkcePair pair;
  pair.verifier = base64url_nopad(platform::secure_random_bytes(PKCE_VERIFIER_BYTES));
  pair.challenge = pkce_challenge(pair.verifier.view());
  return pair;
}

std::string generate_oauth_state() {
  return base64url_nopad(platform::secure_random_bytes(OAUTH_STATE_BYTES));
}

PendingPkce::PendingPkce(std::size_t limit, std::size_t per_device)
    : limit_(limit), per_device_(per_device) {}

// The count and the map entry are found through the entry's own strings, so the list node must be
// erased last. The count always exists for a named device, because put raised it.
void PendingPkce::drop(Entries::iterator entry) {
  if (!entry->device.empty()) {
    const auto count = per_device_count_.find(entry->device);
    if (--count->second == 0) per_device_count_.erase(count);
  }
  const auto found = by_state_.find(entry->state);
  Entries& list = *found->second.first;
  by_state_.erase(found);
  list.erase(entry);
}

void PendingPkce::put(std::string state, text::Secret verifier, std::string device) {
  const std::lock_guard lock{mutex_};
  // Only a repeated state: it counts as new again.
  if (const auto found = by_state_.find(state); found != by_state_.end()) drop(found->second.second);
  Entries& list = device.empty() ? pc_ : devices_;
  list.push_back({state, std::move(verifier), device});
  by_state_.emplace(std::move(state), std::pair{&list, std::prev(list.end())});
  // Each put adds one entry, so dropping one is enough to return to the limit. With a limit of 5,
  // the sixth entry pushes out the device's first.
  if (!device.empty() && ++per_device_count_[device] > per_device_) {
    const auto oldest = std::find_if(devices_.begin(), devices_.end(),
                                     [&device](const Entry& e) { return e.device == device; });
    drop(oldest);
  }
  while (list.size() > limit_) drop(list.begin());
}

std::optional<text::Secret> PendingPkce::take(const std::string& state) {
  const std::lock_guard lock{mutex_};
  const auto found = by_state_.find(state);
  if (found == by_state_.end()) return std::nullopt;
  // The verifier is moved out before drop destroys the entry that holds it.
  text::Secret verifier = std::move(found->second.second->verifier);
  drop(found->second.second);
  return verifier;
}

std::size_t PendingPkce::size() const {
  const std::lock_guard lock{mutex_};
  return pc_.size() + devices_.size();
}

}  // namespace mirevo
