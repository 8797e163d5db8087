// Shared by the fuzz targets: a check that stops the run with a message (so
// libFuzzer keeps the input), an independent strict UTF-8 check, and one
// scratch folder per fuzzing process for the targets that read files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace mirevo::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

}  // namespace mirevo::fuzz

// A property of the code under test; abort() makes libFuzzer save the input.
#define FUZZ_CHECK(condition)                                                    \
  do {                                                                           \
    if (!(condition)) ::mirevo::fuzz::fail(__FILE__, __LINE__, #condition);      \
  } while (false)

namespace mirevo::fuzz {

// Written from the Unicode table of well-formed byte sequences (Table 3-7),
// not from the code it checks: no overlong forms, no surrogates, nothing
// above U+10FFFF.
[[nodiscard]] inline bool well_formed_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  while (i < text.size()) {
    const unsigned char b0 = byte(i);
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 <= 0x7F) {
      ++i;
      continue;
    } else if (in(b0, 0xC2, 0xDF)) {
      need = 1;
    } else if (b0 == 0xE0) {
      need = 2, lo = 0xA0;
    } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
      need = 2;
    } else if (b0 == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b0 == 0xF0) {
      need = 3, lo = 0x90;
    } else if (in(b0, 0xF1, 0xF3)) {
      need = 3;
    } else if (b0 == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      return false;
    }
    if (i + need >= text.size()) return false;  // cut short
    if (!in(byte(i + 1), lo, hi)) return false;
    for (std::size_t k = 2; k <= need; ++k) {
      if (!in(byte(i + k), 0x80, 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

// dump() throws on invalid UTF-8 in a text; a reply must never do that, and
// what it writes must read back as the same value.
template <class J>
void check_dumps_as_json(const J& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::type_error&) {
    FUZZ_CHECK(!"dump() refused the value (invalid UTF-8 in a text)");
  }
  FUZZ_CHECK(well_formed_utf8(text));
  const J back = J::parse(text, nullptr, false);
  FUZZ_CHECK(!back.is_discarded());
  FUZZ_CHECK(back == value);
}

// One folder per process, removed at exit; libFuzzer runs inputs one at a time.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirevo-fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail(__FILE__, __LINE__, "mkdtemp");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

[[nodiscard]] inline const ScratchFolder& scratch() {
  static const ScratchFolder folder;
  return folder;
}

}  // namespace mirevo::fuzz
