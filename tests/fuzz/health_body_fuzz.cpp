// The launcher's check of a /health reply, fed arbitrary bytes: it agrees
// with a reading written here from the rule itself (strict UTF-8 without a
// byte-order mark, all of it one JSON object, `ok` the literal true,
// `product` exactly "Mirevo", at most 64 levels deep), and never fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "launcher/probes.h"

namespace {

// Levels of arrays and objects, measured on the parsed value without recursion.
std::size_t depth_of(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

bool by_the_rule(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF") || !mirevo::fuzz::well_formed_utf8(body)) return false;
  // No JSON text holds a raw NUL byte (nlohmann's reader stops at one).
  if (body.find('\0') != std::string_view::npos) return false;
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  if (depth_of(value) > 64) return false;  // copying it would overflow the stack
  return value.contains("ok") && value["ok"] == true && value["ok"].is_boolean() &&
         value.contains("product") && value["product"] == "Mirevo";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body{reinterpret_cast<const char*>(data), size};
  FUZZ_CHECK(mirevo::launcher::is_mirevo_health_body(body) == by_the_rule(body));
  return 0;
}
