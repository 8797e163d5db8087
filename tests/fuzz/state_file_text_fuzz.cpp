// The ticket state file changed entry by entry against the whole rewrite:
// random documents and random batches of changed entries, each batch applied
// both ways (the whole path parses the last text, changes the document and
// writes it all again), and the bytes compared after every batch, with
// either line ending.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "files/local_file.h"
#include "fuzz_support.h"
#include "kds/state_file_text.h"

namespace {

using Json = nlohmann::json;

// Keys from a few look-alikes, so that new keys land before, between and
// after stored ones and sometimes on them; escapes and non-ASCII among them.
std::string random_key(FuzzedDataProvider& in) {
  static const char* const PARTS[] = {"square:", "a", "b", "B", "\"", "\\", "/", "\n", "\x01",
                                      "\xC3\xA9", "\xF0\x9F\x8D\x94", "z", "~", " ", "0"};
  std::string key;
  const int parts = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < parts; ++i) key += PARTS[in.ConsumeIntegralInRange<std::size_t>(0, std::size(PARTS) - 1)];
  // Now and then raw bytes, which may not be valid UTF-8: both paths refuse them.
  if (in.ConsumeIntegralInRange(0, 15) == 0) key += in.ConsumeRandomLengthString(3);
  return key;
}

Json random_value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, depth > 3 ? 5 : 7)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<std::int64_t>();
    case 3: return in.ConsumeIntegral<std::uint64_t>();
    case 4: return in.ConsumeFloatingPoint<double>();
    case 5: return random_key(in);
    case 6: {
      Json array = Json::array();
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) array.push_back(random_value(in, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) object[random_key(in)] = random_value(in, depth + 1);
      return object;
    }
  }
}

// The whole text, or nullopt when the writer refuses the document.
std::optional<std::string> whole_text(const Json& document, const std::string& line_end) {
  try {
    return mirevo::files::local_file_text(document, line_end);
  } catch (const Json::type_error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in{data, size};
  const std::string line_end = in.ConsumeBool() ? "\r\n" : "\n";
  Json document = Json::object();
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    document[random_key(in)] = random_value(in, 1);
  }
  Json orders = Json::object();
  for (int n = in.ConsumeIntegralInRange(0, 12); n > 0; --n) orders[random_key(in)] = random_value(in, 2);
  document["orders"] = orders;
  std::optional<std::string> reference = whole_text(document, line_end);
  if (!reference) return 0;  // the writer refuses it: no file to start from

  mirevo::StateFileText text{document, line_end};
  FUZZ_CHECK(text.text() == *reference);
  FUZZ_CHECK(text.indexed());

  for (int batch = 0; batch < 16 && in.remaining_bytes() > 0; ++batch) {
    std::map<std::string, Json> changed;
    for (int n = in.ConsumeIntegralInRange(1, 5); n > 0; --n) {
      // Often a stored key, as most changes touch an order that has an entry.
      std::string key = random_key(in);
      const Json& stored = document["orders"];
      if (!stored.empty() && in.ConsumeBool()) {
        auto it = stored.begin();
        std::advance(it, in.ConsumeIntegralInRange<std::size_t>(0, stored.size() - 1));
        key = it.key();
      }
      changed[key] = random_value(in, 2);
    }
    // The whole path: what the file says, parsed, changed, written again.
    Json next = Json::parse(*reference);
    for (const auto& [key, value] : changed) next["orders"][key] = value;
    const std::optional<std::string> expected = whole_text(next, line_end);
    const std::string before = text.text();
    try {
      text.put(changed);
    } catch (const Json::type_error&) {
      FUZZ_CHECK(!expected);
      FUZZ_CHECK(text.text() == before);
      continue;
    }
    FUZZ_CHECK(expected);
    FUZZ_CHECK(text.text() == *expected);
    const Json written = Json::parse(*expected);
    for (const auto& [key, value] : changed) FUZZ_CHECK(text.entry(key) == written["orders"][key]);
    document = std::move(next);
    reference = expected;
  }
  return 0;
}
