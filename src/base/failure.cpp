#include "base/failure.h"

namespace mirevo {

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
