// The background icon's pure parts (the addresses shown for tablets) and the
// POSIX side, which shows nothing; the Windows side is checked under wine.
#include "platform/background_ui.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace mirevo::platform {
namespace {

using background_ui::addresses_text;
using background_ui::reachable_ipv4;

TEST(TabletAddresses, KeepOnlyAddressesOthersCanReachEachOnceInOrder) {
  struct Case {
    const char* label;
    std::vector<std::string> candidates;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"private networks",
       {"192.168.1.20", "10.0.0.5", "172.16.4.1"},
       {"192.168.1.20", "10.0.0.5", "172.16.4.1"}},
      {"loopback and unspecified", {"127.0.0.1", "127.1.2.3", "0.0.0.0", "0.1.2.3"}, {}},
      {"link-local: no network handed out an address", {"169.254.10.7", "169.253.1.1"}, {"169.253.1.1"}},
      {"multicast and reserved", {"224.0.0.1", "239.1.1.1", "240.0.0.1", "255.255.255.255", "223.1.1.1"},
       {"223.1.1.1"}},
      {"repeats", {"10.0.0.5", "192.168.1.20", "10.0.0.5"}, {"10.0.0.5", "192.168.1.20"}},
      {"not dotted quads",
       {"", "10.0.0", "10.0.0.5.6", "10.0.0.256", "10.0.0.05", "10.0.0.-1", "+10.0.0.5", " 10.0.0.5",
        "10.0.0.5 ", "10..0.5", "10.0.0.5.", "fe80::1", "router", "99999999999999999999.1.1.1"},
       {}},
      {"zero inside is fine", {"10.0.0.0", "192.168.0.10"}, {"10.0.0.0", "192.168.0.10"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reachable_ipv4(c.candidates), c.kept) << c.label;
  }
}

TEST(TabletAddresses, TextGivesEachAddressWithThePortAndThisPcLast) {
  const std::string two = addresses_text({"192.168.1.20", "10.0.0.5"}, 8003);
  const auto first = two.find("http://192.168.1.20:8003\n");
  const auto second = two.find("http://10.0.0.5:8003\n");
  const auto local = two.find("On this PC: http://127.0.0.1:8003");
  ASSERT_NE(first, std::string::npos) << two;
  ASSERT_NE(second, std::string::npos) << two;
  EXPECT_LT(first, second);
  EXPECT_NE(two.find("one of these addresses"), std::string::npos) << two;
  EXPECT_NE(two.find("Windows Firewall"), std::string::npos) << two;
  EXPECT_EQ(local + std::string_view("On this PC: http://127.0.0.1:8003").size(), two.size()) << two;

  const std::string one = addresses_text({"192.168.1.20"}, 8003);
  EXPECT_NE(one.find("open this address:\nhttp://192.168.1.20:8003\n"), std::string::npos) << one;

  const std::string none = addresses_text({}, 8003);
  EXPECT_EQ(none.find("http://1"), none.find("http://127.0.0.1:8003")) << none;
  EXPECT_NE(none.find("no network address"), std::string::npos) << none;
  EXPECT_TRUE(none.ends_with("On this PC: http://127.0.0.1:8003")) << none;

  EXPECT_NE(addresses_text({"10.0.0.5"}, 9000).find("http://10.0.0.5:9000\n"), std::string::npos);
}

TEST(BackgroundUi, ShowsNothingAndNeverAsksToStopOutsideWindows) {
  int stops = 0;
  {
    const BackgroundUiHandle handle = start_background_ui(
        {.board_url = "http://127.0.0.1:8003", .port = 8003, .request_stop = [&] { ++stops; }});
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_EQ(stops, 0);
}

}  // namespace
}  // namespace mirevo::platform
