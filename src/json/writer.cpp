/*
 * Appends JSON to one string as the calls arrive, with no tree in between. A value first passes
 * through before_value(), which places the comma from a stack of flags, one per open array or
 * object. The order of calls is not checked: a key needs an open object and then one value, and
 * each opening needs its close before the text is taken.
 */
#include "json/writer.h"

#include <charconv>

namespace mirevo {

// In [1,2] the flag is false at 1, which sets it, and true at 2, which therefore writes a comma
// first. A value right after a key gets none, and at the top level there is no flag to consult.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) out_ += ',';
  has_member_.back() = true;
}

JsonWriter& JsonWriter::open(char bracket) {
  // The bracket is a value of the enclosing level, so that level's comma is settled before the new
  // flag is pushed.
  before_value();
  out_ += bracket;
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  has_member_.pop_back();
  out_ += bracket;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  // The name takes the comma between members as a text value would. The mark must be set
  // afterwards, or text() would use it up.
  text(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::text(std::string_view value) {
  before_value();
  static constexpr char HEX[] = "0123456789abcdef";
  out_ += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // Compared as unsigned, so UTF-8 bytes from 0x80 up count as plain instead of as negative
    // numbers.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(value.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_ += HEX[c >> 4];
        out_ += HEX[c & 0xF];
    }
  }
  out_.append(value.substr(plain));
  out_ += '"';
  return *this;
}

template <class Integer>
JsonWriter& JsonWriter::whole_number(Integer value) {
  before_value();
  // The longest 64-bit values take 20 characters, sign included, so to_chars has room.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) { return whole_number(value); }

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) { return whole_number(value); }

JsonWriter& JsonWriter::number(double value) {
  before_value();
  out_ += json_number_text(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& value) {
  if (value.is_string()) return text(value.get_ref<const std::string&>());
  if (value.is_null()) return null();
  return raw(value.dump());
}

std::string json_number_text(double value) {
  // The library's own number form, so these replies read exactly as the
  // ones built as documents.
  return nlohmann::json(value).dump();
}

}  // namespace mirevo
