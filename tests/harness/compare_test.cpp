// Comparing two runs: the rank test and the bootstrap against answers known
// by hand, then made-up run reports whose true difference is known (equal,
// 10 % slower, noisy but equal), the refusals, and the command line.
#include "harness/compare.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/headless.h"
#include "harness/resampling.h"

namespace ie::harness {

namespace fs = std::filesystem;

namespace {

// Normal deviates by Box-Muller from the standard's fixed generator, so the
// made-up runs are the same with every standard library.
class TNormal {
 public:
  explicit TNormal(std::uint64_t Seed) : fGenerator(Seed) {}
  double operator()() {
    const double u1 = (static_cast<double>(fGenerator() >> 11) + 1.0) / 9007199254740993.0;
    const double u2 = static_cast<double>(fGenerator() >> 11) / 9007199254740992.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::mt19937_64 fGenerator;
};

// A made-up run: each cycle's machine speed drifts by Drift (relative σ)
// around Scale; its jobs vary by JobNoise around 40 ms on top of that, and
// the cycle takes its jobs' time spread over the threads.
struct TMadeRun {
  std::int32_t Format = 2;
  std::int32_t Cycles = 20, Jobs = 30, Threads = 3;
  std::int32_t Width = 3000, Height = 2000, Quality = 80;
  std::string Compression = "jpeg";
  double Scale = 1.0, Drift = 0.03, JobNoise = 0.10;
  std::uint64_t Seed = 1;
  bool Interrupted = false;
  std::int32_t FailedJobs = 0;  ///< the first jobs of the first cycle fail
  std::string BuildType = "RelWithDebInfo";
};

std::string MakeReport(const TMadeRun& Run) {
  TNormal normal(Run.Seed);
  std::ostringstream cycles, jobs;
  for (std::int32_t c = 1; c <= Run.Cycles; ++c) {
    const double speed = Run.Scale * std::max(0.2, 1.0 + Run.Drift * normal());
    std::vector<double> latencies;
    double busy = 0, start = c * 10.0;
    std::int32_t errors = 0;
    for (std::int32_t j = 0; j < Run.Jobs; ++j) {
      const double ms = 40.0 * speed * std::max(0.2, 1.0 + Run.JobNoise * normal());
      const bool ok = !(c == 1 && j < Run.FailedJobs);
      if (ok)
        latencies.push_back(ms);
      else
        ++errors;
      busy += ms;
      jobs << (c == 1 && j == 0 ? "" : ",\n") << "{\"cycle\": " << c << ", \"fid\": " << j
           << ", \"thread\": " << j % Run.Threads << ", \"start_s\": " << start
           << ", \"end_s\": " << start + ms / 1000.0
           << ", \"phases_ms\": {\"render\": 1, \"append\": 1, \"copy_out\": 1, \"encode_write\": 1, "
              "\"free\": 1}"
           << ", \"bytes\": 1000, \"ok\": " << (ok ? "true" : "false") << ", \"error\": \"\"}";
    }
    std::sort(latencies.begin(), latencies.end());
    const auto rank = [&](double q) {
      return latencies.empty() ? 0.0
                               : latencies[static_cast<std::size_t>(std::ceil(q * latencies.size())) - 1];
    };
    const auto elapsed = static_cast<std::int64_t>(std::llround(busy / Run.Threads));
    cycles << (c == 1 ? "" : ",\n") << "{\"cycle\": " << c << ", \"elapsed_ms\": " << elapsed
           << ", \"jobs\": " << Run.Jobs << ", \"errors\": " << errors
           << ", \"pages_per_second\": " << (Run.Jobs - errors) * 1000.0 / static_cast<double>(elapsed)
           << ", \"latency_ms\": {\"count\": " << latencies.size() << ", \"p50\": " << rank(0.5)
           << ", \"p90\": " << rank(0.9) << ", \"p99\": " << rank(0.99) << ", \"max\": " << rank(1.0) << "}}";
  }
  std::ostringstream doc;
  doc.precision(10);
  doc << "{\"format\": \"loadtest-run-report/" << Run.Format << "\", \"program\": \"loadtest 0.2.0\",\n"
      << "\"machine\": {\"cores\": 2, \"host\": \"bench\", \"cpu\": \"cpu\", \"load_average_1min\": 1.5},\n"
      << "\"provenance\": {\"version\": \"0.2.0\", \"commit\": \"abc1234\", \"compiler\": \"GNU 12.2.0\", "
      << "\"build_type\": \"" << Run.BuildType << "\", \"temp_fs\": \"ext4\", \"out_fs\": \"ext4\"},\n"
      << "\"options\": {\"cycles\": " << Run.Cycles << ", \"jobs\": " << Run.Jobs
      << ", \"threads\": " << Run.Threads << ", \"width\": " << Run.Width << ", \"height\": " << Run.Height
      << ", \"compression\": \"" << Run.Compression << "\", \"quality\": " << Run.Quality << "},\n"
      << "\"cycles\": [" << cycles.str() << "],\n"
      << "\"totals\": {\"interrupted\": " << (Run.Interrupted ? "true" : "false") << "}";
  if (Run.Format >= 2) doc << ",\n\"jobs\": [" << jobs.str() << "]";
  doc << "}\n";
  return doc.str();
}

TRunData Read(const TMadeRun& Run, const std::string& Label) {
  std::istringstream in(MakeReport(Run));
  return ReadRunReport(in, Label);
}

const TMetricComparison& Figure(const TComparison& C, std::string_view Name) {
  for (const TMetricComparison& m : C.Metrics)
    if (m.Name == Name) return m;
  ADD_FAILURE() << "no figure " << Name;
  return C.Metrics.front();
}

class CompareFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "compare-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fRoot = tmpl;
  }
  void TearDown() override { fs::remove_all(fRoot); }

