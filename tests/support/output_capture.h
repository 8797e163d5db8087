// Standard output and error of the whole test process, redirected into files
// for the lifetime of a capture, so that what the in-process service (or
// anything it runs) writes there can be searched. What was captured is
// written to the real standard error when the capture ends, so failures
// reported meanwhile are not lost.
#pragma once

#include <filesystem>
#include <string>

namespace mirevo::test {

class OutputCapture {
 public:
  explicit OutputCapture(const std::filesystem::path& dir);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Everything written to either stream so far.
  [[nodiscard]] std::string text() const;

 private:
  std::filesystem::path out_file_, err_file_;
  int saved_out_ = -1, saved_err_ = -1;
};

}  // namespace mirevo::test
