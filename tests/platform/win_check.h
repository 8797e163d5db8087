// A very small check harness for the Windows test program: Debian has no
// MinGW GoogleTest, and under wine the results are read from a log file,
// because a GUI-subsystem program has no console to print to.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo::wincheck {

struct Totals {
  std::FILE* log = nullptr;
  int passed = 0;
  int failed = 0;
};

inline Totals& totals() {
  static Totals instance;
  return instance;
}

inline void log_line(const std::string& line) {
  if (totals().log == nullptr) return;
  std::fputs((line + "\n").c_str(), totals().log);
  std::fflush(totals().log);
}

// One named check: every failed expectation is kept, and the check is
// logged once, as "ok - name" or "not ok - name: what failed".
class Check {
 public:
  explicit Check(std::string name) : name_(std::move(name)) {}
  ~Check() {
    if (failures_.empty()) {
      ++totals().passed;
      log_line("ok - " + name_);
      return;
    }
    ++totals().failed;
    std::string line = "not ok - " + name_ + ":";
    for (const std::string& failure : failures_) line += " [" + failure + "]";
    log_line(line);
  }
  Check(const Check&) = delete;
  Check& operator=(const Check&) = delete;

  bool expect(bool condition, std::string_view what) {
    if (!condition) failures_.emplace_back(what);
    return condition;
  }

 private:
  std::string name_;
  std::vector<std::string> failures_;
};

}  // namespace mirevo::wincheck