  std::string Write(const std::string& Name, const std::string& Text) {
    const fs::path file = fRoot / Name;
    std::ofstream(file, std::ios::binary) << Text;
    return file.string();
  }
  int Compare(const TCompareOptions& Options) {
    fOut.str("");
    fErr.str("");
    return RunCompare(Options, fOut, fErr);
  }

  fs::path fRoot;
  std::ostringstream fOut, fErr;
};

}  // namespace

// Small samples against the exact distribution counted by hand: for 4
// against 4 values, 70 arrangements, one of them with U = 0.
TEST(RankTest, ExactPValuesOfSmallSamples) {
  struct Case {
    std::vector<double> old, fresh;
    double u, p;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {5, 6, 7, 8}, 16, 2.0 / 70},   // every new value above: U = 16, P(U >= 16) = 1/70
      {{5, 6, 7, 8}, {1, 2, 3, 4}, 0, 2.0 / 70},    // the mirror
      {{1, 2, 3}, {4, 5, 6}, 9, 2.0 / 20},          // 3 against 3 can never reach 0.05
      {{1, 4, 5, 8}, {2, 3, 6, 7}, 8, 1.0},         // interleaved: U at its mean
      {{1, 2, 4}, {3, 5, 6, 7}, 11, 2.0 * 2 / 35},  // U = 11 of 12: P(U >= 11) = 2/35
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.old) + " against " + testing::PrintToString(c.fresh));
    const TRankTest t = MannWhitneyU(c.old, c.fresh);
    EXPECT_TRUE(t.Exact);
    EXPECT_DOUBLE_EQ(t.U, c.u);
    EXPECT_NEAR(t.PValue, c.p, 1e-12);
  }
}

// Ties and large samples take the normal approximation; all values tied
// tells nothing apart.
TEST(RankTest, TiesAndLargeSamplesUseTheNormalApproximation) {
  const std::vector<double> same(30, 5.0);
  const TRankTest tied = MannWhitneyU(same, same);
  EXPECT_FALSE(tied.Exact);
  EXPECT_EQ(tied.PValue, 1.0);

  // 60 against 60 with every new value above: U = 3600, z = (1800 - 0.5) / sqrt(60*60*121/12).
  std::vector<double> low, high;
  for (int i = 0; i < 60; ++i) {
    low.push_back(i);
    high.push_back(100 + i);
  }
  const TRankTest apart = MannWhitneyU(low, high);
  EXPECT_FALSE(apart.Exact);
  EXPECT_DOUBLE_EQ(apart.Superiority, 1.0);
  EXPECT_NEAR(apart.PValue, std::erfc(1799.5 / std::sqrt(3600.0 * 121 / 12) / std::sqrt(2.0)), 1e-15);

  // One tie across the samples: midranks give U = 2.5 of 4 for {1, 2} against {2, 3}.
  const TRankTest half = MannWhitneyU(std::vector<double>{1, 2}, std::vector<double>{2, 3});
  EXPECT_DOUBLE_EQ(half.U, 3.5);
  EXPECT_FALSE(half.Exact);
}

