/*
 * Forks a child that mounts a small tmpfs over a directory and re-executes the running binary
 * there with a test filter, while the parent waits and turns the child's end into a return value.
 */
#include "support/private_tmpfs.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace mirevo::test {

int run_on_private_tmpfs(const char* root, const char* size, const char* marker,
                         const char* filter) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) _exit(NO_PRIVATE_TMPFS);
    // Mounts turn private, recursively, before the tmpfs is mounted; with shared propagation it
    // would also appear in the parent's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(NO_PRIVATE_TMPFS);
    ::mkdir(root, 0700);
    const std::string options = std::string{"size="} + size;
    if (::mount("tmpfs", root, "tmpfs", 0, options.c_str()) != 0) _exit(NO_PRIVATE_TMPFS);
    ::setenv(marker, root, 1);
    const std::string filter_option = std::string{"--gtest_filter="} + filter;
    const char* args[] = {"test", filter_option.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(args));
    // Reached only when execv fails, as a successful exec does not return.
    _exit(78);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace mirevo::test
