// The parts of the background icon that do not need the operating system:
// its window's class name and command ids (the installer and the checks send
// them too), its texts and the list of addresses for tablets. Pure, so the
// same rules hold, and are tested, on every platform.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo::platform::background_ui {

// The hidden window that owns the icon. packaging/windows/mirevo.nsi finds it
// by this name and sends it COMMAND_QUIT to stop a running copy.
inline constexpr wchar_t WINDOW_CLASS[] = L"MirevoBackgroundWindow";

// WM_COMMAND ids of the menu items.
inline constexpr unsigned COMMAND_OPEN_BOARD = 101;
inline constexpr unsigned COMMAND_SHOW_ADDRESSES = 102;
inline constexpr unsigned COMMAND_QUIT = 103;

inline constexpr std::string_view OPEN_BOARD_LABEL = "Open kitchen display";
inline constexpr std::string_view SHOW_ADDRESSES_LABEL = "Addresses for tablets";
inline constexpr std::string_view QUIT_LABEL = "Quit";
inline constexpr std::string_view ADDRESSES_TITLE = "Mirevo: addresses for tablets";

// The icon's tooltip.
[[nodiscard]] inline std::string tooltip(std::uint16_t port) {
  return "Mirevo: kitchen display on port " + std::to_string(port);
}

// The four numbers of a strict dotted quad ("1.2.3.4": no sign, no leading
// zero, no spaces); false for anything else.
[[nodiscard]] inline bool parse_ipv4(std::string_view text, std::array<unsigned, 4>& out) {
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return false;
      ++at;
    }
    if (at == end || *at < '0' || *at > '9') return false;
    if (*at == '0' && at + 1 != end && at[1] >= '0' && at[1] <= '9') return false;
    const auto [next, error] = std::from_chars(at, end, out[i]);
    if (error != std::errc() || out[i] > 255) return false;
    at = next;
  }
  return at == end;
}

// The addresses a tablet on the restaurant's network can use, in the order
// given, each once. Left out: anything that is not a dotted quad, 0.0.0.0/8,
// loopback (127/8: the PC itself), link-local (169.254/16: what Windows picks
// when no network handed out an address) and multicast or reserved (224 up).
[[nodiscard]] inline std::vector<std::string> reachable_ipv4(const std::vector<std::string>& candidates) {
  std::vector<std::string> kept;
  for (const std::string& candidate : candidates) {
    std::array<unsigned, 4> part{};
    if (!parse_ipv4(candidate, part)) continue;
    if (part[0] == 0 || part[0] == 127 || part[0] >= 224 || (part[0] == 169 && part[1] == 254)) continue;
    bool seen = false;
    for (const std::string& earlier : kept) seen = seen || earlier == candidate;
    if (!seen) kept.push_back(candidate);
  }
  return kept;
}

// The text of "Addresses for tablets", for addresses already passed through
// reachable_ipv4. This PC's own address comes last in every case.
[[nodiscard]] inline std::string addresses_text(const std::vector<std::string>& reachable,
                                                std::uint16_t port) {
  std::string suffix = std::to_string(port);
  suffix.insert(suffix.begin(), ':');
  std::string text;
  if (reachable.empty()) {
    text =
        "This PC has no network address yet. Connect it to the restaurant's network, then look here "
        "again.\n";
  } else {
    text = reachable.size() == 1 ? "On a tablet in the same network, open this address:\n"
                                 : "On a tablet in the same network, open one of these addresses:\n";
    for (const std::string& address : reachable) {
      text.append("http://").append(address).append(suffix).append("\n");
    }
    text +=
        "\nIf a tablet cannot connect, Windows Firewall may be blocking Mirevo: allow it for private "
        "networks.\n";
  }
  text.append("\nOn this PC: http://127.0.0.1").append(suffix);
  return text;
}

}  // namespace mirevo::platform::background_ui
