// Failures that handlers throw for what the request asked (4xx); the one
// handler wrapper, call_handler, turns them into replies. The service's own
// faults are ServiceError (base/failure.h): 500, logged.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirevo::http {

// Answered with `status`, the error body {"detail": detail} and `headers`.
class HttpError : public std::runtime_error {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  HttpError(int status, std::string detail, HeaderList headers = {})
      : std::runtime_error(detail),
        status_(status),
        detail_(std::move(detail)),
        headers_(std::move(headers)) {}
  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  [[nodiscard]] const HeaderList& headers() const noexcept { return headers_; }

 private:
  int status_;
  std::string detail_;
  HeaderList headers_;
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