// The interval of a known ratio covers it, is the same on every call, and
// narrows as the samples grow.
TEST(Bootstrap, CoversAKnownRatioAndIsDeterministic) {
  TNormal normal(7);
  std::vector<double> old, fresh;
  for (int i = 0; i < 400; ++i) {
    old.push_back(100.0 + 10.0 * normal());
    fresh.push_back(1.25 * (100.0 + 10.0 * normal()));
  }
  const TValueStatistic median = [](std::span<double> V) { return Median(V); };
  const TRatioInterval r = BootstrapRatio(old, fresh, median);
  ASSERT_TRUE(r.Valid);
  EXPECT_NEAR(r.Estimate, 1.25, 0.03);
  EXPECT_LT(r.Low, 1.25);
  EXPECT_GT(r.High, 1.25);
  EXPECT_LT(r.High - r.Low, 0.06);
  const TRatioInterval again = BootstrapRatio(old, fresh, median);
  EXPECT_EQ(again.Low, r.Low);
  EXPECT_EQ(again.High, r.High);

  const std::vector<double> fewOld(old.begin(), old.begin() + 25), fewNew(fresh.begin(), fresh.begin() + 25);
  const TRatioInterval few = BootstrapRatio(fewOld, fewNew, median);
  EXPECT_GT(few.High - few.Low, r.High - r.Low);

  const std::vector<double> zeros(10, 0.0);
  EXPECT_FALSE(BootstrapRatio(zeros, fresh, median).Valid);
  EXPECT_FALSE(BootstrapRatio(std::vector<double>{}, fresh, median).Valid);
}

TEST(Quantiles, NearestRankAndMedian) {
  std::vector<double> v = {5, 1, 4, 2, 3, 6, 8, 7, 10, 9};
  EXPECT_EQ(NearestRankQuantile(v, 0.5), 5);
  EXPECT_EQ(NearestRankQuantile(v, 0.9), 9);
  EXPECT_EQ(NearestRankQuantile(v, 0.99), 10);
  EXPECT_EQ(NearestRankQuantile(v, 0.0), 1);
  EXPECT_EQ(Median(v), 5.5);
  std::vector<double> odd = {3, 1, 2};
  EXPECT_EQ(Median(odd), 2);
}

