// Comparing two load-test runs from their JSON reports: for pages/s, the
// cycle time and the job latency percentiles, New's figure over Old's with a
// bootstrap interval and a rank test's verdict, and a one-line headline.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "harness/load_test.h"
#include "harness/resampling.h"

namespace ie::harness {

/// A report that cannot be read or compared; what() names the file and the reason.
class TCompareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// What makes two runs' figures comparable.
struct TRunWorkloadKey {
  std::int32_t Width = 0, Height = 0;
  std::string Compression;  ///< as the command line names it ("jpeg")
  std::int32_t Quality = 0;
  std::int32_t Threads = 0;
  std::int32_t JobsPerCycle = 0;
};

/// The key of a run about to start with Options.
TRunWorkloadKey WorkloadKeyOf(const TLoadTestOptions& Options);

/// The workload differences a comparison accepts when asked (--allow-different).
enum TDifference : unsigned {
  dfSize = 1u << 0,     ///< page width and height
  dfCoding = 1u << 1,   ///< compression, and quality for the JPEG codings
  dfThreads = 1u << 2,  ///< worker threads
  dfJobs = 1u << 3,     ///< jobs per cycle
};

/// Parses "size,coding,threads,jobs" (any of them, comma-separated, or
/// "all"). Returns the set, or nothing after filling Error.
std::optional<unsigned> ParseDifferences(std::string_view List, std::string& Error);

/// The figures of one run that a comparison uses.
struct TRunData {
  std::string Label;  ///< how the output names the run (its file name)
  std::int32_t Format = 0;
  std::string Program, Host, Cpu;
  std::string Commit, BuildType, Compiler, TempFs, OutFs;  ///< empty where the report does not say
  double LoadAverage = -1;                                 ///< -1 when not recorded
  TRunWorkloadKey Workload;
  std::vector<double> CycleMilliseconds;  ///< the cycles compared
  std::vector<double> CyclePages;         ///< good pages of each of those cycles
  std::vector<double> CyclePagesPerSecond;
  /// The cycles' own job latency percentiles (cycles that timed a job).
  std::vector<double> CycleP50, CycleP90, CycleP99;
  bool HasJobs = false;                 ///< the report holds one record per job
  std::vector<double> JobMilliseconds;  ///< the good jobs of the cycles compared
  /// The same job latencies by cycle, in the order of CycleMilliseconds.
  std::vector<std::vector<double>> CycleJobMilliseconds;
  std::int64_t Errors = 0;
  std::vector<std::string> Notes;  ///< what was left out and why
};

/// Reads a run report written by --json, format "loadtest-run-report/1" or
/// "/2". Throws TCompareError naming Label and the reason: not JSON, another
/// format, a missing or mistyped field, no cycle to compare. The last cycle
/// of a run cut short by Ctrl-C is left out (with a note).
TRunData ReadRunReport(std::istream& In, const std::string& Label);
TRunData LoadRunReport(const std::string& FileName);

/// Empty when New's workload may be compared with Old's, given the
/// differences Allowed; otherwise the reason, naming each difference and the
/// --allow-different word that accepts it.
std::string WorkloadMismatch(const TRunWorkloadKey& Old, const TRunWorkloadKey& New, unsigned Allowed);

enum class TVerdict { vFaster, vSlower, vNoDifference, vUnavailable };

struct TMetricComparison {
  std::string Name;  ///< "pages/s", "cycle time (median)", "job p50", ...
  std::string Unit;  ///< "" or "ms"
  std::string Over;  ///< what the figure is measured over: "cycles" or "jobs"
  bool HigherIsFaster = false;
  double Old = 0, New = 0;
  std::size_t OldCount = 0, NewCount = 0;
  TRatioInterval Ratio;  ///< New over Old
  TRankTest Test;
  TVerdict Verdict = TVerdict::vUnavailable;
  std::string Why;  ///< for vUnavailable
};

struct TComparison {
  std::string OldLabel, NewLabel;
  std::vector<TMetricComparison> Metrics;  ///< the first is pages/s, the headline's figure
  std::vector<std::string> Notes;
};

/// The significance level of the rank test.
constexpr double kRankTestAlpha = 0.05;

/// From this many cycles on in both runs, the job latency intervals
/// resample whole cycles with their jobs: jobs of one cycle share the
/// machine's state, so resampling single jobs would give intervals too
/// narrow on a machine whose speed drifts.
constexpr std::size_t kCycleResamplingMinCycles = 5;

/// Compares every figure. A figure is faster or slower only when the rank
/// test finds a difference (p < kRankTestAlpha) and the ratio's interval
/// lies wholly on the same side of 1; otherwise no difference was found.
TComparison CompareRuns(const TRunData& Old, const TRunData& New, const TBootstrapOptions& Options = {});

/// "NEW ran 1.23 ± 0.05 times faster than OLD (...)": by pages/s, the faster
/// run named first, ± half the 95 % interval's width.
std::string Headline(const TComparison& Comparison);

/// Writes the runs' descriptions, a table of the figures, the notes and the headline.
void WriteComparison(const TComparison& Comparison, const TRunData& Old, const TRunData& New,
                     std::ostream& Out);

/// How much longer New takes than Old for the same pages, in percent, when
/// pages/s is slower beyond Percent (by the verdict and the estimate);
/// nothing otherwise.
std::optional<double> SlowerBeyond(const TComparison& Comparison, double Percent);

/// `loadtest compare OLD NEW` and --baseline.
struct TCompareOptions {
  std::string OldFile, NewFile;
  std::optional<double> FailIfSlower;  ///< --fail-if-slower PCT
  unsigned AllowDifferent = 0;         ///< --allow-different
};

/// Reads both reports, compares them and writes the result to Out. Returns
/// 0; 1 when New is slower beyond FailIfSlower (with a line on Err); 2 after
/// one line "loadtest: ..." on Err when a file cannot be read or compared.
int RunCompare(const TCompareOptions& Options, std::ostream& Out, std::ostream& Err);

}  // namespace ie::harness
