// The .env grammar fed arbitrary bytes: it never fails, every binding has a
// valid name, valid UTF-8 in gives valid UTF-8 out, and a value written in
// single quotes with its escapes reads back as it was.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/dotenv.h"
#include "fuzz_support.h"
#include "text/utf8.h"

namespace {

using mirevo::fuzz::well_formed_utf8;

std::optional<std::string> fake_env(const std::string& name) {
  static const std::map<std::string, std::string> env{
      {"HOME", "/home/kitchen"}, {"EMPTY", ""}, {"CAFE", "Caf\xC3\xA9"}};
  const auto it = env.find(name);
  return it == env.end() ? std::nullopt : std::optional(it->second);
}

bool is_name(std::string_view name) {
  const auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !start(name[0])) return false;
  for (const char c : name) {
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Line ends as the reader normalises them: CR LF and lone CR become LF.
std::string with_lf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

void check_whole_file(std::string_view text) {
  const auto entries = mirevo::dotenv::parse(text, fake_env);
  const bool valid_in = well_formed_utf8(text);
  for (const auto& entry : entries) {
    FUZZ_CHECK(is_name(entry.name));
    if (valid_in) FUZZ_CHECK(well_formed_utf8(entry.value));
  }
  FUZZ_CHECK(entries == mirevo::dotenv::parse(text, fake_env));
}

// 'value' with \ and ' escaped is literal: no expansion, no comment, any bytes.
void check_single_quoted(std::string_view value) {
  std::string line = "KEY='";
  for (const char c : value) {
    if (c == '\\' || c == '\'') line += '\\';
    line += c;
  }
  line += "' # note\nNEXT=1\n";
  const auto entries = mirevo::dotenv::parse(line, fake_env);
  FUZZ_CHECK(entries.size() == 2);
  FUZZ_CHECK(entries[0].name == "KEY");
  FUZZ_CHECK(entries[0].value == with_lf(value));
  FUZZ_CHECK(entries[1].name == "NEXT" && entries[1].value == "1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(data), size};
  FUZZ_CHECK(mirevo::is_valid_utf8(text) == well_formed_utf8(text));
  check_whole_file(text);
  check_single_quoted(text);
  return 0;
}
