// The service's own failures, beside the Square client's SquareError: what
// kind of fault it is, what the service was doing (the operation and the file
// or call, in the message) and why (the cause: the OS error or the failure
// beneath). The request boundary answers every one of them 500 and logs it
// once; the poll and the change sequence log theirs the same way. No message
// or cause carries a token.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace mirevo {

enum class FailureKind {
  save,          // a local file could not be written
  read,          // a local file could not be read, or is no regular file
  square_reply,  // Square accepted a call and answered a body of the wrong shape
  internal,      // anything else the service did not expect
};

// what() is the line it is logged as: "{message} ({cause})", or the message
// alone when there is no cause.
class ServiceError : public std::runtime_error {
 public:
  ServiceError(FailureKind kind, std::string message, std::string cause = {},
               std::error_code code = {})
      : std::runtime_error(cause.empty() ? message : message + " (" + cause + ")"),
        kind_(kind),
        message_(std::move(message)),
        cause_(std::move(cause)),
        code_(code) {}

  [[nodiscard]] FailureKind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // The failure beneath, as text ("" when there is none).
  [[nodiscard]] const std::string& cause() const noexcept { return cause_; }
  // The OS error, when the cause is one.
  [[nodiscard]] std::error_code code() const noexcept { return code_; }

 private:
  FailureKind kind_;
  std::string message_;
  std::string cause_;
  std::error_code code_;
};

// The one line a failure is logged as: what() for a ServiceError,
// "{context}: {what}" for any other exception, and "{context}: an unknown
// failure" for what is no exception.
[[nodiscard]] std::string describe_failure(std::exception_ptr failure, std::string_view context);

}  // namespace mirevo
