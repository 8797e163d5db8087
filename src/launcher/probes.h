// The launcher's checks: is a copy of this service already answering, is the
// port held by something else, and the thread that opens the browser once the
// service answers. The single-copy rule rests on these probes alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mirevo::launcher {

inline constexpr std::uint16_t PORT = 8003;
inline constexpr std::string_view KDS_URL = "http://127.0.0.1:8003";
inline constexpr std::string_view HEALTH_URL = "http://127.0.0.1:8003/health";
inline constexpr std::string_view PORT_IN_USE_MESSAGE =
    "Mirevo could not start because port 8003 is already being used by another program.";

inline constexpr std::chrono::milliseconds HEALTH_TIMEOUT{1500};  // connect, and each wait for data
inline constexpr std::chrono::milliseconds PORT_PROBE_TIMEOUT{1000};
inline constexpr int OPENER_MAX_PROBES = 30;
inline constexpr std::chrono::milliseconds OPENER_PAUSE{250};

// True exactly when the body is strict UTF-8 JSON for an object whose `ok` is
// the literal true and whose `product` is exactly "Mirevo".
[[nodiscard]] bool is_mirevo_health_body(std::string_view body);

// GET the health URL (a redirect followed) and judge the reply. Every
// failure, a timeout included, gives false; never throws.
[[nodiscard]] bool existing_kds_running(const std::string& health_url);
[[nodiscard]] bool existing_kds_running();

// True when something accepts a TCP connection on 127.0.0.1 at `port`.
[[nodiscard]] bool port_is_in_use(std::uint16_t port);
[[nodiscard]] bool port_is_in_use();

struct OpenerSteps {
  std::function<bool()> probe;
  std::function<void()> open;
  std::function<void()> pause;
  int max_probes = OPENER_MAX_PROBES;
};

// Probes until one succeeds, then opens once; pauses after every failed
// probe, the last included; gives up silently after `max_probes`.
void open_browser_when_ready(const OpenerSteps& steps);
// The real thing: the health probe, then KDS_URL in the default browser.
void open_browser_when_ready();

}  // namespace mirevo::launcher
