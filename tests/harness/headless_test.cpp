#include "harness/headless.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/job_log.h"

namespace ie::harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> lines;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HeadlessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "headless-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fRoot = tmpl;
  }
  void TearDown() override { fs::remove_all(fRoot); }

  int Run(TLoadTestOptions Options) {
    fOut.str("");
    fErr.str("");
    return RunHeadless(Options, fOut, fErr, false);
  }

  fs::path fRoot;
  std::ostringstream fOut;
  std::ostringstream fErr;
};

bool IsElapsedLine(const std::string& Line) {
  const std::string prefix = "ElapsedMilliseconds=";
  return Line.size() > prefix.size() && Line.rfind(prefix, 0) == 0 &&
         Line.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

TCommandLine Parse(std::vector<std::string_view> Args) { return ParseCommandLine(Args); }

}  // namespace

TEST_F(HeadlessFixture, TwoCyclesPrintTheirTimeThenOverEach) {
  TLoadTestOptions options;
  options.Cycles = 2;
  options.JobCount = 15;
  options.OutputFolder = (fRoot / "Test").string();
  options.JobRoutine = PlaceholderJob;
  EXPECT_EQ(Run(options), 0);
  const std::vector<std::string> out = Lines(fOut.str());
  ASSERT_EQ(out.size(), 4u) << fOut.str();
  for (std::size_t cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    EXPECT_TRUE(IsElapsedLine(out[2 * cycle])) << out[2 * cycle];
    EXPECT_EQ(out[2 * cycle + 1], "Over");
  }
  const std::string err = fErr.str();
  EXPECT_NE(err.find("summary: 2 cycles, 30 pages written, 0 errors"), std::string::npos) << err;
  EXPECT_NE(err.find("(placeholder job: no files written)"), std::string::npos) << err;
  EXPECT_NE(err.find("peak RSS"), std::string::npos) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << "no progress line when standard error is no terminal";
}

TEST_F(HeadlessFixture, JobErrorsComeBeforeTheirCyclesTimeAndAreCounted) {
  TLoadTestOptions options;
  options.Cycles = 2;
  options.JobCount = 7;
  options.OutputFolder = (fRoot / "Test").string();
  options.JobRoutine = [](const TJob& job) {
    if (job.FID == 3) throw std::runtime_error("escaped 3");
    if (job.FID == 5) ReportJobError("reported 5");
    FinishedJobCount.fetch_add(1);
  };
  EXPECT_EQ(Run(options), 1) << "a run whose jobs logged errors fails";
  const std::vector<std::string> out = Lines(fOut.str());
  ASSERT_EQ(out.size(), 8u) << fOut.str();
  for (std::size_t cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    std::vector<std::string> errors(out.begin() + 4 * cycle, out.begin() + 4 * cycle + 2);
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"Error:escaped 3", "Error:reported 5"}));
    EXPECT_EQ(out[4 * cycle + 2].rfind("ElapsedMilliseconds=", 0), 0u);
    EXPECT_EQ(out[4 * cycle + 3], "Over");
  }
  EXPECT_NE(fErr.str().find("10 pages written, 4 errors"), std::string::npos) << fErr.str();
}

TEST_F(HeadlessFixture, AnUncreatableFolderPrintsOneLineAndFails) {
  std::ofstream(fRoot / "file") << "x";
  TLoadTestOptions options;
  options.OutputFolder = (fRoot / "file" / "Test").string();
  EXPECT_EQ(Run(options), 1);
  EXPECT_EQ(fOut.str(), "Create Path Fail\uFF1A" + options.OutputFolder + "\n");
}

TEST_F(HeadlessFixture, CtrlCStopsTheRunningCycleAndEndsTheRun) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);

  std::atomic<int> ran{0};
  TLoadTestOptions options;
  options.Cycles = 3;
  options.JobCount = 28;  // 4 jobs of 300 ms per worker: the stop comes during the second
  options.OutputFolder = (fRoot / "Test").string();
  options.JobRoutine = [&](const TJob& job) {
    ++ran;
    if (job.FID == 0) std::raise(SIGINT);
    std::this_thread::sleep_for(300ms);
    FinishedJobCount.fetch_add(1);
  };
  EXPECT_EQ(Run(options), 130);
  const std::vector<std::string> out = Lines(fOut.str());
  ASSERT_EQ(out.size(), 2u) << fOut.str();
  EXPECT_EQ(out[0].rfind("ElapsedMilliseconds=", 0), 0u);
  EXPECT_EQ(out[1], "Over");
  EXPECT_LT(ran.load(), 28) << "the stopped workers skipped the rest of their slices";

  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler) << "the previous handler is back";
}

TEST(CommandLine, ParsesTheHeadlessOptions) {
  const TCommandLine line =
      Parse({"--headless", "--cycles", "2", "--jobs=15", "--threads", "64", "--out", "/x"});
  EXPECT_EQ(line.Error, "");
  EXPECT_TRUE(line.Headless);
  EXPECT_TRUE(line.TestOptionsGiven);
  EXPECT_EQ(line.Test.Cycles, 2);
  EXPECT_EQ(line.Test.JobCount, 15);
  EXPECT_EQ(line.Test.ThreadCount, 64);
  EXPECT_EQ(line.Test.OutputFolder, "/x");

  const TCommandLine defaults = Parse({});
  EXPECT_EQ(defaults.Test.Cycles, 100);
  EXPECT_EQ(defaults.Test.JobCount, 101);
  EXPECT_EQ(defaults.Test.ThreadCount, 7);
  EXPECT_EQ(defaults.Test.OutputFolder, "");
}

TEST(CommandLine, NamesTheFirstBadArgument) {
  struct Case {
    std::vector<std::string_view> args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"--threads", "65"}, "--threads needs a whole number from 1 to 64, not \"65\""},
      {{"--threads", "0"}, "--threads needs a whole number from 1 to 64, not \"0\""},
      {{"--cycles", "2x"}, "--cycles needs a whole number from 1 to 1000000, not \"2x\""},
      {{"--jobs", ""}, "--jobs needs a whole number from 1 to 1000000, not \"\""},
      {{"--jobs"}, "--jobs needs a value"},
      {{"--out"}, "--out needs a value"},
      {{"--out="}, "--out needs a folder"},
      {{"--headless=1"}, "--headless takes no value"},
      {{"-x", "--bogus"}, "unknown option \"-x\" (see --help)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Parse(c.args).Error, c.error);
  }
}

TEST(CommandLine, ChoosesTheFrontEnd) {
  struct Case {
    std::vector<std::string_view> args;
    bool display;
    bool window;
    TFrontEnd chosen;
  };
  const std::vector<Case> cases = {
      {{}, true, true, TFrontEnd::feWindow},
      {{}, false, true, TFrontEnd::feHeadless},
      {{}, true, false, TFrontEnd::feHeadless},
      {{"--headless"}, true, true, TFrontEnd::feHeadless},
      {{"--cycles", "2"}, false, true, TFrontEnd::feHeadless},
      {{"--cycles", "2"}, true, true, TFrontEnd::feError},
      {{"--help", "--bogus"}, true, true, TFrontEnd::feHelp},
      {{"--bogus"}, false, true, TFrontEnd::feError},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TCommandLine line = Parse(cases[i].args);
    EXPECT_EQ(ChooseFrontEnd(line, cases[i].display, cases[i].window), cases[i].chosen);
    if (cases[i].chosen != TFrontEnd::feHelp) {
      EXPECT_EQ(line.Error.empty(), cases[i].chosen != TFrontEnd::feError);
    }
  }
}

}  // namespace ie::harness
