// The fake Square server's unscripted replies, built from the fixture files.
// Internal to fake_square.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/fake_square.h"

namespace mirevo::test {

class DefaultReplies {
 public:
  // Reads every fixture once; throws std::runtime_error when one is missing.
  explicit DefaultReplies(const std::filesystem::path& fixtures_dir);

  [[nodiscard]] FakeReply reply_to(std::string_view method, std::string_view path,
                                   std::string_view body) const;

 private:
  [[nodiscard]] FakeReply location(std::string_view id) const;

  std::string token_for_code_;
  std::string token_for_refresh_;
  std::string locations_;
  std::string location_;
  std::string orders_;
  std::string payments_;
  std::string catalog_search_;
};

}  // namespace mirevo::test