// Made-up runs whose true difference is known, 40 pairs of runs drawn apart
// for each. A sound comparison finds the difference in every pair where
// there is one, and a false one in about 5 % of the pairs where there is
// none; its 95 % interval holds the true ratio in about 95 % of them.
// Measured over 200 pairs a case: 2 % to 7.5 % false verdicts, and
// intervals that held the truth in 91.5 % to 98 % of pairs (pages/s lowest).
// The bounds leave room for that and still catch a broken method: with the
// job intervals resampling single jobs, the noisy runs gave 22 false
// verdicts on job p50 out of 40.
TEST(CompareRuns, MadeUpRunsWithAKnownAnswer) {
  struct Case {
    const char* name;
    double scale;            // NEW's time over OLD's
    double drift, jobNoise;  // relative σ of a cycle's speed and of a job's time
    TVerdict expected;       // on pages/s, cycle time and job p50
    int verdictMisses;       // at most this many of the 40 pairs with another verdict
  };
  // clang-format off
  const Case cases[] = {
      // name              scale    drift  jobs  expected                 misses
      {"equal",            1.00,    0.03,  0.10, TVerdict::vNoDifference, 6},
      {"10 % slower",      1.10,    0.03,  0.10, TVerdict::vSlower,       0},
      {"10 % faster",      1 / 1.1, 0.03,  0.10, TVerdict::vFaster,       0},
      {"noisy but equal",  1.00,    0.25,  0.40, TVerdict::vNoDifference, 6},
  };
  // clang-format on
  constexpr int kPairs = 40, kIntervalMisses = 6;
  TBootstrapOptions bootstrap;
  bootstrap.Resamples = 400;  // enough for the ends of a 95 % interval, and quick
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr const char* kFigures[] = {"pages/s", "cycle time (median)", "job p50"};
    int verdictMisses[3] = {}, intervalMisses[3] = {};
    for (int pair = 0; pair < kPairs; ++pair) {
      TMadeRun oldRun, newRun;
      oldRun.Drift = newRun.Drift = c.drift;
      oldRun.JobNoise = newRun.JobNoise = c.jobNoise;
      oldRun.Seed = 1000 + 2 * static_cast<std::uint64_t>(pair);
      newRun.Seed = oldRun.Seed + 1;
      newRun.Scale = c.scale;
      const TComparison cmp = CompareRuns(Read(oldRun, "old.json"), Read(newRun, "new.json"), bootstrap);
      for (int f = 0; f < 3; ++f) {
        const TMetricComparison& m = Figure(cmp, kFigures[f]);
        const double truth = f == 0 ? 1.0 / c.scale : c.scale;
        verdictMisses[f] += m.Verdict != c.expected;
        intervalMisses[f] += m.Ratio.Low > truth || m.Ratio.High < truth;
      }
    }
    for (int f = 0; f < 3; ++f) {
      SCOPED_TRACE(kFigures[f]);
      EXPECT_LE(verdictMisses[f], c.verdictMisses);
      EXPECT_LE(intervalMisses[f], kIntervalMisses);
    }
  }
}

// The figures of one slower pair, as a person reads them: the headline names
// the faster run first, and --fail-if-slower's threshold is honoured.
TEST(CompareRuns, TheHeadlineAndTheRegressionLimit) {
  TMadeRun oldRun, newRun;
  oldRun.Seed = 11;
  newRun.Seed = 12;
  newRun.Scale = 1.10;
  const TComparison slower = CompareRuns(Read(oldRun, "old.json"), Read(newRun, "new.json"));
  const std::string headline = Headline(slower);
  EXPECT_TRUE(headline.starts_with("old.json ran 1.")) << headline;
  EXPECT_NE(headline.find(" ± "), std::string::npos) << headline;
  EXPECT_NE(headline.find(" times faster than new.json"), std::string::npos) << headline;
  EXPECT_NE(headline.find("new.json is slower"), std::string::npos) << headline;
  const double longer = (1.0 / Figure(slower, "pages/s").Ratio.Estimate - 1.0) * 100.0;
  EXPECT_NEAR(longer, 10.0, 2.5);
  EXPECT_TRUE(SlowerBeyond(slower, 5.0).has_value());
  EXPECT_FALSE(SlowerBeyond(slower, 15.0).has_value());

  const TComparison reversed = CompareRuns(Read(newRun, "a.json"), Read(oldRun, "b.json"));
  EXPECT_TRUE(Headline(reversed).starts_with("b.json ran 1.")) << Headline(reversed);
  EXPECT_NE(Headline(reversed).find("b.json is faster"), std::string::npos);
  EXPECT_FALSE(SlowerBeyond(reversed, 0.0).has_value());

  const TComparison same = CompareRuns(Read(oldRun, "a.json"), Read(oldRun, "b.json"));
  EXPECT_NE(Headline(same).find("ran 1.00 ± "), std::string::npos) << Headline(same);
  EXPECT_NE(Headline(same).find("no difference found"), std::string::npos);
  EXPECT_FALSE(SlowerBeyond(same, 0.0).has_value());
  EXPECT_TRUE(same.Notes.empty()) << same.Notes.front();

  TMadeRun debug = oldRun;
  debug.BuildType = "Debug";
  const TComparison builds = CompareRuns(Read(oldRun, "a.json"), Read(debug, "b.json"));
  ASSERT_EQ(builds.Notes.size(), 1u);
  EXPECT_EQ(builds.Notes[0], "the runs differ in the build type: RelWithDebInfo against Debug");
}

