#include "harness/resampling.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace ie::harness {

namespace {

// Linear interpolation between order statistics (Hyndman-Fan type 7) of a
// sorted sample: the bootstrap's interval ends come from thousands of
// ratios, where interpolating costs nothing and steadies the ends.
double SortedQuantile(const std::vector<double>& Sorted, double Q) {
  const double at = Q * static_cast<double>(Sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(at));
  const std::size_t above = std::min(below + 1, Sorted.size() - 1);
  return Sorted[below] + (at - static_cast<double>(below)) * (Sorted[above] - Sorted[below]);
}

// An index in [0, Count) from 64 random bits; the modulo's bias for any
// sample size here (under 2^32) is below 2^-32.
std::size_t DrawIndex(std::mt19937_64& Generator, std::size_t Count) {
  return static_cast<std::size_t>(Generator() % Count);
}

// The number of arrangements of M old and N new values (no ties) for each
// value of New's U, by U's recurrence: the largest value is either new (it
// lies above all M old ones) or old. Only additions, so doubles keep the
// counts to their relative precision even where they pass 2^53.
std::vector<double> UDistribution(std::size_t M, std::size_t N) {
  // row[n][u]: arrangements of m old and n new values with U = u, for the current m.
  std::vector<std::vector<double>> row(N + 1);
  for (std::size_t n = 0; n <= N; ++n) row[n] = {1.0};  // m = 0: U is 0
  for (std::size_t m = 1; m <= M; ++m) {
    std::vector<std::vector<double>> next(N + 1);
    next[0] = {1.0};
    for (std::size_t n = 1; n <= N; ++n) {
      std::vector<double>& f = next[n];
      f.assign(m * n + 1, 0.0);
      // The largest value is new: the other n - 1 new values keep their U, plus m.
      for (std::size_t u = 0; u < next[n - 1].size(); ++u) f[u + m] += next[n - 1][u];
      // The largest value is old: U as for m - 1 old values.
      for (std::size_t u = 0; u < row[n].size(); ++u) f[u] += row[n][u];
    }
    row = std::move(next);
  }
  return row[N];
}

constexpr std::size_t kExactLimit = 50;

// The upper Q quantile of the standard normal distribution, by bisection on erfc.
double NormalQuantile(double Q) {
  double low = -40, high = 40;
  for (int i = 0; i < 200; ++i) {
    const double mid = (low + high) / 2;
    (0.5 * std::erfc(-mid / std::sqrt(2.0)) < Q ? low : high) = mid;
  }
  return (low + high) / 2;
}

// The tail to cut from each end of the resampled ratios. The plain
// percentile interval of a small sample is too narrow (it behaves like a
// normal interval with the sample's own spread, not Student's t); the
// expanded percentile interval (Hesterberg, "What teachers should know about
// the bootstrap", 2015) widens it to t's width for N - 1 degrees of freedom,
// scaled by sqrt(N / (N - 1)). For hundreds of units it changes nothing.
double ExpandedTail(double Confidence, std::size_t Units) {
  const double tail = (1.0 - Confidence) / 2.0;
  if (Units < 2) return tail;
  const double z = NormalQuantile(1.0 - tail);
  const auto df = static_cast<double>(Units - 1);
  // Student's t quantile by the Cornish-Fisher expansion in 1/df: within 0.5 % from 4 degrees of freedom up.
  const double t =
      z + (z * z * z + z) / (4 * df) + (5 * std::pow(z, 5) + 16 * z * z * z + 3 * z) / (96 * df * df);
  const double widened = t * std::sqrt(static_cast<double>(Units) / df);
  return 0.5 * std::erfc(widened / std::sqrt(2.0));
}

}  // namespace

double NearestRankQuantile(std::span<double> Values, double Q) {
  if (Values.empty()) return 0;
  const auto n = static_cast<double>(Values.size());
  const auto k = static_cast<std::size_t>(std::max(1.0, std::ceil(Q * n)));
  const auto nth = Values.begin() + static_cast<std::ptrdiff_t>(std::min(k, Values.size()) - 1);
  std::nth_element(Values.begin(), nth, Values.end());
  return *nth;
}

double Median(std::span<double> Values) {
  if (Values.empty()) return 0;
  const std::size_t mid = Values.size() / 2;
  std::nth_element(Values.begin(), Values.begin() + static_cast<std::ptrdiff_t>(mid), Values.end());
  const double upper = Values[mid];
  if (Values.size() % 2 != 0) return upper;
  const double lower = *std::max_element(Values.begin(), Values.begin() + static_cast<std::ptrdiff_t>(mid));
  return lower + (upper - lower) / 2.0;  // no overflow near the largest doubles
}

