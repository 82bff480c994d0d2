// The headless run as a measuring instrument: it times every job on its
// worker, samples the process, watches for leaks at every cycle's end,
// verifies the pages and gathers it all into a run report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness/load_test.h"
#include "harness/run_report.h"
#include "harness/verify.h"
#include "harness/verify_process.h"

namespace ie::harness {

/// What the headless front end does beyond running the cycles.
struct THeadlessOptions {
  bool Verify = false;     ///< --verify: read every page back and judge it
  std::string JsonFile;    ///< --json FILE; empty: none
  std::string ReportFile;  ///< --report FILE.html; empty: none
  /// --timeline-cycle N: the cycle the HTML report draws thread by thread;
  /// 0 for the slowest.
  std::int32_t TimelineCycle = 0;
};

/// Set up before the run, fed by the cycle loop, read after it. Main thread
/// only, except the wrapped job routine, which runs on the workers.
class TRunInstrument {
 public:
  /// AppendLine appends a line to the log now; Flush delivers the lines
  /// posted so far (the cycle's "Over") so verification errors follow them.
  TRunInstrument(const TLoadTestOptions& Options, const THeadlessOptions& Headless,
                 std::function<void(const std::string&)> AppendLine, std::function<void()> Flush);
  TRunInstrument(const TRunInstrument&) = delete;
  TRunInstrument& operator=(const TRunInstrument&) = delete;
  ~TRunInstrument();

  /// Inner timed on the worker's clock, phase by phase, with its worker,
  /// the size of its file and the error it reported, if any.
  TJobRoutine Wrap(TJobRoutine Inner);

  /// For TLoadTestOptions::OnCycleStart: notes when the cycle's time starts.
  void CycleStarting(std::int32_t Cycle);
  /// For TLoadTestOptions::OnCycleEnd: records the cycle, watches for
  /// leaks, verifies the cycle's pages and logs one "Error:" line per page
  /// that failed. Returns the number of those lines.
  std::int64_t CycleEnded(std::int32_t Cycle, std::int64_t Milliseconds, const TJobMaker& Jobs);

  /// Ends the sampling and gives the run's report.
  TRunReport Finish(const TLoadTestStats& Stats, double Seconds, bool Interrupted, int ExitCode);

  /// Verification totals so far.
  std::int64_t VerifiedPages() const noexcept { return static_cast<std::int64_t>(fReport.Checks.size()); }
  std::int64_t FailedPages() const noexcept { return fFailed; }
  double VerifyMilliseconds() const noexcept { return fReport.VerifyMilliseconds; }

 private:
  void Record(TJobRecord Job);
  TJobRecord MakeRecord(std::int32_t Cycle, const TJob& Job, const TJobPhaseStamps& Stamps,
                        std::chrono::steady_clock::time_point End) const;
  std::vector<TPageCheck> VerifyPages(std::int32_t Cycle, const std::vector<TJob>& Jobs);
  std::int32_t WorkerOf(std::int32_t Job) const noexcept;

  TLoadTestOptions fOptions;
  THeadlessOptions fHeadless;
  std::function<void(const std::string&)> fAppendLine;
  std::function<void()> fFlush;
  TRunReport fReport;
  // Started before the sampler's thread: a verifier process is forked only
  // from a process that runs one thread.
  std::unique_ptr<TPageChecker> fChecker;
  TSampler fSampler;
  std::vector<TJobSlice> fSlices;    // the workers' slices, in worker order
  std::size_t fFirstJobOfCycle = 0;  // where the running cycle's records begin in fReport.Jobs
  TVerifierUsage fCheckerUsageAtStart;
  TCpuTimes fStartCpu;
  TCpuTimes fCycleStartCpu;
  double fCycleStartSeconds = 0;  // after the previous cycle's verification
  double fCycleTimeStarted = -1;  // when the running cycle's stopwatch started
  std::chrono::system_clock::time_point fStarted;
  std::atomic<std::int32_t> fCycle{1};
  std::mutex fLock;  // guards fReport.Jobs while the workers run
  std::int64_t fFailed = 0;
};

}  // namespace ie::harness