// A report of format /1 has no per-job records: job latency is compared
// through the cycles' percentiles, on both sides, and said so.
TEST(CompareRuns, AFirstFormatReportIsComparedThroughItsCyclesPercentiles) {
  TMadeRun oldRun, newRun;
  oldRun.Format = 1;
  newRun.Seed = 5;
  newRun.Scale = 1.10;
  const TRunData oldData = Read(oldRun, "old.json");
  EXPECT_FALSE(oldData.HasJobs);
  const TComparison c = CompareRuns(oldData, Read(newRun, "new.json"));
  EXPECT_EQ(Figure(c, "job p50 (cycles' median)").Verdict, TVerdict::vSlower);
  EXPECT_EQ(Figure(c, "job p50 (cycles' median)").OldCount, 20u);
  bool said = false;
  for (const std::string& note : c.Notes) said = said || note.starts_with("OLD has no per-job records");
  EXPECT_TRUE(said);
}

// Left out: the cycle cut short by Ctrl-C, and failed jobs from the latencies.
TEST(CompareRuns, LeavesOutTheInterruptedCycleAndFailedJobs) {
  TMadeRun run;
  run.Interrupted = true;
  run.FailedJobs = 3;
  const TRunData data = Read(run, "run.json");
  EXPECT_EQ(data.CycleMilliseconds.size(), 19u);
  EXPECT_EQ(data.JobMilliseconds.size(), 19u * 30 - 3);
  EXPECT_EQ(data.CyclePages.front(), 27);
  ASSERT_EQ(data.Notes.size(), 2u);
  EXPECT_NE(data.Notes[0].find("interrupted"), std::string::npos);
  EXPECT_NE(data.Notes[1].find("3 failed jobs"), std::string::npos);
}

// Few cycles: the rank test cannot reach p < 0.05, and the output says so
// instead of claiming a difference from two cycles.
TEST(CompareRuns, TooFewCyclesFindNoDifferenceAndSaySo) {
  TMadeRun oldRun, newRun;
  oldRun.Cycles = newRun.Cycles = 3;
  newRun.Scale = 1.5;
  newRun.Seed = 2;
  const TComparison c = CompareRuns(Read(oldRun, "old.json"), Read(newRun, "new.json"));
  EXPECT_EQ(Figure(c, "pages/s").Verdict, TVerdict::vNoDifference);
  EXPECT_EQ(Figure(c, "cycle time (median)").Verdict, TVerdict::vNoDifference);
  std::string notes;
  for (const std::string& n : c.Notes) notes += n + "\n";
  EXPECT_NE(notes.find("with 3 and 3 cycles the rank test cannot"), std::string::npos) << notes;
  EXPECT_NE(notes.find("resample single jobs"), std::string::npos) << notes;
}