TRatioInterval BootstrapRatio(std::size_t OldCount, const TSampleStatistic& OldStatistic,
                              std::size_t NewCount, const TSampleStatistic& NewStatistic,
                              const TBootstrapOptions& Options) {
  TRatioInterval r;
  if (OldCount == 0 || NewCount == 0) return r;
  std::vector<std::size_t> oldAll(OldCount), newAll(NewCount);
  std::iota(oldAll.begin(), oldAll.end(), std::size_t{0});
  std::iota(newAll.begin(), newAll.end(), std::size_t{0});
  const double oldValue = OldStatistic(oldAll);
  if (oldValue == 0 || !std::isfinite(oldValue)) return r;
  r.Estimate = NewStatistic(newAll) / oldValue;

  std::mt19937_64 generator(Options.Seed);
  std::vector<double> ratios;
  ratios.reserve(static_cast<std::size_t>(std::max(0, Options.Resamples)));
  std::vector<std::size_t> oldDraw(OldCount), newDraw(NewCount);
  for (std::int32_t b = 0; b < Options.Resamples; ++b) {
    for (std::size_t& i : oldDraw) i = DrawIndex(generator, OldCount);
    for (std::size_t& i : newDraw) i = DrawIndex(generator, NewCount);
    const double o = OldStatistic(oldDraw);
    if (o == 0 || !std::isfinite(o)) continue;
    const double ratio = NewStatistic(newDraw) / o;
    if (std::isfinite(ratio)) ratios.push_back(ratio);
  }
  if (ratios.empty()) return r;
  std::sort(ratios.begin(), ratios.end());
  const double tail = ExpandedTail(Options.Confidence, std::min(OldCount, NewCount));
  r.Low = SortedQuantile(ratios, tail);
  r.High = SortedQuantile(ratios, 1.0 - tail);
  r.Valid = true;
  return r;
}

TRatioInterval BootstrapRatio(std::span<const double> Old, std::span<const double> New,
                              const TValueStatistic& Statistic, const TBootstrapOptions& Options) {
  const auto over = [&Statistic](std::span<const double> Values) {
    return
        [&Statistic, Values, buffer = std::vector<double>()](std::span<const std::size_t> Members) mutable {
          buffer.clear();
          for (const std::size_t i : Members) buffer.push_back(Values[i]);
          return Statistic(buffer);
        };
  };
  return BootstrapRatio(Old.size(), over(Old), New.size(), over(New), Options);
}

TRankTest MannWhitneyU(std::span<const double> Old, std::span<const double> New) {
  TRankTest t;
  const std::size_t m = Old.size(), n = New.size();
  if (m == 0 || n == 0) return t;
  // Midranks over both samples together; each run of ties shares its mean rank.
  struct TItem {
    double Value;
    bool IsNew;
  };
  std::vector<TItem> all;
  all.reserve(m + n);
  for (const double v : Old) all.push_back({v, false});
  for (const double v : New) all.push_back({v, true});
  std::sort(all.begin(), all.end(), [](const TItem& a, const TItem& b) { return a.Value < b.Value; });
  double newRanks = 0, tieTerm = 0;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    while (j < all.size() && all[j].Value == all[i].Value) ++j;
    const double rank = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2.0;
    for (std::size_t k = i; k < j; ++k)
      if (all[k].IsNew) newRanks += rank;
    const auto tied = static_cast<double>(j - i);
    tieTerm += tied * tied * tied - tied;
    i = j;
  }
  const auto dm = static_cast<double>(m), dn = static_cast<double>(n);
  t.U = newRanks - dn * (dn + 1.0) / 2.0;
  t.Superiority = t.U / (dm * dn);

  if (tieTerm == 0 && m <= kExactLimit && n <= kExactLimit) {
    const std::vector<double> counts = UDistribution(m, n);
    const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
    const auto u = static_cast<std::size_t>(std::llround(t.U));
    const double below =
        std::accumulate(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(u + 1), 0.0);
    const double above = std::accumulate(counts.begin() + static_cast<std::ptrdiff_t>(u), counts.end(), 0.0);
    t.PValue = std::min(1.0, 2.0 * std::min(below, above) / total);
    t.Exact = true;
    return t;
  }
  const double total = dm + dn;
  const double variance = dm * dn / 12.0 * ((total + 1.0) - tieTerm / (total * (total - 1.0)));
  if (variance <= 0) return t;  // every value tied: nothing tells the samples apart
  const double distance = std::max(0.0, std::abs(t.U - dm * dn / 2.0) - 0.5);
  t.PValue = std::min(1.0, std::erfc(distance / std::sqrt(variance) / std::sqrt(2.0)));
  return t;
}

}  // namespace ie::harness
