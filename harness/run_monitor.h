// Facts about this process and machine that a load-test run records: CPU
// time, memory, open files, and a sampler that takes them ten times a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ie::harness {

/// CPU time this process has used so far, user and system, in seconds.
struct TCpuTimes {
  double User = 0;
  double System = 0;
};
TCpuTimes ProcessCpuTimes();

/// Resident memory of this process now, in bytes.
std::int64_t ResidentBytes();

/// Bytes the C heap has handed out and not had back (all arenas, and the
/// blocks it maps by themselves). Unlike resident memory it does not count
/// freed memory the allocator keeps for reuse, so it grows only when
/// something is kept.
std::int64_t HeapBytesInUse();

/// Number of file descriptors this process holds open.
std::int32_t OpenFileDescriptors();

/// Temporary files of the image store (ILIST-*.tmp, IMG-*.tmp) that this
/// process still holds: the named ones in Folder changed at or after Since,
/// plus the deleted ones it still has open.
std::int32_t TemporaryFilesPresent(const std::string& Folder, std::chrono::system_clock::time_point Since);

/// The machine a run ran on.
struct TMachine {
  std::int32_t Cores = 0;
  std::int64_t MemoryBytes = 0;
  std::string Kernel;  ///< "Linux 6.1.0-18-amd64 x86_64"
  std::string Cpu;     ///< the model name of /proc/cpuinfo, or empty
  std::string Host;
  double LoadAverage1 = 0;  ///< at the start of the run
};
TMachine DescribeMachine();

/// One sample of the process: seconds since the sampler started, resident
/// memory, and CPU use since the previous sample in cores (1.0 = one core
/// busy the whole interval).
struct TSample {
  double Seconds = 0;
  std::int64_t ResidentBytes = 0;
  double CpuCores = 0;
};

/// Takes a sample every Interval on a thread of its own from construction
/// until Stop or destruction.
class TSampler {
 public:
  explicit TSampler(std::chrono::milliseconds Interval = std::chrono::milliseconds(100));
  TSampler(const TSampler&) = delete;
  TSampler& operator=(const TSampler&) = delete;
  ~TSampler();

  void Stop();
  /// The samples so far. Thread-safe.
  std::vector<TSample> Samples() const;
  /// The highest resident memory sampled from Since (seconds) on, and now.
  std::int64_t PeakResidentSince(double Since) const;
  /// Seconds since the sampler started.
  double Now() const;
  /// Seconds from the sampler's start to Time (negative before it).
  double SecondsAt(std::chrono::steady_clock::time_point Time) const;

 private:
  void Take();

  const std::chrono::milliseconds fInterval;
  const std::chrono::steady_clock::time_point fStart;
  mutable std::mutex fLock;
  std::condition_variable fWake;
  bool fStopping = false;
  std::vector<TSample> fSamples;
  double fLastCpu = 0;
  double fLastSeconds = 0;
  std::thread fThread;
};

}  // namespace ie::harness
