// Failures that handlers throw; the one handler wrapper turns them into replies.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace mirevo::http {

// Answered with `status` and the error body {"detail": detail}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail)
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

 private:
  int status_;
  std::string detail_;
};

// Answered 422 with {"detail": [ {loc, msg, type}, ... ]}.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(nlohmann::ordered_json detail)
      : std::runtime_error("request validation failed"), detail_(std::move(detail)) {}
  [[nodiscard]] const nlohmann::ordered_json& detail() const noexcept { return detail_; }

 private:
  nlohmann::ordered_json detail_;
};

}  // namespace mirevo::http
