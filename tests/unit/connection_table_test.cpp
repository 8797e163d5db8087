// Who may hold the server's connections: the cap of each address by its
// kind, and the oldest connection without a request making room at the cap.
#include "http/connection_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirevo::http {
namespace {

using Verdict = ConnectionTable::Verdict;

constexpr const char* GUEST = "10.0.0.5";
constexpr const char* TABLET = "10.0.0.7";
constexpr const char* PC = "127.0.0.1";

// A table of a few places that makes room at once, and the connections it
// closed, by id.
struct Fixture {
  explicit Fixture(ConnectionLimits limits) : table(limits) {}
  ConnectionTable::Admission admit(std::uint64_t id, const char* address, PeerKind kind) {
    return table.admit(id, address, kind, [this, id](bool) { closed.push_back(id); });
  }
  ConnectionTable table;
  std::vector<std::uint64_t> closed;
};

TEST(ConnectionTable, EachAddressHoldsOnlyItsShareAndThisMachineHasNone) {
  struct Case {
    const char* name;
    const char* address;
    PeerKind kind;
    std::size_t admitted;  // of 10 tried
  };
  const Case cases[] = {
      {"an unpaired address", GUEST, PeerKind::unpaired, 3},
      {"a paired device's address", TABLET, PeerKind::paired, 6},
      {"this machine", PC, PeerKind::this_machine, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f{{.total = 100, .per_unpaired_address = 3, .per_paired_address = 6,
               .makes_room_after = {}}};
    std::size_t admitted = 0;
    for (std::uint64_t id = 1; id <= 10; ++id) {
      const auto a = f.admit(id, c.address, c.kind);
      if (a.verdict == Verdict::admitted) {
        ++admitted;
      } else {
        EXPECT_EQ(a.verdict, Verdict::over_address_cap);
      }
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(f.table.open_from(c.address), c.admitted);
    // A closed connection gives its place back.
    f.table.closed(1);
    EXPECT_EQ(f.admit(11, c.address, c.kind).verdict, Verdict::admitted);
    EXPECT_TRUE(f.closed.empty());
  }
}

TEST(ConnectionTable, AtTheCapTheOldestWithoutARequestMakesRoom) {
  Fixture f{{.total = 3, .per_unpaired_address = 10, .per_paired_address = 10,
             .makes_room_after = {}}};
  ASSERT_EQ(f.admit(1, TABLET, PeerKind::paired).verdict, Verdict::admitted);
  ASSERT_EQ(f.admit(2, GUEST, PeerKind::unpaired).verdict, Verdict::admitted);
  ASSERT_EQ(f.admit(3, GUEST, PeerKind::unpaired).verdict, Verdict::admitted);
  f.table.requested(1);  // the tablet's has sent a request: it stays

  const auto a = f.admit(4, GUEST, PeerKind::unpaired);
  EXPECT_EQ(a.verdict, Verdict::admitted);
  EXPECT_EQ(f.closed, std::vector<std::uint64_t>{2});
  EXPECT_EQ(a.evicted, std::vector<std::string>{GUEST});
  f.table.closed(2);  // as the closer's close reports it

  f.table.requested(3);
  f.table.requested(4);
  EXPECT_EQ(f.admit(5, TABLET, PeerKind::paired).verdict, Verdict::over_total_cap)
      << "every connection has sent a request: none makes room";
  EXPECT_EQ(f.admit(6, PC, PeerKind::this_machine).verdict, Verdict::admitted)
      << "this machine gets in beyond the cap";
  EXPECT_EQ(f.table.open(), 4u);
  EXPECT_EQ(f.closed, std::vector<std::uint64_t>{2});
}

TEST(ConnectionTable, AConnectionJustMadeDoesNotMakeRoom) {
  Fixture f{{.total = 1, .per_unpaired_address = 10, .per_paired_address = 10,
             .makes_room_after = std::chrono::hours{1}}};
  ASSERT_EQ(f.admit(1, GUEST, PeerKind::unpaired).verdict, Verdict::admitted);
  EXPECT_EQ(f.admit(2, TABLET, PeerKind::paired).verdict, Verdict::over_total_cap);
  EXPECT_TRUE(f.closed.empty()) << "its request may be on its way";
}

TEST(RecentAddresses, KeepsTheMostRecentWithinItsCapacityAndTime) {
  RecentAddresses recent{2, std::chrono::hours{1}};
  recent.note("10.0.0.1");
  recent.note("10.0.0.2");
  recent.note("10.0.0.1");  // heard again: the most recent
  recent.note("10.0.0.3");  // 10.0.0.2 goes
  EXPECT_TRUE(recent.contains("10.0.0.1"));
  EXPECT_FALSE(recent.contains("10.0.0.2"));
  EXPECT_TRUE(recent.contains("10.0.0.3"));
  RecentAddresses stale{8, std::chrono::seconds{0}};
  stale.note("10.0.0.1");
  EXPECT_FALSE(stale.contains("10.0.0.1")) << "past its time it no longer counts";
}

}  // namespace
}  // namespace mirevo::http
