// A flood of malformed requests from one address costs the log one summary
// line a minute, in the network's own file: the kitchen's warning written
// before it (a state file moved aside) stays in mirevo.log however small the
// rotation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "log/log.h"
#include "log/refusals.h"
#include "support/http_client.h"
#include "support/output_capture.h"
#include "support/raw_socket.h"
#include "support/service_fixture.h"

namespace mirevo::test {
namespace {
namespace fs = std::filesystem;

constexpr int FLOOD = 3000;  // lines enough to rotate a small log many times over
constexpr std::uintmax_t ROTATE_BYTES = 4096;

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string all_of(const fs::path& file) {
  std::string text;
  for (const char* suffix : {"", ".1", ".2", ".3"}) {
    fs::path one = file;
    one += suffix;
    if (fs::exists(one)) text += read_file(one);
  }
  return text;
}

TEST(LogFlood, MalformedRequestsAreOneLineAMinuteAndLeaveTheKitchensWarning) {
  auto now = log::RefusalTally::Clock::now();
  auto tally = std::make_shared<log::RefusalTally>([&now] { return now; });
  RunningService s{{.refusals = tally}};
  const OutputCapture capture{s.root()};
  const fs::path file = s.data_dir() / "mirevo.log";
  log::to_file(file, ROTATE_BYTES);

  // The kitchen's own warning: a state file that is no state document.
  const fs::path state = s.data_dir() / "kds_square_state.json";
  write_file(state, "{\"orders\": cut short");
  ASSERT_EQ(s.call(json_call("POST", "/kds/complete", R"({"order_id":"square:A"})")).status, 200);
  ASSERT_NE(read_file(file).find("moved aside"), std::string::npos) << read_file(file);

  for (int i = 0; i < FLOOD; ++i) {
    const RawReply r = raw_send(s.port(), "GARBAGE\r\n\r\n");
    ASSERT_EQ(r.status(), 400) << "request " << i << ": " << r.bytes;
  }
  now += std::chrono::seconds{59};
  tally->flush_if_due();
  const fs::path network = log::network_log_path(file);
  EXPECT_EQ(all_of(network).find("refused"), std::string::npos) << "nothing before the minute is out";

  now += std::chrono::seconds{2};
  tally->flush_if_due();
  log::stop_file();
  const std::string kitchen = all_of(file);
  EXPECT_NE(kitchen.find("moved aside"), std::string::npos) << kitchen;
  EXPECT_EQ(kitchen.find("refused"), std::string::npos) << kitchen;
  const std::string said = all_of(network);
  EXPECT_EQ(count_of(said, "\n"), 1u) << said;
  EXPECT_NE(said.find(std::to_string(FLOOD) + " requests from 127.0.0.1 refused: " +
                      std::to_string(FLOOD) + " malformed request"),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace mirevo::test
