/*
 * Swaps descriptors 1 and 2 for two files and later puts the saved ones back, flushing buffered
 * text at each switch and before each read so that it lands on the right side.
 */
#include "support/output_capture.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "support/service_fixture.h"

namespace mirevo::test {
namespace {

void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

int redirect(int fd, const std::filesystem::path& file) {
  const int saved = ::dup(fd);
  // Truncation drops the text of an earlier capture in the same directory.
  const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (saved < 0 || target < 0 || ::dup2(target, fd) < 0) {
    throw std::runtime_error("cannot redirect file descriptor " + std::to_string(fd));
  }
  ::close(target);
  return saved;
}

void restore(int fd, int saved) {
  if (saved < 0) return;
  ::dup2(saved, fd);
  ::close(saved);
}

}  // namespace

OutputCapture::OutputCapture(const std::filesystem::path& dir)
    : out_file_(dir / "captured-stdout.txt"), err_file_(dir / "captured-stderr.txt") {
  flush_all();
  saved_out_ = redirect(STDOUT_FILENO, out_file_);
  saved_err_ = redirect(STDERR_FILENO, err_file_);
}

OutputCapture::~OutputCapture() {
  flush_all();
  restore(STDOUT_FILENO, saved_out_);
  restore(STDERR_FILENO, saved_err_);
  // Read only after both streams are restored, so the fprintf below reaches the real standard
  // error and not the capture file.
  const std::string captured = text();
  if (!captured.empty()) std::fprintf(stderr, "[captured output]\n%s\n", captured.c_str());
}

std::string OutputCapture::text() const {
  flush_all();
  return read_file(out_file_) + read_file(err_file_);
}

}  // namespace mirevo::test
