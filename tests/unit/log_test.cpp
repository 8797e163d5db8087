// The service's log file: what reaches it, its rotation, its mode, and the
// masking of anything that looks like a Square token.
#include "log/log.h"
#include "log/refusals.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/output_capture.h"
#include "support/service_fixture.h"

namespace mirevo {
namespace {
namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  // The log functions share one file for the whole process. Stopping it here, before the members
  // are destroyed, keeps the log from pointing into a removed folder and from leaking into the
  // next test.
  void TearDown() override { log::stop_file(); }
  // Must stay declared before file_, whose initializer reads its path.
  test::TempDir dir_{"log-test"};
  fs::path file_ = dir_.path() / "mirevo.log";
};

TEST(LogMaskTest, TokensAreMaskedAndOrdinaryWordsKept) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // Square's prefixes, wherever they stand.
      {"refresh failed for EAAAl2Hd8sQ_x-Yz0123456789", "refresh failed for [redacted]"},
      {"kept EQAAl2Hd8sQ_x-Yz0123456789 for later", "kept [redacted] for later"},
      {"secret sq0csp-AbCdEfGh12345678 refused", "secret [redacted] refused"},
      {"sandbox secret sandbox-sq0csb-AbCdEfGh12345678", "sandbox secret [redacted]"},
      {"sq0atp-abcdefghij and sq0idp-ABCDEFGHIJ", "[redacted] and [redacted]"},
      {"code=sq0cgp-AbCdEfGh12345678&state=x", "code=[redacted]&state=x"},
      {"Authorization: Bearer EAAAabcdefgh12", "Authorization: Bearer [redacted]"},
      // Any long base64-like run after a bearer or token word.
      {"Authorization: Bearer Zm9vYmFyYmF6cXV4MTIzNA==", "Authorization: Bearer [redacted]"},
      {"bearer abc.def-ghi_jkl+mno/pqr", "bearer [redacted]"},
      {"grant access_token=Q2hhbmdlZFNoYXBlMTIzNDU2&x=1", "grant access_token=[redacted]&x=1"},
      {R"({"refresh_token": "Q2hhbmdlZFNoYXBlMTIzNDU2", "ok": 1})",
       R"({"refresh_token": "[redacted]", "ok": 1})"},
      {"client_secret='Q2hhbmdlZFNoYXBlMTIzNDU2'", "client_secret='[redacted]'"},
      {"token Q2hhbmdlZFNoYXBlMTIzNDU2 expired", "token [redacted] expired"},
      {"TOKEN: Q2hhbmdlZFNoYXBlMTIzNDU2", "TOKEN: [redacted]"},
      // Ordinary words stay.
      {"EAAA alone", "EAAA alone"},                          // a prefix without a body
      {"EQAA short", "EQAA short"},
      {"xEAAAabcdefghijkl stays", "xEAAAabcdefghijkl stays"},  // not at a word start
      {"sq0-notatoken", "sq0-notatoken"},
      {"the token refresh was refused", "the token refresh was refused"},  // short words after "token"
      {"token, then Q2hhbmdlZFNoYXBlMTIzNDU2", "token, then Q2hhbmdlZFNoYXBlMTIzNDU2"},
      {"tokenizer Q2hhbmdlZFNoYXBlMTIzNDU2", "tokenizer Q2hhbmdlZFNoYXBlMTIzNDU2"},
      {"order Q2hhbmdlZFNoYXBlMTIzNDU2 ready", "order Q2hhbmdlZFNoYXBlMTIzNDU2 ready"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(log::mask_secrets(c.input), c.expected);
  }
}

// A flood of refusals is said as one line per address a minute, with the
// count of each reason; past the addresses counted apart, the rest share one.
TEST(RefusalTallyTest, AFloodIsOneLinePerAddressAMinute) {
  auto now = log::RefusalTally::Clock::time_point{};
  std::vector<std::string> said;
  log::RefusalTally tally{[&] { return now; }, [&](const std::string& line) { said.push_back(line); }};
  for (int i = 0; i < 30990; ++i) tally.note("10.0.0.5", "malformed request");
  for (int i = 0; i < 10; ++i) tally.note("10.0.0.5", "header too large");
  tally.note("10.0.0.6", "over the connection limit");
  now += std::chrono::seconds{59};
  tally.flush_if_due();
  EXPECT_TRUE(said.empty()) << "nothing before the minute is out";

  now += std::chrono::seconds{2};
  tally.flush_if_due();
  EXPECT_EQ(said, (std::vector<std::string>{
                      "31000 requests from 10.0.0.5 refused: 10 header too large, 30990 malformed request",
                      "1 request from 10.0.0.6 refused: 1 over the connection limit"}));
  said.clear();
  now += std::chrono::minutes{5};
  tally.flush_if_due();
  EXPECT_TRUE(said.empty()) << "a quiet minute says nothing";

  // A refusal after a minute says the last minute's first.
  tally.note("10.0.0.5", "malformed request");
  now += std::chrono::minutes{1};
  tally.note("10.0.0.5", "body too large");
  EXPECT_EQ(said, std::vector<std::string>{"1 request from 10.0.0.5 refused: 1 malformed request"});

  tally.flush();
  said.clear();
  for (std::size_t i = 0; i < log::RefusalTally::MAX_ADDRESSES + 5; ++i) {
    tally.note("10.1.0." + std::to_string(i), "malformed request");
  }
  tally.flush();
  ASSERT_EQ(said.size(), log::RefusalTally::MAX_ADDRESSES + 1);
  EXPECT_EQ(said.back(), "5 requests from other addresses refused: 5 malformed request");
}

