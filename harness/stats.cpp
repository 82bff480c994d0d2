/*
 * Computes the figures behind a run's spreads: a compensated mean, the sample standard deviation,
 * linearly interpolated quantiles of sorted data and Tukey-fence outliers. SpreadOf sorts one copy
 * of its input and passes that copy to every helper, so the median and the outlier count share one
 * ordering and nothing is sorted twice.
 */
#include "harness/stats.h"

#include <algorithm>
#include <cmath>

namespace ie::harness {

double Mean(std::span<const double> Values) {
  if (Values.empty()) return 0;
  // Kahan summation: a long run's thousands of job times stay exact to the last digit printed.
  double sum = 0, carry = 0;
  for (const double v : Values) {
    const double y = v - carry;
    const double t = sum + y;
    // carry keeps the low-order part that rounding dropped when y was added to sum; the next value
    // has it subtracted back before being added.
    carry = (t - sum) - y;
    sum = t;
  }
  return sum / static_cast<double>(Values.size());
}

double StandardDeviation(std::span<const double> Values) {
  // With one value the n - 1 divisor would be zero, so anything under two values gives 0.
  if (Values.size() < 2) return 0;
  const double mean = Mean(Values);
  double squares = 0;
  for (const double v : Values) squares += (v - mean) * (v - mean);
  return std::sqrt(squares / static_cast<double>(Values.size() - 1));
}

double QuantileOfSorted(std::span<const double> Sorted, double P) {
  if (Sorted.empty()) return 0;
  const double p = std::clamp(P, 0.0, 1.0);
  // For five values and P = 0.9: h = 3.6, below = 3, above = 4, and the result is Sorted[3] + 0.6
  // × (Sorted[4] - Sorted[3]).
  const double h = p * static_cast<double>(Sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(h));
  // At P = 1, below is already the last index, so min keeps above in range; the fraction is then
  // 0.
  const std::size_t above = std::min(below + 1, Sorted.size() - 1);
  return Sorted[below] + (h - static_cast<double>(below)) * (Sorted[above] - Sorted[below]);
}

double Quantile(std::vector<double> Values, double P) {
  std::sort(Values.begin(), Values.end());
  return QuantileOfSorted(Values, P);
}

namespace {

std::int32_t OutliersOfSorted(std::span<const double> Sorted) {
  if (Sorted.size() < 4) return 0;
  const double q1 = QuantileOfSorted(Sorted, 0.25);
  const double q3 = QuantileOfSorted(Sorted, 0.75);
  // With q1 = 10 and q3 = 20 the fence is 15, so only values under -5 or over 35 count.
  const double fence = 1.5 * (q3 - q1);
  return static_cast<std::int32_t>(std::count_if(Sorted.begin(), Sorted.end(),
                                                 [&](double v) { return v < q1 - fence || v > q3 + fence; }));
}

}  // namespace

std::int32_t CountOutliers(std::span<const double> Values) {
  std::vector<double> sorted(Values.begin(), Values.end());
  std::sort(sorted.begin(), sorted.end());
  return OutliersOfSorted(sorted);
}

TSpread SpreadOf(std::span<const double> Values) {
  TSpread s;
  if (Values.empty()) return s;
  std::vector<double> sorted(Values.begin(), Values.end());
  std::sort(sorted.begin(), sorted.end());
  s.Count = static_cast<std::int32_t>(sorted.size());
  s.Mean = Mean(sorted);
  s.StdDev = StandardDeviation(sorted);
  s.Min = sorted.front();
  s.Median = QuantileOfSorted(sorted, 0.5);
  s.Max = sorted.back();
  s.Outliers = OutliersOfSorted(sorted);
  return s;
}

}  // namespace ie::harness
