// A full disk for a test: the test runs itself again, in a forked child (a
// child is single-threaded, so it may unshare), inside a private mount
// namespace with a small tmpfs at `root`, nothing of it seen outside.
#pragma once

namespace mirevo::test {

inline constexpr int NO_PRIVATE_TMPFS = 77;

// In the child: `marker` set to `root` in the environment, then this test
// program again with `--gtest_filter=filter`. Gives the child's exit status,
// NO_PRIVATE_TMPFS when the namespace or the mount is not allowed here
// (needs CAP_SYS_ADMIN), or -1 when the child did not exit.
[[nodiscard]] int run_on_private_tmpfs(const char* root, const char* size, const char* marker,
                                       const char* filter);

}  // namespace mirevo::test
