// The statistics behind comparing two runs: a bootstrap interval for the
// ratio of one statistic between two samples, and the Mann-Whitney U rank
// test of whether one sample tends to lie above the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ie::harness {

/// The nearest-rank quantile (the smallest value with at least Q of the
/// sample at or below it), the rule the run report's percentiles follow.
/// Reorders Values; 0 for an empty sample. Q in [0, 1].
double NearestRankQuantile(std::span<double> Values, double Q);

/// The median by midpoint of the two middle values; 0 for an empty sample.
/// Reorders Values.
double Median(std::span<double> Values);

/// A statistic of a sample given by the indices of its members; an index
/// may repeat (a bootstrap resample draws with replacement).
using TSampleStatistic = std::function<double(std::span<const std::size_t> Members)>;

/// A statistic of sample values, which it may reorder.
using TValueStatistic = std::function<double(std::span<double> Values)>;

struct TBootstrapOptions {
  std::int32_t Resamples = 2000;
  std::uint64_t Seed = 0x5eed'1e57'c0ff'ee11;  ///< fixed, so an interval is the same on every call
  double Confidence = 0.95;
};

/// New's statistic over Old's, with a percentile bootstrap interval.
struct TRatioInterval {
  bool Valid = false;  ///< false when Old's statistic is 0 (or either sample is empty)
  double Estimate = 0;
  double Low = 0, High = 0;
};

/// Resamples each sample with replacement (each apart, its own size) and
/// takes the Confidence interval of New's statistic over Old's from the
/// resamples' ratios: the expanded percentile interval, which for small
/// samples (the smaller one's count of units) cuts thinner tails so that it
/// covers as often as it claims. Deterministic: the generator is mt19937_64 with
/// Options.Seed and indices are drawn by modulo, both fixed by the
/// standard, so the interval does not depend on the library's
/// distributions. Resamples whose Old statistic is 0 are left out.
TRatioInterval BootstrapRatio(std::size_t OldCount, const TSampleStatistic& OldStatistic,
                              std::size_t NewCount, const TSampleStatistic& NewStatistic,
                              const TBootstrapOptions& Options = {});

/// The same over plain values.
TRatioInterval BootstrapRatio(std::span<const double> Old, std::span<const double> New,
                              const TValueStatistic& Statistic, const TBootstrapOptions& Options = {});

/// The Mann-Whitney U test (Wilcoxon rank-sum) of two independent samples.
struct TRankTest {
  double U = 0;            ///< New's U: the pairs (old, new) with new above old, ties counting one half
  double PValue = 1;       ///< two-sided; 1 when either sample is empty or every value is tied
  bool Exact = false;      ///< the p-value comes from U's exact distribution
  double Superiority = 0;  ///< U / (n_old * n_new): the chance that a new value lies above an old one
};

/// Exact p-value for samples without ties of at most 50 values each;
/// otherwise the normal approximation with the tie correction of the
/// variance and a continuity correction.
TRankTest MannWhitneyU(std::span<const double> Old, std::span<const double> New);

}  // namespace ie::harness
