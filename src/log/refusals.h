// Requests refused for their shape or their number, counted per source
// address and said once a minute as one line per address ("31000 requests
// from 10.0.0.5 refused: 30990 malformed request, 10 header too large"), so
// a guest sending thousands a second costs the log a line a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace mirevo::log {

class RefusalTally {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration EVERY = std::chrono::minutes{1};
  // Addresses counted apart in one minute; the others share one line.
  static constexpr std::size_t MAX_ADDRESSES = 64;

  // `now` is the clock (tests pass their own); `say` takes each line (by
  // default the network log, as a warning).
  explicit RefusalTally(std::function<Clock::time_point()> now = Clock::now,
                        std::function<void(const std::string&)> say = {});

  // One refused request (or connection) from `address`, for `reason`; says
  // the last minute's lines first when a minute has passed.
  void note(std::string_view address, std::string_view reason);
  // Says the lines when a minute has passed since the last were said (the
  // server calls it now and then, so a flood that stopped is said too).
  void flush_if_due();
  // Says what is counted now, whatever the time.
  void flush();

 private:
  struct Counts {
    std::size_t total = 0;
    std::map<std::string, std::size_t, std::less<>> by_reason;
  };
  void add_unlocked(Counts& counts, std::string_view reason);
  std::string take_lines_unlocked();
  void say_lines(const std::string& lines);

  std::function<Clock::time_point()> now_;
  std::function<void(const std::string&)> say_;
  std::mutex mutex_;
  Clock::time_point since_;
  std::map<std::string, Counts, std::less<>> by_address_;
  Counts others_;  // beyond MAX_ADDRESSES
};

}  // namespace mirevo::log
