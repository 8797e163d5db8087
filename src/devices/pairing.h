// Tablets paired with the kitchen PC. The PC's own screen shows a six-digit
// code (ten minutes, one use); a device that enters it is given a long random
// token, which it keeps as a cookie and which is kept here only as its
// SHA-256. Wrong codes are limited per address: five a minute, then a wait
// that doubles with every further lock-out; and a code is cancelled after
// twenty wrong entries in all, so many addresses together cannot try their
// way through it. Of one address only its first five wrong entries count
// against a code, so it takes four addresses to cancel one; the PC is told
// of the cancelling, and the code it makes next has eight digits.
//
// The paired devices live in paired_devices.json (mode 0600) in the data
// folder, which one running copy owns, so the list is held in memory and
// written through on every change: the check made on every request from the
// network reads no file.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/utc_time.h"

namespace mirevo::devices {

inline constexpr std::chrono::minutes CODE_LIFETIME{10};
inline constexpr std::size_t CODE_DIGITS = 6;
// The code after one that wrong entries cancelled.
inline constexpr std::size_t LONG_CODE_DIGITS = 8;
inline constexpr std::size_t TOKEN_BYTES = 32;
inline constexpr int WRONG_CODES_PER_MINUTE = 5;
inline constexpr int WRONG_CODES_PER_CODE = 20;
inline constexpr std::chrono::seconds FIRST_LOCKOUT{60};
inline constexpr std::chrono::seconds LONGEST_LOCKOUT{3600};

inline constexpr std::string_view ROLE_KITCHEN = "kitchen";
inline constexpr std::string_view ROLE_PICKUP = "pickup";

struct Device {
  std::string id;         // 16 hexadecimal digits, for listing and revoking
  std::string name;       // as the device was named when it was paired
  std::string paired_at;  // UTC timestamp text
  // What the screen is for: ROLE_KITCHEN or ROLE_PICKUP (the guests' pickup
  // screen, which may see only that). The file names it only for a pickup
  // screen, so a list of kitchen screens reads as it always has.
  std::string role{ROLE_KITCHEN};
};

struct Code {
  std::string digits;
  TimePoint expires_at;
};

// What the PC's screen shows: the code in force, or none and whether wrong
// entries cancelled the last one (until a new one is made).
struct CodeState {
  std::optional<Code> code;
  bool cancelled_by_guesses = false;
};

struct PairResult {
  enum class Outcome { paired, wrong_code, wait } outcome = Outcome::wrong_code;
  std::string token;                  // paired: the device's cookie value
  Device device;                      // paired
  std::chrono::seconds retry_after{0};  // wait
};

// SHA-256 of the token as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string token_hash(std::string_view token);

class Pairing {
 public:
  // Reads the file; one that is missing starts empty, one that cannot be
  // read or is malformed is moved aside (NAME.broken-<UTC time>), reported
  // by load_problem(), and starts empty too: its devices pair again.
  explicit Pairing(std::filesystem::path file, Clock clock = system_now);

  [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }
  [[nodiscard]] const std::string& load_problem() const noexcept { return load_problem_; }

  // A new code, replacing any earlier one: LONG_CODE_DIGITS long when wrong
  // entries cancelled the last one, CODE_DIGITS otherwise.
  Code new_code();
  // The code in force, if any: issued, not used, not expired, not cancelled.
  [[nodiscard]] std::optional<Code> current_code() { return code_state().code; }
  [[nodiscard]] CodeState code_state();

  // Checks `code` for the device at `address`. Throws
  // std::filesystem::filesystem_error when the new device cannot be stored
  // (the code then stays usable).
  PairResult pair(std::string_view code, std::string name, const std::string& address,
                  std::string_view role = ROLE_KITCHEN);

  [[nodiscard]] std::optional<Device> device_for(std::string_view token) const;
  [[nodiscard]] std::vector<Device> devices() const;
  // False when no device has that id. Throws as pair() does.
  bool revoke(std::string_view id);

 private:
  struct Attempts {
    std::vector<TimePoint> wrong;  // within the last minute
    int lockouts = 0;
    TimePoint locked_until{};
    TimePoint last{};
  };
  struct Stored {
    Device device;
    std::string hash;
  };

  void save() const;  // under mutex_
  void forget_old_attempts(TimePoint now);

  std::filesystem::path file_;
  Clock clock_;
  std::string load_problem_;
  mutable std::mutex mutex_;
  std::optional<Code> code_;
  int wrong_for_code_ = 0;
  // Wrong entries against code_ per address, up to WRONG_CODES_PER_MINUTE.
  std::unordered_map<std::string, int> wrong_for_code_by_address_;
  bool cancelled_by_guesses_ = false;
  std::map<std::string, Stored> by_hash_;
  std::unordered_map<std::string, Attempts> attempts_;
};

}  // namespace mirevo::devices
