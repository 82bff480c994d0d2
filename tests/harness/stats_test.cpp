// The run report's statistics, against figures worked out by hand and by
// Python's statistics module (sample standard deviation) and R's quantile()
// of type 7.
#include <gtest/gtest.h>

#include <vector>

#include "harness/stats.h"

namespace ie::harness {

namespace {

struct SpreadCase {
  const char* name;
  std::vector<double> values;
  TSpread expected;
};

}  // namespace

TEST(Spread, OfKnownSamples) {
  const std::vector<SpreadCase> cases = {
      {"none", {}, {0, 0, 0, 0, 0, 0, 0}},
      {"one value", {7}, {1, 7, 0, 7, 7, 7, 0}},
      {"one to ten, shuffled", {4, 9, 1, 10, 3, 8, 2, 7, 5, 6}, {10, 5.5, 3.0276503540974917, 1, 5.5, 10, 0}},
      {"a far value above", {1, 2, 3, 4, 5, 100}, {6, 19.166666666666668, 39.62532860010963, 1, 3.5, 100, 1}},
      {"far values on both sides",
       {15, -40, 10, 11, 90, 12, 13, 14},
       {8, 15.625, 35.25797782062948, -40, 12.5, 90, 2}},
      {"three values have no quartile fences",
       {1, 2, 1000},
       {3, 334.3333333333333, 576.4844606173989, 1, 2, 1000, 0}},
      {"all equal", {5, 5, 5, 5, 5}, {5, 5, 0, 5, 5, 5, 0}},
  };
  for (const SpreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TSpread s = SpreadOf(c.values);
    EXPECT_EQ(s.Count, c.expected.Count);
    EXPECT_DOUBLE_EQ(s.Mean, c.expected.Mean);
    EXPECT_NEAR(s.StdDev, c.expected.StdDev, 1e-9);
    EXPECT_EQ(s.Min, c.expected.Min);
    EXPECT_DOUBLE_EQ(s.Median, c.expected.Median);
    EXPECT_EQ(s.Max, c.expected.Max);
    EXPECT_EQ(s.Outliers, c.expected.Outliers);
  }
}

TEST(Spread, QuantilesInterpolateBetweenRanks) {
  const std::vector<double> tenValues = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_DOUBLE_EQ(Quantile(tenValues, 0.25), 3.25);
  EXPECT_DOUBLE_EQ(Quantile(tenValues, 0.75), 7.75);
  EXPECT_DOUBLE_EQ(Quantile(tenValues, 0.9), 9.1);
  EXPECT_DOUBLE_EQ(Quantile(tenValues, 0), 1);
  EXPECT_DOUBLE_EQ(Quantile(tenValues, 1), 10);
  EXPECT_DOUBLE_EQ(Quantile(tenValues, 2), 10) << "clamped";
  EXPECT_DOUBLE_EQ(Quantile({}, 0.5), 0);
}

// A value on a fence is no outlier; one just past it is.
TEST(Spread, OutliersLieStrictlyBeyondTheFences) {
  // 1, 2, 3, 4, 5, x with x >= 5: Q1 = 2.25, Q3 = 4.75, so the upper fence is 4.75 + 1.5 * 2.5 = 8.5.
  EXPECT_EQ(CountOutliers(std::vector<double>{1, 2, 3, 4, 5, 8.5}), 0);
  EXPECT_EQ(CountOutliers(std::vector<double>{1, 2, 3, 4, 5, 8.51}), 1);
  EXPECT_NEAR(StandardDeviation(std::vector<double>{2, 4, 4, 4, 5, 5, 7, 9}), 2.138089935, 1e-9);
  EXPECT_DOUBLE_EQ(Mean(std::vector<double>{0.1, 0.2, 0.3}), 0.2);
}

}  // namespace ie::harness
