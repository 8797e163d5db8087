// The OAuth state, the PKCE pair and the bounded map of pending authorisations.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "square/pkce.h"

namespace mirevo {
namespace {

// True for empty text too, so the callers check the length as well.
bool base64url_alphabet_only(const std::string& text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(PkceTest, Base64UrlWithoutPadding) {
  struct Row {
    std::vector<unsigned char> bytes;
    std::string encoded;
  };
  // The short rows cover one, two and three bytes, which give two, three and four characters
  // without padding. 0xfb is 111110 11 in bits: the first six make 62, written "-" here and "+" in
  // plain base64, and the rest filled with zeros makes 48, "w".
  const Row rows[] = {
      {{}, ""},
      {{0xfb}, "-w"},
      {{0xfb, 0xff}, "-_8"},
      {{0xfb, 0xff, 0xbf}, "-_-_"},
      // RFC 7636 appendix B: the 32 octets and the verifier they give.
      {{116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186,
        22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121},
       "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoded);
    EXPECT_EQ(base64url_nopad(row.bytes), row.encoded);
  }
}

TEST(PkceTest, ChallengeIsS256OfTheVerifier) {
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, FreshPairsAndStatesHaveTheirLengthsAndDiffer) {
  const PkcePair first = generate_pkce();
  const PkcePair second = generate_pkce();
  for (const PkcePair* pair : {&first, &second}) {
    // Unpadded base64url turns 64 bytes into 86 characters (21 groups of four, and two for the
    // last byte) and 32 bytes into 43. The challenge is always 43 long because a SHA-256 digest
    // has 32 bytes.
    EXPECT_EQ(pair->verifier.size(), 86u);
    EXPECT_TRUE(base64url_alphabet_only(pair->verifier.str()));
    EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier.view()));
    EXPECT_EQ(pair->challenge.size(), 43u);
  }
  EXPECT_NE(first.verifier, second.verifier);

  const std::string state = generate_oauth_state();
  EXPECT_EQ(state.size(), 43u);
  EXPECT_TRUE(base64url_alphabet_only(state));
  EXPECT_NE(state, generate_oauth_state());
}

TEST(PendingPkceTest, AStateIsTakenOnceAndExactly) {
  PendingPkce pending;
  pending.put("state-a", "verifier-a");
  pending.put("state-b", "verifier-b");
  // A near miss in case or with a trailing space must find nothing, and must not use up the real
  // entry either: the exact take below still succeeds.
  EXPECT_EQ(pending.take("STATE-A"), std::nullopt);
  EXPECT_EQ(pending.take("state-a "), std::nullopt);
  EXPECT_EQ(pending.take("state-a"), "verifier-a");
  EXPECT_EQ(pending.take("state-a"), std::nullopt);
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.take("state-b"), "verifier-b");
  EXPECT_EQ(pending.size(), 0u);
}

TEST(PendingPkceTest, BeyondTheLimitTheOldestGoes) {
  PendingPkce pending(3);
  for (const char* state : {"s1", "s2", "s3"}) pending.put(state, std::string("v-") + state);
  // Taking one makes room: nothing is dropped for the next.
  EXPECT_EQ(pending.take("s2"), "v-s2");
  // The map holds s1 and s3 after the take, so s4 fills the third place without loss. s5 is then
  // one too many and pushes out s1, the oldest left.
  pending.put("s4", "v-s4");
  EXPECT_EQ(pending.size(), 3u);
  pending.put("s5", "v-s5");
  EXPECT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending.take("s1"), std::nullopt);
  EXPECT_EQ(pending.take("s3"), "v-s3");
  EXPECT_EQ(pending.take("s4"), "v-s4");
  EXPECT_EQ(pending.take("s5"), "v-s5");
}

// Each device keeps its own newest few; devices together share a limit of
// their own, so the PC's entries are never pushed out by theirs.
TEST(PendingPkceTest, DevicesKeepTheirOwnNewestEntries) {
  PendingPkce pending(4, 2);
  pending.put("pc-1", "v", "");
  for (const char* state : {"a1", "a2", "a3"}) pending.put(state, "v", "device a");
  pending.put("b1", "v", "device b");
  EXPECT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending.take("a1"), std::nullopt) << "a's oldest went for its third";
  pending.put("a2", "v2", "device a");  // a repeated state is new again, not a third
  for (const char* state : {"c1", "c2", "d1", "d2"}) pending.put(state, "v", state[0] == 'c' ? "device c" : "device d");
  EXPECT_EQ(pending.size(), 5u) << "four of the devices' and the PC's one";
  EXPECT_EQ(pending.take("pc-1"), "v");
  // The devices' oldest went, the repeated state counting from its repeat.
  for (const char* gone : {"a3", "b1", "a2"}) EXPECT_EQ(pending.take(gone), std::nullopt) << gone;
  for (const char* kept : {"c1", "c2", "d1", "d2"}) EXPECT_TRUE(pending.take(kept).has_value()) << kept;
  EXPECT_EQ(pending.size(), 0u);
}

// Eight threads race for one entry in each round. If looking up and erasing were separate steps,
// two of them could both get the verifier.
TEST(PendingPkceTest, SimultaneousTakesRedeemAStateOnce) {
  PendingPkce pending;
  for (int round = 0; round < 50; ++round) {
    // The same state is used again in each round, which works because the round before has taken
    // it out.
    pending.put("state", "verifier");
    std::atomic<int> redeemed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        if (pending.take("state")) ++redeemed;
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(redeemed.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace mirevo
