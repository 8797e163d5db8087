// Compact JSON written straight into text, byte for byte as
// nlohmann::ordered_json::dump() writes the same value (UTF-8 kept as it is,
// control characters as lower-case \u escapes, floating-point numbers in the
// shortest form that reads back, with ".0" on whole ones). For replies whose
// size makes building a document first the main cost.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirevo {

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  // The next member's name; its value follows.
  JsonWriter& key(std::string_view name);

  // The text must be valid UTF-8: nothing here checks it.
  JsonWriter& text(std::string_view value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& unsigned_integer(std::uint64_t value);
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // A value written elsewhere by the same rules (a nested document).
  JsonWriter& raw(std::string_view json);
  // Any value of a parsed document.
  JsonWriter& value(const nlohmann::json& value);

  [[nodiscard]] const std::string& str() const noexcept { return out_; }
  [[nodiscard]] std::string take() && { return std::move(out_); }

 private:
  void before_value();
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  template <class Integer>
  JsonWriter& whole_number(Integer value);

  std::string out_;
  // Per open object or array: whether a value was written in it yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

// A number as the writer writes it: "12.5", "5.0", "1e+20".
[[nodiscard]] std::string json_number_text(double value);

}  // namespace mirevo