// Files that cannot be compared are refused with their name and the reason.
TEST_F(CompareFiles, RefusesWhatCannotBeComparedAndSaysWhy) {
  TMadeRun base;
  const std::string good = Write("good.json", MakeReport(base));
  const auto variant = [&](const std::string& Name, auto Change) {
    TMadeRun r = base;
    Change(r);
    return Write(Name, MakeReport(r));
  };
  std::string report = MakeReport(base);
  const std::string noCycles =
      Write("nocycles.json",
            std::string(report).replace(report.find("\"cycles\": ["), 11, "\"cycles\": [], \"was\": ["));
  struct Case {
    std::string file;
    unsigned allow;
    std::string error;  // the start of the line after "loadtest: "
  };
  const std::vector<Case> cases = {
      {(fRoot / "missing.json").string(), 0,
       "cannot read \"" + (fRoot / "missing.json").string() + "\": No such file"},
      {Write("text.json", "ElapsedMilliseconds=100\n"), 0,
       (fRoot / "text.json").string() + ": not JSON (parse error"},
      {Write("other.json", "{\"name\": 1}"), 0,
       (fRoot / "other.json").string() + ": not a loadtest run report"},
      {Write("v3.json", "{\"format\": \"loadtest-run-report/3\"}"), 0,
       (fRoot / "v3.json").string() + ": format \"loadtest-run-report/3\" is newer than this loadtest reads"},
      {Write("bench.json", "{\"format\": \"google-benchmark\"}"), 0,
       (fRoot / "bench.json").string() + ": format \"google-benchmark\" is not a loadtest run report"},
      {Write("typo.json", std::string(report).replace(report.find("\"elapsed_ms\""), 12, "\"elapsed\"")), 0,
       (fRoot / "typo.json").string() + ": cycles[0].elapsed_ms is missing"},
      {noCycles, 0, (fRoot / "nocycles.json").string() + ": the run has no cycle to compare"},
      {Write("negative.json",
             std::string(report).replace(report.find("\"elapsed_ms\": "), 14, "\"elapsed_ms\": -")),
       0, (fRoot / "negative.json").string() + ": cycles[0].elapsed_ms is not a number from 0 to 1e15"},
      {Write("huge.json",
             std::string(report).replace(report.find("\"errors\": "), 10, "\"errors\": 9999999999")),
       0, (fRoot / "huge.json").string() + ": cycles[0].errors is not a whole number (of at most 9 digits)"},
      {variant("size.json", [](TMadeRun& r) { r.Width = 1000; }), 0,
       good + " and " + (fRoot / "size.json").string() +
           " ran different workloads: size 3000x2000 against 1000x2000; add --allow-different size to "
           "compare"},
      {variant("coding.json", [](TMadeRun& r) { r.Compression = "lzw"; }), 0, good + " and "},
      {variant("quality.json", [](TMadeRun& r) { r.Quality = 90; }), 0, good + " and "},
      {variant("threads.json", [](TMadeRun& r) { r.Threads = 7; }), dfSize | dfCoding | dfJobs,
       good + " and "},
      {variant("two.json",
               [](TMadeRun& r) {
                 r.Threads = 7;
                 r.Jobs = 31;
               }),
       dfThreads, good + " and "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TCompareOptions options;
    options.OldFile = good;
    options.NewFile = c.file;
    options.AllowDifferent = c.allow;
    EXPECT_EQ(Compare(options), 2);
    EXPECT_TRUE(fErr.str().starts_with("loadtest: " + c.error)) << fErr.str();
    EXPECT_EQ(fOut.str(), "");
  }
  // The same differences, once allowed, are compared; quality alone does not matter to a lossless coding.
  const std::vector<std::pair<std::string, unsigned>> allowed = {
      {variant("size.json", [](TMadeRun& r) { r.Width = 1000; }), dfSize},
      {variant("coding.json", [](TMadeRun& r) { r.Compression = "lzw"; }), dfCoding},
      {variant("threads.json", [](TMadeRun& r) { r.Threads = 7; }), dfThreads},
      {variant("two.json",
               [](TMadeRun& r) {
                 r.Threads = 7;
                 r.Jobs = 31;
               }),
       dfThreads | dfJobs},
  };
  for (const auto& [file, allow] : allowed) {
    SCOPED_TRACE(file);
    EXPECT_EQ(Compare({good, file, std::nullopt, allow}), 0) << fErr.str();
    EXPECT_NE(fOut.str().find("workload: OLD "), std::string::npos) << fOut.str();
  }
  TMadeRun lossless = base;
  lossless.Compression = "lzw";
  TMadeRun otherQuality = lossless;
  otherQuality.Quality = 20;
  EXPECT_EQ(Compare({Write("l1.json", MakeReport(lossless)), Write("l2.json", MakeReport(otherQuality)),
                     std::nullopt, 0}),
            0)
      << fErr.str();
}

// The whole output of compare on files, and its exit codes for CI.
TEST_F(CompareFiles, WritesTheTableAndExitsByTheLimit) {
  TMadeRun oldRun, newRun;
  oldRun.Seed = 21;
  newRun.Seed = 22;
  newRun.Scale = 1.10;
  const std::string oldFile = Write("old.json", MakeReport(oldRun));
  const std::string newFile = Write("new.json", MakeReport(newRun));
  struct Case {
    std::optional<double> limit;
    int code;
  };
  for (const Case c : {Case{std::nullopt, 0}, Case{5.0, 1}, Case{20.0, 0}}) {
    SCOPED_TRACE(c.limit ? *c.limit : -1);
    EXPECT_EQ(Compare({oldFile, newFile, c.limit, 0}), c.code) << fErr.str();
    const std::string out = fOut.str();
    EXPECT_TRUE(out.starts_with(
        "OLD  " + oldFile +
        ": loadtest 0.2.0, commit abc1234 (RelWithDebInfo), on bench, load 1.50; 20 cycles, 600 jobs\n"))
        << out;
    for (const char* row : {"pages/s, 20/20 cycles", "cycle time (median), 20/20 cycles",
                            "job p50, 600/600 jobs", "job p90, 600/600 jobs", "job p99, 600/600 jobs"})
      EXPECT_NE(out.find(row), std::string::npos) << row;
    EXPECT_NE(out.find("workload: 3000x2000 jpeg q80, 30 jobs a cycle, 3 threads\n"), std::string::npos);
    EXPECT_NE(out.find("\n" + oldFile + " ran 1."), std::string::npos) << out;
    if (c.code == 1)
      EXPECT_TRUE(
          fErr.str().starts_with("loadtest: " + newFile + " is slower than " + oldFile + ": it takes "))
          << fErr.str();
    else
      EXPECT_EQ(fErr.str(), "");
  }
  // The same files give the same output, to the last digit.
  Compare({oldFile, newFile, std::nullopt, 0});
  const std::string first = fOut.str();
  Compare({oldFile, newFile, std::nullopt, 0});
  EXPECT_EQ(fOut.str(), first);
}

TEST(CompareCommandLine, ParsesCompareAndTheBaselineOptions) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;  // the start of the error; empty for none
  };
  const Case cases[] = {
      {{"compare", "a.json", "b.json"}, ""},
      {{"compare", "--fail-if-slower", "5", "a.json", "b.json", "--allow-different=threads,size"}, ""},
      {{"compare", "a.json", "--", "-b.json"}, ""},
      {{"compare", "a.json"}, "compare takes two run reports, OLD.json NEW.json, not 1"},
      {{"compare", "a", "b", "c"}, "compare takes two run reports, OLD.json NEW.json, not 3"},
      {{"compare", "a", "b", "--threads", "2"}, "--threads does not apply to compare"},
      {{"compare", "a", "b", "--fail-if-slower", "-1"}, "--fail-if-slower needs a percentage from 0 to 1000"},
      {{"compare", "a", "b", "--fail-if-slower", "5%"}, "--fail-if-slower needs a percentage"},
      {{"compare", "a", "b", "--allow-different", "colour"},
       "--allow-different takes size, coding, threads, jobs"},
      {{"compare", "a", "b", "--allow-different", "size", "--allow-different", "jobs"},
       "--allow-different is given twice"},
      {{"--headless", "--baseline", "a.json", "--fail-if-slower", "2.5"}, ""},
      {{"--headless", "--fail-if-slower", "5"}, "--fail-if-slower compares with a baseline: add --baseline"},
      {{"--headless", "--allow-different", "all"}, "--allow-different compares with a baseline"},
      {{"--headless", "a.json", "b.json"}, "unexpected argument \"a.json\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    TCommandLine line = ParseCommandLine(c.args);
    EXPECT_TRUE(line.Error.starts_with(c.error) && (c.error.empty() == line.Error.empty())) << line.Error;
  }
  TCommandLine line = ParseCommandLine(std::vector<std::string_view>{
      "compare", "--fail-if-slower", "7.5", "old.json", "new.json", "--allow-different", "threads,coding"});
  EXPECT_EQ(ChooseFrontEnd(line, true, true), TFrontEnd::feCompare);
  EXPECT_EQ(line.Compare.OldFile, "old.json");
  EXPECT_EQ(line.Compare.NewFile, "new.json");
  EXPECT_EQ(line.Compare.FailIfSlower, 7.5);
  EXPECT_EQ(line.Compare.AllowDifferent, unsigned{dfThreads | dfCoding});

  line = ParseCommandLine(std::vector<std::string_view>{"compare", "--help"});
  EXPECT_EQ(ChooseFrontEnd(line, false, false), TFrontEnd::feHelp);
  line = ParseCommandLine(std::vector<std::string_view>{"--baseline", "old.json"});
  EXPECT_EQ(ChooseFrontEnd(line, true, true), TFrontEnd::feError) << "the window takes no options";
  line = ParseCommandLine(std::vector<std::string_view>{"--headless", "--baseline", "old.json"});
  EXPECT_EQ(ChooseFrontEnd(line, true, true), TFrontEnd::feHeadless);
  EXPECT_EQ(line.Compare.OldFile, "old.json");
}

