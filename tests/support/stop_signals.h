// For a test or benchmark program that runs until SIGINT or SIGTERM: both are
// blocked before any thread starts (threads inherit the mask), so only wait()
// receives them and no thread is ended by one midway.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace mirevo::test {

class StopSignals {
 public:
  // Before any thread starts.
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }

  // Returns once either signal has come.
  void wait() const {
    int received = 0;
    sigwait(&set_, &received);
  }

 private:
  sigset_t set_{};
};

}  // namespace mirevo::test
