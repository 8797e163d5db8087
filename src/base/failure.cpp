#include "base/failure.h"

namespace mirevo {

std::string_view failure_kind_name(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::save:
      return "save";
    case FailureKind::read:
      return "read";
    case FailureKind::square_reply:
      return "square_reply";
    case FailureKind::internal:
      return "internal";
  }
  return "internal";
}

std::string describe_failure(std::exception_ptr failure, std::string_view context) {
  try {
    std::rethrow_exception(failure);
  } catch (const ServiceError& e) {
    std::string line = e.message();
    if (!e.cause().empty()) line += " (" + e.cause() + ")";
    return line;
  } catch (const std::exception& e) {
    return std::string(context) + ": " + e.what();
  } catch (...) {
    return std::string(context) + ": an unknown failure";
  }
}

}  // namespace mirevo