// A run with --baseline: a baseline of another workload is refused before
// the first cycle; a good one is compared after the summary.
TEST_F(CompareFiles, ARunComparesWithItsBaseline) {
  TLoadTestOptions options;
  options.Cycles = 4;
  options.JobCount = 6;
  options.ThreadCount = 2;
  options.OutputFolder = (fRoot / "Test").string();
  options.JobRoutine = [](const TJob& Job) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // cycles long enough to measure
    PlaceholderJob(Job);
  };
  THeadlessOptions headless;
  headless.JsonFile = (fRoot / "first.json").string();
  std::ostringstream out, err;
  ASSERT_EQ(RunHeadless(options, headless, out, err, false), 0) << err.str();

  TCompareOptions baseline;
  baseline.OldFile = headless.JsonFile;
  options.ThreadCount = 3;
  out.str("");
  err.str("");
  EXPECT_EQ(RunHeadless(options, THeadlessOptions{}, baseline, out, err, false), 2);
  EXPECT_EQ(out.str(), "") << "no cycle ran";
  EXPECT_TRUE(
      err.str().starts_with("loadtest: the baseline " + baseline.OldFile +
                            " ran another workload: threads 2 against 3; add --allow-different threads"))
      << err.str();

  baseline.AllowDifferent = dfThreads;
  out.str("");
  err.str("");
  EXPECT_EQ(RunHeadless(options, THeadlessOptions{}, baseline, out, err, false), 0) << err.str();
  const std::string text = err.str();
  const std::size_t summary = text.find("summary: ");
  const std::size_t table = text.find("OLD  " + baseline.OldFile + ": loadtest ");
  ASSERT_NE(summary, std::string::npos) << text;
  ASSERT_NE(table, std::string::npos) << text;
  EXPECT_LT(summary, table);
  EXPECT_NE(text.find("NEW  this run: loadtest "), std::string::npos) << text;
  EXPECT_NE(text.find("times faster than"), std::string::npos) << text;

  baseline.OldFile = (fRoot / "none.json").string();
  out.str("");
  err.str("");
  EXPECT_EQ(RunHeadless(options, THeadlessOptions{}, baseline, out, err, false), 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(err.str().starts_with("loadtest: cannot read \"" + baseline.OldFile + "\"")) << err.str();
}

