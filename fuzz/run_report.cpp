// Fuzz target: the load test's reader of run reports, and the comparison
// of what it read. Every input must end in a run read or in TCompareError
// (no other exception, no memory fault); a run read must compare with
// itself into finite figures and p-values within [0, 1].
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "harness/compare.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  using namespace ie::harness;
  std::istringstream in(std::string(reinterpret_cast<const char*>(Data), Size));
  TRunData run;
  try {
    run = ReadRunReport(in, "fuzz input");
  } catch (const TCompareError&) {
    return 0;
  }
  // Few resamples keep each input quick; the statistics' edges are the same.
  TBootstrapOptions options;
  options.Resamples = 20;
  const TComparison comparison = CompareRuns(run, run, options);
  for (const TMetricComparison& m : comparison.Metrics) {
    const bool finite = std::isfinite(m.Old) && std::isfinite(m.New) &&
                        (!m.Ratio.Valid || (std::isfinite(m.Ratio.Low) && std::isfinite(m.Ratio.High))) &&
                        m.Test.PValue >= 0 && m.Test.PValue <= 1;
    if (!finite) __builtin_trap();
  }
  std::ostringstream out;
  WriteComparison(comparison, run, run, out);
  return 0;
}
