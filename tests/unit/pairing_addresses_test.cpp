// Which of the PC's addresses a tablet is told to open: the private IPv4
// ones only, each once, in numeric order; and the NAME.local beside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/pairing_addresses.h"

namespace mirevo::test {
namespace {

// Checks which of a PC's addresses are offered to tablets, and the .local name made from its host
// name. tablet_addresses filters, sorts and removes repeats in one call; local_host_name gives an
// empty string when no usable name can be made. Both are tested through tables of plain strings,
// so the machine's real network plays no part.
TEST(PairingAddresses, OnlyPrivateIPv4AddressesInNumericOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> own;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"loopback alone", {"127.0.0.1", "127.0.1.1"}, {}},
      {"the three private blocks, loopback left out",
       {"127.0.0.1", "192.168.1.20", "10.0.0.5", "172.16.0.1", "172.31.255.254"},
       {"10.0.0.5", "172.16.0.1", "172.31.255.254", "192.168.1.20"}},
      {"just outside the blocks",
       {"172.15.255.255", "172.32.0.1", "192.169.0.1", "11.0.0.1", "192.167.255.255"}, {}},
      {"link-local, public, unspecified and broadcast",
       {"169.254.10.20", "8.8.8.8", "0.0.0.0", "255.255.255.255", "100.64.0.1"}, {}},
      {"numeric order, not text order", {"192.168.1.100", "192.168.1.20", "192.168.1.3"},
       {"192.168.1.3", "192.168.1.20", "192.168.1.100"}},
      {"each once", {"10.1.2.3", "10.1.2.3", "10.1.2.3"}, {"10.1.2.3"}},
      {"not dotted quads",
       {"", "10.0.0", "10.0.0.1.2", "10.0.0.256", "10.0.0.01", "10..0.1", "10.0.0.1 ", "fe80::1",
        "10.0.0.-1", "10.0.0.1/24"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole lists checks order too: .3, .20, .100 by number, where text order would put
    // .100 first.
    EXPECT_EQ(tablet_addresses(c.own), c.shown);
  }
}

TEST(PairingAddresses, TheLocalNameIsTheFirstLabelInLowerCase) {
  struct Case {
    const char* host;
    const char* local;
  };
  // The name is cut at the first dot, so ".example" leaves an empty label and gives nothing. A
  // space, a leading hyphen or a letter outside ASCII rejects the whole name instead of being
  // dropped from it.
  const Case cases[] = {
      {"kitchen-pc", "kitchen-pc.local"},
      {"KITCHEN-PC", "kitchen-pc.local"},
      {"kitchen.example.com", "kitchen.local"},
      {"", ""},
      {".example", ""},
      {"kitchen pc", ""},
      {"-kitchen", ""},
      {"küche", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(local_host_name(c.host), c.local);
  }
}

}  // namespace
}  // namespace mirevo::test
