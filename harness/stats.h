// Descriptive statistics of a run's samples: mean, standard deviation,
// quantiles and the outliers by Tukey's fences.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ie::harness {

/// Arithmetic mean; 0 for no values.
double Mean(std::span<const double> Values);

/// Sample standard deviation (divisor n - 1); 0 for fewer than two values.
double StandardDeviation(std::span<const double> Values);

/// The P quantile (0 <= P <= 1) of values sorted in ascending order, by
/// linear interpolation between the closest ranks (Hyndman and Fan's type 7,
/// the default of R and NumPy); 0 for no values. P outside 0 .. 1 is clamped.
double QuantileOfSorted(std::span<const double> Sorted, double P);

/// The same for values in any order (sorts a copy).
double Quantile(std::vector<double> Values, double P);

/// Values below Q1 - 1.5 IQR or above Q3 + 1.5 IQR, where Q1 and Q3 are the
/// type 7 quartiles and IQR = Q3 - Q1. Fewer than four values have none.
std::int32_t CountOutliers(std::span<const double> Values);

/// The spread of a sample as the summary, the JSON and the HTML report give
/// it; every figure 0 when Count is 0.
struct TSpread {
  std::int32_t Count = 0;
  double Mean = 0;
  double StdDev = 0;  ///< sample standard deviation
  double Min = 0;
  double Median = 0;
  double Max = 0;
  std::int32_t Outliers = 0;  ///< beyond 1.5 IQR from the quartiles
};
TSpread SpreadOf(std::span<const double> Values);

}  // namespace ie::harness
