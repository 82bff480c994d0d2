// What a headless load-test run measured, and the two files it can write
// about it: a JSON document (harness/run_report.schema.json) and a
// self-contained HTML page with plots.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "harness/job_phases.h"
#include "harness/provenance.h"
#include "harness/run_monitor.h"
#include "harness/stats.h"
#include "harness/workload.h"

namespace ie::harness {

/// Job latency percentiles in milliseconds (nearest-rank), over Count jobs.
struct TLatency {
  std::int32_t Count = 0;
  double P50 = 0, P90 = 0, P99 = 0, Max = 0;
};
TLatency LatencyOf(std::vector<double> Milliseconds);

/// One job as its worker timed it.
struct TJobRecord {
  std::int32_t Cycle = 0;
  std::int32_t Job = 0;                                    ///< the job's FID
  std::int32_t Thread = 0;                                 ///< the worker that ran it, from 0 in slice order
  double Milliseconds = 0;                                 ///< the job's latency, start to end
  double StartSeconds = 0, EndSeconds = 0;                 ///< since the run's start (the samples' clock)
  std::array<double, kJobPhaseCount> PhaseMilliseconds{};  ///< TJobPhase order; 0 for a phase not reached
  std::int64_t Bytes = 0;  ///< size of the file a good job wrote; 0 for a failed job
  bool Error = false;      ///< the job logged an "Error:" line
  std::string ErrorText;   ///< that line without "Error:"; empty when none
};

/// The verification of one page.
struct TPageCheck {
  std::int32_t Cycle = 0;
  std::int32_t Job = 0;
  std::string File;
  bool Ok = false;
  double PsnrDb = -1;  ///< -1 when the pixels could not be compared
  std::string What;    ///< what differed; empty when Ok
};

struct TCycleRecord {
  std::int32_t Cycle = 0;
  std::int64_t Milliseconds = 0;
  double StartSeconds = 0, EndSeconds = 0;  ///< since the run's start; the cycle's own time
  std::int32_t Jobs = 0;                    ///< jobs that ran
  std::int32_t JobErrors = 0;               ///< jobs that logged an error
  std::int32_t VerifyFailures = 0;          ///< pages that failed verification
  double PagesPerSecond = 0;                ///< good pages per second of the cycle
  double CpuUser = 0, CpuSystem = 0;        ///< seconds, during the cycle
  std::int64_t PeakResidentBytes = 0;
  TLatency Latency;
  // Leak watch, at the cycle's end (before verification).
  std::int32_t OpenFileDescriptors = 0;
  std::int32_t TemporaryFiles = 0;
  std::int64_t ResidentBytes = 0;
  std::int64_t HeapBytes = 0;  ///< HeapBytesInUse
  // Verification, outside the cycle's time.
  std::int32_t VerifiedPages = 0;
  double VerifyMilliseconds = 0;
  double MinPsnrDb = -1;          ///< lowest PSNR of the cycle's pages; -1 when none was measured
  std::int64_t BytesWritten = 0;  ///< by the cycle's good jobs
};

struct TRunReport {
  std::string Program;  ///< "loadtest 0.2.0"
  std::string Started;  ///< UTC, ISO 8601
  TMachine Machine;
  TProvenance Provenance;
  // Options.
  std::int32_t CyclesAsked = 0, JobsPerCycle = 0, Threads = 0;
  std::string OutputFolder;
  TWorkload Workload;
  bool Verify = false;
  /// The cycle the HTML report draws thread by thread; 0 (or a cycle that
  /// did not run): the slowest.
  std::int32_t TimelineCycle = 0;
  // Per cycle, per job, over time.
  std::vector<TCycleRecord> Cycles;
  std::vector<TJobRecord> Jobs;
  std::vector<TSample> Samples;
  std::vector<TPageCheck> Checks;
  // Totals.
  double Seconds = 0;  ///< wall time of the run, verification included
  double CpuUser = 0, CpuSystem = 0;
  std::int64_t PeakResidentBytes = 0;
  std::int64_t JobsFinished = 0, Errors = 0, Pages = 0;
  std::int64_t BytesWritten = 0;  ///< by the good jobs
  // Verification, apart from the run's figures.
  double VerifyMilliseconds = 0;
  double VerifyCpuUser = 0, VerifyCpuSystem = 0;
  std::int64_t VerifyPeakResidentBytes = 0;
  bool VerifySeparate = false;  ///< verified in a process of its own
  bool Interrupted = false;
  int ExitCode = 0;
  std::vector<std::string> Warnings;
};

/// Good pages per second of the run, its verification time left out.
double PagesPerSecond(const TRunReport& Report);

/// Megabytes (10^6 bytes) the good jobs wrote per second of the run, its
/// verification time left out, as PagesPerSecond.
double MegabytesPerSecond(const TRunReport& Report);

/// The spread of the cycles' milliseconds, of their pages per second and of
/// the job latencies.
struct TRunSpread {
  TSpread CycleMilliseconds, PagesPerSecond, JobLatencyMilliseconds;
};
TRunSpread SpreadOfRun(const TRunReport& Report);

/// "mean ± σ ms (min … max), median, N outliers" for the summary line.
std::string DescribeSpread(const TSpread& Spread, const std::string& Unit, int Decimals);

/// The leak watch's verdict over the cycles: one warning line per quantity
/// that grew. Open descriptors and temporary files must not be higher at the
/// last cycle's end than at the first's; memory (the heap in use, which
/// unlike resident memory does not hold on to what was freed) warns when it
/// rose at every cycle end by more than 1 MiB over three cycles or more.
std::vector<std::string> LeakWarnings(const std::vector<TCycleRecord>& Cycles);

void WriteJsonReport(const TRunReport& Report, std::ostream& Out);
void WriteHtmlReport(const TRunReport& Report, std::ostream& Out);

}  // namespace ie::harness
