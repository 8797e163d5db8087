/*
 * Issues short pairing codes, trades a right one for a random token and tells which device a token
 * belongs to. The constructor fills by_hash_ from the file; new_code() sets code_, pair() checks
 * entries against it and adds a device on a match, and device_for() then finds tokens in memory by
 * their SHA-256. pair() and revoke() change by_hash_ first, then call save(), which writes the
 * whole map, and undo the change in memory if it throws. mutex_ guards all of this; codes and
 * counters are not stored, so a restart forgets them.
 */
#include "devices/pairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "files/local_file.h"
#include "platform/platform.h"

namespace mirevo::devices {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Addresses remembered for their wrong codes, at most; the oldest go first.
constexpr std::size_t MAX_ADDRESSES = 4096;

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 0xf];
  }
  return out;
}

// Gives two digits per byte, so 32 bytes make 64 characters. The raw bytes are wiped; the returned
// text is the caller's to guard.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> random = platform::secure_random_bytes(bytes);
  std::string out = hex(random.data(), random.size());
  OPENSSL_cleanse(random.data(), random.size());
  return out;
}

// Uniform over the `length`-digit numbers, leading zeros included (at most
// 9 digits): random words at or above the largest multiple of 10^length are
// drawn again.
std::string random_code(std::size_t length) {
  std::uint32_t range = 1;
  for (std::size_t i = 0; i < length; ++i) range *= 10;
  // For six digits, range is 1000000 and limit 4294000000; without the redraw the remainders up to
  // 967295 would come up slightly more often.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % range;
  for (;;) {
    const std::vector<unsigned char> b = platform::secure_random_bytes(4);
    const std::uint32_t word = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                               (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    if (word >= limit) continue;
    std::string digits = std::to_string(word % range);
    // A remainder of 42 becomes "000042" for six digits.
    return std::string(length - digits.size(), '0') + digits;
  }
}

// Compares every byte whatever the first difference.
bool same_code(std::string_view a, std::string_view b) {
  // The sizes must match first, since CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Upper case is refused because hex() writes lower case and the lookup compares exact text.
bool valid_hash(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string token_hash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return hex(digest, length);
}

Pairing::Pairing(fs::path file, Clock clock) : file_(std::move(file)), clock_(std::move(clock)) {
  std::error_code ec;
  if (!fs::exists(file_, ec)) return;
  const auto document = files::read_local_json(file_);
  if (!document || !document->is_object() || !(*document)["devices"].is_array()) {
    // Moved aside rather than written over at the next change, so no byte is lost.
    std::string stamp = utc_timestamp_text(clock_());
    // Windows allows no colon in a file name.
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    fs::path aside = file_;
    aside += ".broken-" + stamp;
    fs::rename(file_, aside, ec);
    load_problem_ = "the paired devices in " + file_.string() + " cannot be read" +
                    (ec ? std::string{} : " (kept as " + aside.filename().string() + ")") +
                    "; every tablet must pair again";
    return;
  }
  for (const auto& entry : (*document)["devices"]) {
    if (!entry.is_object()) continue;
    // A missing or non-string field reads as empty instead of throwing, so one odd entry does not
    // stop the load.
    const auto text = [&entry](const char* key) {
      const auto found = entry.find(key);
      return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string{};
    };
    // Any role but the pickup screen's is a kitchen screen, as before roles.
    const std::string role = text("role") == ROLE_PICKUP ? std::string{ROLE_PICKUP} : std::string{ROLE_KITCHEN};
    Stored stored{{text("id"), text("name"), text("paired_at"), role}, text("token_sha256")};
    // A skipped entry is also gone from the file after the next save(), which writes only
    // by_hash_.
    if (stored.device.id.empty() || !valid_hash(stored.hash)) continue;
    by_hash_.emplace(stored.hash, std::move(stored));
  }
}

Code Pairing::new_code() {
  const std::lock_guard lock{mutex_};
  // Drawn under the lock, so two at once agree on the length.
  Code code{random_code(cancelled_by_guesses_ ? LONG_CODE_DIGITS : CODE_DIGITS), clock_() + CODE_LIFETIME};
  code_ = code;
  wrong_for_code_ = 0;
  wrong_for_code_by_address_.clear();
  cancelled_by_guesses_ = false;
  return code;
}

CodeState Pairing::code_state() {
  const std::lock_guard lock{mutex_};
  if (code_ && clock_() >= code_->expires_at) code_.reset();
  return {code_, cancelled_by_guesses_};
}

// Dropping an entry also drops its lock-out count, so that address starts again at the shortest
// wait. The second loop stops below MAX_ADDRESSES, leaving room for the one pair() is about to
// add, and may drop an address that is still locked out.
void Pairing::forget_old_attempts(TimePoint now) {
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    const bool idle = now - it->second.last > LONGEST_LOCKOUT && now >= it->second.locked_until;
    it = idle ? attempts_.erase(it) : std::next(it);
  }
  while (attempts_.size() >= MAX_ADDRESSES) {
    auto oldest = std::min_element(attempts_.begin(), attempts_.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    });
    attempts_.erase(oldest);
  }
}

