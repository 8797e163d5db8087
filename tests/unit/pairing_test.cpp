// The pairing code and the wrong-code limits on a clock of the test's own:
// ten minutes and one use per code, five wrong codes a minute per address
// and then waits that double, a code cancelled after twenty wrong entries
// from four addresses or more (and a longer one next), and a device list
// that survives a restart and a damaged file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "devices/pairing.h"
#include "support/service_fixture.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using devices::Pairing;
using devices::PairResult;
using Outcome = PairResult::Outcome;

class PairingClock : public ::testing::Test {
 protected:
  // The pairing below reads this member through its callback, so adding to it moves the pairing's
  // time at once. It is declared first because members are built in order of declaration and the
  // callback must find it ready.
  TimePoint now{std::chrono::sys_days{std::chrono::January / 5 / 2026}};
  TempDir dir{"mirevo-pairing"};
  fs::path file = dir.path() / "paired_devices.json";
  Pairing pairing{file, [this] { return now; }};

  // Gives six digits that are sure to differ from the code: 000000, or 000001 when the code is
  // itself 000000.
  std::string wrong_for(const std::string& code) { return code == "000000" ? "000001" : "000000"; }
};

TEST_F(PairingClock, ACodeLastsTenMinutesAndPairsOneScreen) {
  const devices::Code code = pairing.new_code();
  ASSERT_EQ(code.digits.size(), 6u);
  EXPECT_EQ(code.expires_at, now + 10min);
  // One second before the expiry, the last whole second at which the code must still work.
  now += 9min + 59s;
  ASSERT_TRUE(pairing.current_code());
  const PairResult paired = pairing.pair(code.digits, "Grill", "10.0.0.2");
  ASSERT_EQ(paired.outcome, Outcome::paired);
  EXPECT_EQ(paired.token.size(), 64u);
  EXPECT_EQ(pairing.device_for(paired.token)->name, "Grill");
  EXPECT_FALSE(pairing.current_code()) << "used";
  EXPECT_EQ(pairing.pair(code.digits, "Fryer", "10.0.0.3").outcome, Outcome::wrong_code);

  const devices::Code late = pairing.new_code();
  // Lands exactly on expires_at, so the end is exclusive: the code is dead at ten minutes, not
  // just after them.
  now += 10min;
  EXPECT_FALSE(pairing.current_code());
  EXPECT_EQ(pairing.pair(late.digits, "Fryer", "10.0.0.3").outcome, Outcome::wrong_code) << "expired";
  EXPECT_NE(pairing.new_code().digits.size(), 0u);
}

TEST_F(PairingClock, WrongCodesLockAnAddressForLongerEachTime) {
  const std::string code = pairing.new_code().digits;
  const std::string wrong = wrong_for(code);
  // Each round enters five wrong codes, which are all still answered as wrong, and the lock shows
  // on the sixth try. That try uses digits from new_code(), not the wrong ones, and must be told
  // to wait all the same.
  for (const auto wait : {60s, 120s, 240s}) {
    SCOPED_TRACE(wait.count());
    for (int i = 0; i < devices::WRONG_CODES_PER_MINUTE; ++i) {
      EXPECT_EQ(pairing.pair(wrong, "x", "10.0.0.2").outcome, Outcome::wrong_code);
    }
    const PairResult locked = pairing.pair(code, "x", "10.0.0.2");
    ASSERT_EQ(locked.outcome, Outcome::wait);
    // The second of slack allows for a wait that is rounded up.
    EXPECT_GE(locked.retry_after, wait);
    EXPECT_LE(locked.retry_after, wait + 1s);
    now += wait;
    pairing.new_code();  // the earlier one would have expired meanwhile
  }
  // Wrong codes spread over more than a minute do not lock.
  const std::string fresh = pairing.new_code().digits;
  // Eight wrong codes at 0, 15, 30 up to 105 seconds: the fifth comes a full 60 seconds after the
  // first, so the limit for one minute is not reached. Eight is also below the twenty that would
  // drop the code, and at 120 seconds it has not expired.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(pairing.pair(wrong_for(fresh), "x", "10.0.0.9").outcome, Outcome::wrong_code);
    now += 15s;
  }
  EXPECT_EQ(pairing.pair(fresh, "x", "10.0.0.9").outcome, Outcome::paired);
}

TEST_F(PairingClock, ManyAddressesTogetherCancelTheCodeAndTheNextIsLonger) {
  const std::string code = pairing.new_code().digits;
  for (int i = 0; i < devices::WRONG_CODES_PER_CODE; ++i) {
    EXPECT_FALSE(pairing.code_state().cancelled_by_guesses);
    EXPECT_EQ(pairing.pair(wrong_for(code), "x", "10.0.1." + std::to_string(i)).outcome,
              Outcome::wrong_code);
  }
  EXPECT_FALSE(pairing.current_code());
  EXPECT_TRUE(pairing.code_state().cancelled_by_guesses);
  EXPECT_EQ(pairing.pair(code, "x", "10.0.2.1").outcome, Outcome::wrong_code);
  now += 1h;
  EXPECT_TRUE(pairing.code_state().cancelled_by_guesses) << "said until a new code is made";

  // Eight digits after a cancelled code, six again after one that was not.
  const devices::Code longer = pairing.new_code();
  EXPECT_EQ(longer.digits.size(), devices::LONG_CODE_DIGITS);
  EXPECT_FALSE(pairing.code_state().cancelled_by_guesses);
  EXPECT_EQ(pairing.pair(longer.digits, "x", "10.0.2.1").outcome, Outcome::paired);
  EXPECT_EQ(pairing.new_code().digits.size(), devices::CODE_DIGITS);
  const devices::Code expiring = pairing.new_code();
  now += 11min;
  EXPECT_FALSE(pairing.code_state().cancelled_by_guesses);
  EXPECT_EQ(pairing.new_code().digits.size(), devices::CODE_DIGITS) << "after " << expiring.digits << " expired";
}

