// A text that must not linger in memory once it is no longer used: an access
// or refresh token, a PKCE verifier. Its bytes are overwritten before its
// storage is given back (on destruction, before an assignment, and in the
// source of a move), and it is read only on purpose, through view() or str():
// it has no conversion to a string and no stream output, so it cannot slip
// into a log line, a message or a reply by accident.
//
// The records that hold one stay aggregates: the wiping lives here, not in a
// destructor of theirs.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace mirevo::text {

// Overwrites `size` bytes with zeros in a way the compiler may not leave out.
void secure_wipe(void* data, std::size_t size) noexcept;
// Overwrites the string's whole buffer, up to its capacity, and empties it.
void secure_wipe(std::string& text) noexcept;

class Secret {
 public:
  Secret() noexcept = default;
  // From plain text: the source of a moved std::string keeps nothing.
  Secret(std::string value) noexcept : value_(std::move(value)) {}
  Secret(std::string_view value) : value_(value) {}
  Secret(const char* value) : value_(value) {}

  Secret(const Secret& other) : value_(other.value_) {}
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) {
    secure_wipe(other.value_);
  }
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      secure_wipe(value_);
      value_ = other.value_;
    }
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      // A moved-into std::string may hand its old buffer to the source.
      secure_wipe(value_);
      value_ = std::move(other.value_);
      secure_wipe(other.value_);
    }
    return *this;
  }
  ~Secret() { secure_wipe(value_); }

  [[nodiscard]] std::string_view view() const noexcept { return value_; }
  [[nodiscard]] const std::string& str() const noexcept { return value_; }
  [[nodiscard]] bool empty() const noexcept { return value_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return value_.size(); }
  void clear() noexcept { secure_wipe(value_); }

  friend bool operator==(const Secret& a, const Secret& b) noexcept {
    return a.value_ == b.value_;
  }
  // Any text: a template, so that a literal or a std::string is compared
  // as text rather than turned into a Secret first.
  template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
  friend bool operator==(const Secret& a, const Text& b) noexcept {
    return a.view() == std::string_view(b);
  }

 private:
  std::string value_;
};

}  // namespace mirevo::text
