/*
 * Rethrows a held exception so its type picks the log wording.
 */
#include "base/failure.h"

namespace mirevo {

std::string describe_failure(std::exception_ptr failure, std::string_view context) {
  try {
    // `failure` must hold an exception: rethrowing a null pointer is undefined.
    std::rethrow_exception(failure);
  } catch (const ServiceError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string(context) + ": " + e.what();
  } catch (...) {
    return std::string(context) + ": an unknown failure";
  }
}

}  // namespace mirevo
