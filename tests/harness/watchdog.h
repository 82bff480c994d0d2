// Ends a test program that hangs, so a deadlock fails the test instead of stalling the suite.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace ie::harness {

// Its constructor starts a thread that waits up to Limit for the destructor; if the destructor has
// not run by then, the thread prints What to stderr and ends the process with exit code 3.
class TWatchdog {
 public:
  explicit TWatchdog(const char* What, std::chrono::seconds Limit = std::chrono::seconds(30))
      : fThread([this, What, Limit] {
          std::unique_lock<std::mutex> lock(fLock);
          if (!fChanged.wait_for(lock, Limit, [this] { return fDisarmed; })) {
            std::fprintf(stderr, "watchdog: %s did not finish in time (deadlock?)\n", What);
            std::_Exit(3);
          }
        }) {}
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;
  ~TWatchdog() {
    {
      const std::lock_guard<std::mutex> guard(fLock);
      fDisarmed = true;
    }
    fChanged.notify_all();
    fThread.join();
  }

 private:
  std::mutex fLock;
  std::condition_variable fChanged;
  bool fDisarmed = false;
  // Declared last, so the mutex, condition and flag are built before the thread started in the
  // constructor's initializer uses them.
  std::thread fThread;
};

}  // namespace ie::harness
