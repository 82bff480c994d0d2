// A monotonic stopwatch.
#pragma once

#include <chrono>
#include <cstdint>

namespace ie {

/// Measures elapsed time on the monotonic clock. Not thread-safe.
class TStopwatch {
 public:
  using Clock = std::chrono::steady_clock;

  /// A stopwatch that is already running.
  static TStopwatch StartNew() {
    TStopwatch watch;
    watch.Start();
    return watch;
  }

  void Start() {
    if (!fRunning) {
      fStarted = Clock::now();
      fRunning = true;
    }
  }
  void Stop() {
    if (fRunning) {
      fElapsed += Clock::now() - fStarted;
      fRunning = false;
    }
  }
  void Reset() {
    fElapsed = Clock::duration::zero();
    fRunning = false;
  }
  bool IsRunning() const { return fRunning; }

  Clock::duration Elapsed() const { return fRunning ? fElapsed + (Clock::now() - fStarted) : fElapsed; }
  /// Whole milliseconds, truncated.
  std::int64_t ElapsedMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Elapsed()).count();
  }

 private:
  Clock::time_point fStarted{};
  Clock::duration fElapsed{Clock::duration::zero()};
  bool fRunning = false;
};

}  // namespace ie