TEST_F(LogFileTest, LinesGoToTheFileWithTimeAndLevelMaskedAndOnlyTheFileWhenAsked) {
  const test::OutputCapture capture{dir_.path()};
  log::to_file(file_);
  log::warning("slow Square reply");
  log::error("token EAAAabcdefghijklmnop refused");
  // Goes to the file alone, which the check on the captured standard error below confirms.
  log::write_to_file(log::Level::error, "shown in the error box");
  const std::string text = test::read_file(file_);
  EXPECT_NE(text.find(" warning: slow Square reply"), std::string::npos) << text;
  EXPECT_NE(text.find(" error: token [redacted] refused"), std::string::npos) << text;
  EXPECT_NE(text.find(" error: shown in the error box"), std::string::npos) << text;
  EXPECT_EQ(text.find("EAAAabcdefghijklmnop"), std::string::npos);
  EXPECT_TRUE(text.starts_with("20")) << "each line starts with its UTC time";
  const std::string err = capture.text();
  EXPECT_NE(err.find("mirevo warning: slow Square reply"), std::string::npos);
  EXPECT_EQ(err.find("shown in the error box"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, RotatesAtTheLimitKeepingTheNewestFiles) {
  const test::OutputCapture capture{dir_.path()};
  // Four files of 200 bytes hold 800 at most, while twenty lines of over 70 bytes need more than
  // 1400, so the earliest lines must be dropped.
  log::to_file(file_, /*rotate_bytes=*/200, /*kept=*/3);
  const std::string line(60, 'x');  // about 100 bytes a line with time and level
  for (int i = 0; i < 20; ++i) log::warning(line + std::to_string(i));
  for (const char* name : {"mirevo.log", "mirevo.log.1", "mirevo.log.2", "mirevo.log.3"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(dir_.path() / name));
    EXPECT_LE(fs::file_size(dir_.path() / name), 200u);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "mirevo.log.4"));
  EXPECT_NE(test::read_file(file_).find(line + "19"), std::string::npos) << "the newest is in the file";
  EXPECT_EQ(test::read_file(dir_.path() / "mirevo.log.3").find(line + "0\n"), std::string::npos)
      << "the oldest are gone";
}

// The network's lines rotate apart: however many come, the kitchen's own
// warning stays in mirevo.log.
TEST_F(LogFileTest, NetworkLinesNeverPushTheKitchensWarningsOut) {
  const test::OutputCapture capture{dir_.path()};
  log::to_file(file_, /*rotate_bytes=*/200, /*kept=*/3);
  log::warning("the ticket state file was moved aside");
  for (int i = 0; i < 100; ++i) log::write_network(log::Level::warning, "a refused request " + std::to_string(i));
  EXPECT_NE(test::read_file(file_).find("moved aside"), std::string::npos);
  EXPECT_EQ(test::read_file(file_).find("refused"), std::string::npos);
  const fs::path network = dir_.path() / "mirevo-network.log";
  EXPECT_EQ(log::network_log_path(file_), network);
  EXPECT_NE(test::read_file(network).find("a refused request 99"), std::string::npos);
  EXPECT_LE(fs::file_size(network), 200u);
}

TEST_F(LogFileTest, AFileThatCannotBeWrittenLeavesStandardErrorAndIsSaidOnce) {
  const test::OutputCapture capture{dir_.path()};
  // Opening a folder for writing fails for root too, which a permission bit would not ensure.
  fs::create_directories(file_);  // a folder where the file should be
  log::to_file(file_);
  log::warning("first");
  log::warning("second");
  const std::string err = capture.text();
  EXPECT_NE(err.find("mirevo warning: second"), std::string::npos);
  // The search resumes just past the first hit, so a second notice for the second warning would be
  // found.
  const auto said = err.find("cannot be written");
  ASSERT_NE(said, std::string::npos);
  EXPECT_EQ(err.find("cannot be written", said + 1), std::string::npos);
}

}  // namespace
}  // namespace mirevo