PairResult Pairing::pair(std::string_view code, std::string name, const std::string& address,
                         std::string_view role) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const std::lock_guard lock{mutex_};
  const TimePoint now = clock_();
  // Pruning comes before the reference below is taken, so it cannot erase the entry in use.
  if (!attempts_.contains(address)) forget_old_attempts(now);
  Attempts& attempts = attempts_[address];
  attempts.last = now;
  if (now < attempts.locked_until) {
    PairResult wait;
    wait.outcome = PairResult::Outcome::wait;
    // The cast cuts off fractions, so a second is added: with 59.4 s left the answer is 60, and a
    // caller who waits that long is not early.
    wait.retry_after = std::max(seconds{1}, duration_cast<seconds>(attempts.locked_until - now) + seconds{1});
    return wait;
  }

  if (code_ && now >= code_->expires_at) code_.reset();
  // An entry made while no code is in force counts as wrong for the address too.
  if (!code_ || !same_code(code, code_->digits)) {
    std::erase_if(attempts.wrong, [now](TimePoint at) { return now - at >= std::chrono::minutes{1}; });
    attempts.wrong.push_back(now);
    // The fifth wrong entry within a minute sets the lock but is itself still answered as
    // wrong_code; the next one gets wait.
    if (attempts.wrong.size() >= static_cast<std::size_t>(WRONG_CODES_PER_MINUTE)) {
      // 1 minute, 2, 4, ... up to an hour.
      const auto wait = std::min<seconds>(LONGEST_LOCKOUT, FIRST_LOCKOUT * (1LL << std::min(attempts.lockouts, 6)));
      attempts.locked_until = now + wait;
      ++attempts.lockouts;
      attempts.wrong.clear();
    }
    // Beyond its own limit an address's entries count against no code: one
    // address waiting out its lock-outs cannot cancel the kitchen's code.
    if (code_ && wrong_for_code_by_address_[address] < WRONG_CODES_PER_MINUTE) {
      ++wrong_for_code_by_address_[address];
      if (++wrong_for_code_ >= WRONG_CODES_PER_CODE) {
        code_.reset();
        wrong_for_code_by_address_.clear();
        cancelled_by_guesses_ = true;
      }
    }
    // The default outcome is wrong_code, so a wrong, an expired and a cancelled code look alike to
    // the device.
    return {};
  }

  std::string token = random_hex(TOKEN_BYTES);
  Stored stored{{random_hex(8), std::move(name), utc_timestamp_text(now),
                 role == ROLE_PICKUP ? std::string{ROLE_PICKUP} : std::string{ROLE_KITCHEN}},
                token_hash(token)};
  // Copied, not moved: the hash is needed for the undo and the device for the result.
  by_hash_.emplace(stored.hash, stored);
  try {
    save();
  } catch (...) {
    by_hash_.erase(stored.hash);
    throw;
  }
  code_.reset();
  // Clears the address's wrong entries and lock-outs. `attempts` refers into this entry and must
  // not be used after it.
  attempts_.erase(address);
  PairResult paired;
  paired.outcome = PairResult::Outcome::paired;
  paired.token = std::move(token);
  paired.device = std::move(stored.device);
  return paired;
}

std::optional<Device> Pairing::device_for(std::string_view token) const {
  // Text of the wrong length is turned away before any hashing or locking.
  if (token.size() != 2 * TOKEN_BYTES) return std::nullopt;
  const std::string hash = token_hash(token);
  const std::lock_guard lock{mutex_};
  const auto found = by_hash_.find(hash);
  if (found == by_hash_.end()) return std::nullopt;
  return found->second.device;
}

std::vector<Device> Pairing::devices() const {
  const std::lock_guard lock{mutex_};
  std::vector<Device> out;
  for (const auto& [hash, stored] : by_hash_) out.push_back(stored.device);
  // Ordered by the timestamp text; devices with equal times come in no fixed order.
  std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.paired_at < b.paired_at; });
  return out;
}

bool Pairing::revoke(std::string_view id) {
  const std::lock_guard lock{mutex_};
  const auto found = std::find_if(by_hash_.begin(), by_hash_.end(),
                                  [id](const auto& entry) { return entry.second.device.id == id; });
  if (found == by_hash_.end()) return false;
  // Kept whole so that a failed save() can put the device back and its token goes on working.
  Stored kept = found->second;
  by_hash_.erase(found);
  try {
    save();
  } catch (...) {
    by_hash_.emplace(kept.hash, std::move(kept));
    throw;
  }
  return true;
}

void Pairing::save() const {
  Json list = Json::array();
  // The map is sorted by hash, so the order in the file does not follow the pairing times.
  for (const auto& [hash, stored] : by_hash_) {
    Json entry{{"id", stored.device.id},
               {"name", stored.device.name},
               {"paired_at", stored.device.paired_at},
               {"token_sha256", hash}};
    if (stored.device.role != ROLE_KITCHEN) entry["role"] = stored.device.role;
    list.push_back(std::move(entry));
  }
  // Only hashes are in it, but nobody else on the machine needs to read them:
  // replaced files are the owner's alone.
  files::replace_file(file_, files::local_file_text(Json{{"devices", std::move(list)}}));
}

}  // namespace mirevo::devices
