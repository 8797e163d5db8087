// How the service reads the clock and writes an instant. The clock is a value
// so that tests can fix it; the service passes `system_now`.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace mirevo {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;
// Instants as the service keeps them: UTC with microsecond precision.
using UtcMicros = std::chrono::sys_time<std::chrono::microseconds>;

// The system clock; the default wherever a Clock is taken.
[[nodiscard]] TimePoint system_now();

// A clock that always gives `at`.
[[nodiscard]] Clock fixed_clock(TimePoint at);

// ISO 8601 in UTC with "+00:00": 2026-01-02T03:04:05.123456+00:00, or
// 2026-01-02T03:04:05+00:00 when the microseconds are zero. Finer parts of the
// instant are dropped (toward the past), never rounded up.
[[nodiscard]] std::string utc_timestamp_text(TimePoint at);
[[nodiscard]] std::string utc_timestamp_text(UtcMicros at);

// The clock read once, as UTC timestamp text.
[[nodiscard]] std::string iso_now(const Clock& clock);

// Now in UTC to the second, as 20261221T104512Z: a form every file system
// takes in a file name.
[[nodiscard]] std::string utc_file_stamp();

}  // namespace mirevo
