// The connection cap in the test process: with more clients of this machine
// at once than the cap, every request is answered (this machine always gets
// in, an idle connection making room when there is one), and accepting never
// stops.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/output_capture.h"
#include "support/service_fixture.h"

namespace mirevo::test {
namespace {

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(ConnectionCap, ConcurrentClientsBeyondTheCapAreAllAnswered) {
  TempDir logs{"mirevo-cap-log"};
  OutputCapture capture{logs.path()};
  {
    RunningService s{{.max_connections = 4}};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 24; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          if (s.get("/health").status == 200) ++answered;
        }
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(answered.load(), 24 * 5);
  }
  EXPECT_EQ(count_of(capture.text(), "not accepting new connections"), 0u) << capture.text();
}

}  // namespace
}  // namespace mirevo::test