// The program: compare's exit codes as CI sees them.
TEST_F(CompareFiles, TheProgramsExitCodes) {
  const fs::path program = fs::path(IE_BIN_DIR) / "loadtest";
  if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
  TMadeRun oldRun, newRun;
  newRun.Seed = 3;
  newRun.Scale = 1.2;
  const std::string oldFile = Write("old.json", MakeReport(oldRun));
  const std::string newFile = Write("new.json", MakeReport(newRun));
  struct Case {
    std::string args;
    int code;
    std::string out, err;  // the start of each
  };
  const std::vector<Case> cases = {
      {"compare " + oldFile + " " + newFile, 0, "OLD  " + oldFile, ""},
      {"compare " + oldFile + " " + newFile + " --fail-if-slower 10", 1, "OLD  " + oldFile,
       "loadtest: " + newFile + " is slower than " + oldFile},
      {"compare " + newFile + " " + oldFile + " --fail-if-slower 0", 0, "OLD  " + newFile, ""},
      {"compare " + oldFile + " " + (fRoot / "none.json").string(), 2, "", "loadtest: cannot read"},
      {"compare " + oldFile, 2, "", "loadtest: compare takes two run reports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string command = "'" + program.string() + "' " + c.args + " >'" + (fRoot / "out").string() +
                                "' 2>'" + (fRoot / "err").string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    std::ifstream out(fRoot / "out"), err(fRoot / "err");
    const std::string outText{std::istreambuf_iterator<char>(out), {}};
    const std::string errText{std::istreambuf_iterator<char>(err), {}};
    EXPECT_TRUE(outText.starts_with(c.out)) << outText;
    EXPECT_TRUE(errText.starts_with(c.err)) << errText;
  }
}

}  // namespace ie::harness
