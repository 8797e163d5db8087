// Square's catalog replies fed arbitrary bytes: read as a batch retrieve
// and as a search, each either refused whole (SquareReplyError) or read into
// an update in which every id asked for is answered once, every id could be
// Square's, and no name holds a NUL that no database keeps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_reply.h"
#include "fuzz_support.h"
#include "square/client.h"

namespace {

using namespace mirevo::catalog;

void check(const CatalogUpdate& update) {
  for (const auto& [id, item] : update.variations) {
    FUZZ_CHECK(plausible_object_id(id));
    FUZZ_CHECK(!item || plausible_object_id(*item));
  }
  for (const auto& [id, categories] : update.items) {
    FUZZ_CHECK(plausible_object_id(id));
    for (const std::string& category : categories) FUZZ_CHECK(plausible_object_id(category));
    FUZZ_CHECK(std::set<std::string>(categories.begin(), categories.end()).size() == categories.size());
  }
  for (const auto& [id, name] : update.categories) {
    FUZZ_CHECK(plausible_object_id(id));
    FUZZ_CHECK(name.find('\0') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> asked{"V1", "V2", "ITEM-1"};
  try {
    const CatalogUpdate update = read_batch_reply(body, asked);
    check(update);
    FUZZ_CHECK(update.variations.size() == asked.size());
    for (const std::string& id : asked) {
      FUZZ_CHECK(std::count_if(update.variations.begin(), update.variations.end(),
                               [&](const auto& entry) { return entry.first == id; }) == 1);
    }
  } catch (const mirevo::SquareReplyError&) {
  }
  try {
    check(read_search_reply(body).update);
  } catch (const mirevo::SquareReplyError&) {
  }
  (void)lacks_permission(body);
  return 0;
}
