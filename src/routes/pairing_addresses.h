// GET /pairing/addresses: the addresses a tablet on the network opens the
// kitchen at, for the PC's own Settings page (its QR code and the line above
// it). The PC's own route, as the code is.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/types.h"

namespace mirevo {

// The private IPv4 addresses among `own` (10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16), each once, in numeric order: the ones a tablet on the
// kitchen's network can reach. Loopback, link-local, public addresses and
// anything that is no dotted quad are left out.
[[nodiscard]] std::vector<std::string> tablet_addresses(const std::vector<std::string>& own);

// "NAME.local" for the machine's host name (its first label, lower case),
// or "" when the name cannot be one (empty, or more than letters, digits
// and hyphens).
[[nodiscard]] std::string local_host_name(const std::string& host_name);

struct PairingAddressSource {
  // Every IPv4 address of this machine, asked at each request: a PC that
  // joins another network shows its new address.
  std::function<std::vector<std::string>()> own_addresses;
  std::function<std::string()> host_name;
};
void register_pairing_address_routes(http::RouteTable& table, PairingAddressSource source);

}  // namespace mirevo