// One address waiting out its lock-outs, however long it tries, and any
// address's entries while locked out, count against no code.
TEST_F(PairingClock, WrongCodesBeyondAnAddresssLimitDoNotCountAgainstTheCode) {
  const std::string code = pairing.new_code().digits;
  const std::string wrong = wrong_for(code);
  for (const auto wait : {60s, 120s, 240s}) {
    for (int i = 0; i < devices::WRONG_CODES_PER_MINUTE; ++i) pairing.pair(wrong, "x", "10.0.0.2");
    for (int i = 0; i < 50; ++i) EXPECT_EQ(pairing.pair(wrong, "x", "10.0.0.2").outcome, Outcome::wait);
    now += wait;
  }
  for (int i = 0; i < devices::WRONG_CODES_PER_MINUTE; ++i) pairing.pair(wrong, "x", "10.0.0.2");
  ASSERT_TRUE(pairing.current_code()) << "20 wrong entries from one address in 7 minutes";
  // Three more addresses' first five still cancel it.
  for (int a = 3; a <= 5; ++a) {
    for (int i = 0; i < devices::WRONG_CODES_PER_MINUTE; ++i) {
      pairing.pair(wrong, "x", "10.0.0." + std::to_string(a));
    }
  }
  EXPECT_TRUE(pairing.code_state().cancelled_by_guesses);
}

TEST_F(PairingClock, DevicesOutliveARestartAndADamagedFileIsSaid) {
  const PairResult a = pairing.pair(pairing.new_code().digits, "Grill", "10.0.0.2");
  const PairResult b = pairing.pair(pairing.new_code().digits, "Fryer", "10.0.0.3");
  // The first revoke removes the device and the second finds nothing, which is how a caller can
  // tell the two apart.
  ASSERT_TRUE(pairing.revoke(a.device.id));
  EXPECT_FALSE(pairing.revoke(a.device.id));

  Pairing restarted{file};
  EXPECT_TRUE(restarted.load_problem().empty());
  EXPECT_FALSE(restarted.device_for(a.token));
  ASSERT_TRUE(restarted.device_for(b.token));
  EXPECT_EQ(restarted.devices().size(), 1u);
  // Drops the first character and adds one at the end, so the length stays 64 and only the content
  // can give it away.
  EXPECT_FALSE(restarted.device_for(b.token.substr(1) + "0")) << "only the exact token";

  // JSON that breaks off in the middle, as a write cut short would leave it.
  write_file(file, "{\"devices\": [");
  Pairing damaged{file, [this] { return now; }};
  EXPECT_NE(damaged.load_problem().find("pair again"), std::string::npos);
  EXPECT_TRUE(damaged.devices().empty());
  EXPECT_FALSE(fs::exists(file));
  // The time in the name comes from the test's clock, which has not moved from midnight on 5
  // January. The colons of the time and the offset appear as dashes.
  const fs::path aside = dir.path() / "paired_devices.json.broken-2026-01-05T00-00-00+00-00";
  EXPECT_EQ(read_file(aside), "{\"devices\": [") << "kept as it was";
}

// The role is kept only for a pickup screen, so a list of kitchen screens
// is the file it always was; a role the file does not know is a kitchen's.
TEST_F(PairingClock, OnlyAPickupScreenHasItsRoleInTheFile) {
  const PairResult kitchen = pairing.pair(pairing.new_code().digits, "Grill", "10.0.0.2");
  EXPECT_EQ(read_file(file).find("role"), std::string::npos);
  const PairResult pickup = pairing.pair(pairing.new_code().digits, "Counter", "10.0.0.3", "pickup");
  EXPECT_EQ(pickup.device.role, "pickup");
  std::string text = read_file(file);
  EXPECT_NE(text.find("\"role\": \"pickup\""), std::string::npos) << text;
  const std::string hash = devices::token_hash(kitchen.token);
  text.replace(text.find(hash), hash.size(), hash + "\", \"role\": \"chef");
  write_file(file, text);
  Pairing restarted{file};
  EXPECT_EQ(restarted.device_for(pickup.token)->role, "pickup");
  EXPECT_EQ(restarted.device_for(kitchen.token)->role, "kitchen");
}

// The guard checks devices on the I/O threads while pairings and revokes run
// on the workers.
TEST(PairingConcurrent, ChecksPairingsAndRevokesFromManyThreads) {
  TempDir dir{"mirevo-pairing-threads"};
  Pairing pairing{dir.path() / "paired_devices.json"};
  const PairResult first = pairing.pair(pairing.new_code().digits, "first", "10.0.0.1");
  ASSERT_EQ(first.outcome, Outcome::paired);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Another thread may ask for a code or use this one between the two calls, so the outcome
        // is not asserted and a revoke follows only a pairing that worked.
        const PairResult r = pairing.pair(pairing.new_code().digits, "t", "10.0.1." + std::to_string(t));
        if (r.outcome == Outcome::paired && i % 2 == 0) pairing.revoke(r.device.id);
        (void)pairing.pair("nope", "t", "10.0.2." + std::to_string(t));
      }
    });
    threads.emplace_back([&] {
      // No thread revokes the first device, so it must be found at every moment, also while the
      // list is being changed.
      for (int i = 0; i < 200; ++i) EXPECT_TRUE(pairing.device_for(first.token));
      (void)pairing.devices();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(pairing.device_for(first.token));
}

}  // namespace
}  // namespace mirevo::test
