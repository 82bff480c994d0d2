// Verification of a run's pages apart from the run: in a process of its own,
// so that its time, CPU and memory neither mix into the run's figures nor
// stay in the run's memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness/verify.h"

namespace ie::harness {

/// Judges every file of Files with Verifier, the files shared out over up to
/// one thread per core (at most 8). Results in the order of Files.
std::vector<TVerifyResult> CheckPages(const TPageVerifier& Verifier, const std::vector<std::string>& Files);

/// What a verifier has used so far.
struct TVerifierUsage {
  double CpuUser = 0, CpuSystem = 0;  ///< seconds
  std::int64_t PeakResidentBytes = 0;
};

/// Judges pages against the workload's page, in this process or in a child.
class TPageChecker {
 public:
  virtual ~TPageChecker() = default;
  /// One result per file, in order; blocks until all are judged.
  virtual std::vector<TVerifyResult> Check(const std::vector<std::string>& Files) = 0;
  /// CPU and memory of the verification so far.
  virtual TVerifierUsage Usage() = 0;
  /// True when the pages are judged in a process of their own.
  virtual bool Separate() const noexcept = 0;
  /// Empty when the reference page was rendered; otherwise why not (every
  /// check then fails with this text).
  virtual const std::string& SetUpError() const noexcept = 0;
};

/// A verifier in a child process forked now, when this process runs a single
/// thread (a fork while other threads hold locks is not safe); else one in
/// this process, which hands its freed memory back to the system after each
/// check, measures its CPU apart, and renders its reference page now.
///
/// The child renders the reference page, ignores SIGINT, SIGTERM and SIGHUP
/// (they end the run through the parent, which still verifies the last
/// cycle) and ends when
/// the checker is destroyed. Should it die, every later check fails, naming
/// the signal or exit code.
std::unique_ptr<TPageChecker> StartPageChecker(const TWorkload& Workload);

/// The count of threads this process runs now (/proc/self/status); 0 when
/// it cannot be read.
std::int32_t ThreadsOfThisProcess();

}  // namespace ie::harness
