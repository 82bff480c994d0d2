/*
 * Tests the load test's headless front end from three sides: RunHeadless called in process with a
 * chosen job routine and string streams for output, the command-line parser with its choice of
 * front end, and the built loadtest program started as a child process through the shell or by
 * fork and exec. In-process runs share the fixture's temporary folder and its two streams, which
 * Run empties before each call. Standard output carries the per-cycle time lines, "Over" and error
 * lines, while standard error carries the summary, warnings and refusals. Signal tests either save
 * and restore this process's SIGINT disposition or change dispositions only in a forked child.
 */
#include "harness/headless.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <imaging/version.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/job_log.h"
#include "harness/log_capture.h"
#include "support/libtiff_oracle.h"
#include "support/temp_dir.h"

namespace ie::harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fixture for in-process runs: each test gets a fresh temporary folder and its own pair of output
// streams.
class HeadlessFixture : public ::testing::Test {
 protected:
  // Options is taken by value, so a test keeps its own copy. The streams are cleared first, so
  // each call's output is read on its own.
  int Run(TLoadTestOptions Options) {
    fOut.str("");
    fErr.str("");
    return RunHeadless(Options, fOut, fErr, false);
  }

  // fTemp must stay declared before fRoot, because members are initialised in declaration order
  // and fRoot reads fTemp's path.
  testsupport::TTempDir fTemp{"headless"};
  const fs::path fRoot = fTemp.Path();
  std::ostringstream fOut;
  std::ostringstream fErr;
};

// True only for the prefix followed by at least one digit and nothing else.
// "ElapsedMilliseconds=12" passes, "ElapsedMilliseconds=" fails the size test, and
// "ElapsedMilliseconds=1.5" fails at the dot.
bool IsElapsedLine(const std::string& Line) {
  const std::string prefix = "ElapsedMilliseconds=";
  return Line.size() > prefix.size() && Line.rfind(prefix, 0) == 0 &&
         Line.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// Lets the tests hand a braced list of string views straight to ParseCommandLine.
TCommandLine Parse(std::vector<std::string_view> Args) { return ParseCommandLine(Args); }

}  // namespace

TEST_F(HeadlessFixture, TwoCyclesPrintTheirTimeThenOverEach) {
  TLoadTestOptions options;
  options.Cycles = 2;
  // Two cycles of 15 placeholder jobs: the summary counts 2 × 15 = 30 pages, although the
  // placeholder writes no files.
  options.JobCount = 15;
  options.OutputFolder = (fRoot / "Test").string();
  options.JobRoutine = PlaceholderJob;
  EXPECT_EQ(Run(options), 0);
  // Each cycle gives exactly two lines in order, its elapsed time and then "Over", so there are
  // four in all.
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
  // With false as RunHeadless's last argument, standard error must carry no carriage return, the
  // mark of a progress line redrawn in place.
  EXPECT_EQ(err.find('\r'), std::string::npos) << "no progress line when standard error is no terminal";
}

TEST_F(HeadlessFixture, JobErrorsComeBeforeTheirCyclesTimeAndAreCounted) {
  TLoadTestOptions options;
  options.Cycles = 2;
  options.JobCount = 7;
  options.OutputFolder = (fRoot / "Test").string();
  // Job 3 throws and never counts itself finished. Job 5 reports an error and still counts itself.
  // The rest only count.
  options.JobRoutine = [](const TJob& job) {
    if (job.FID == 3) throw std::runtime_error("escaped 3");
    if (job.FID == 5) ReportJobError("reported 5");
    FinishedJobCount.fetch_add(1);
  };
  EXPECT_EQ(Run(options), 1) << "a run whose jobs logged errors fails";
  const std::vector<std::string> out = Lines(fOut.str());
  // Each cycle gives two error lines, its elapsed line and "Over", so 2 × 4 = 8 lines.
  ASSERT_EQ(out.size(), 8u) << fOut.str();
  for (std::size_t cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    // The two error lines come from different workers in no fixed order, so they are sorted before
    // the comparison. What is fixed is that both come before their cycle's time.
    std::vector<std::string> errors(out.begin() + 4 * cycle, out.begin() + 4 * cycle + 2);
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"Error:escaped 3", "Error:reported 5"}));
    EXPECT_EQ(out[4 * cycle + 2].rfind("ElapsedMilliseconds=", 0), 0u);
    EXPECT_EQ(out[4 * cycle + 3], "Over");
  }
  // 2 cycles × 7 jobs = 14, less the two failing jobs per cycle, gives 10 pages. Two errors per
  // cycle give 4.
  EXPECT_NE(fErr.str().find("10 pages written, 4 errors"), std::string::npos) << fErr.str();
}

// The log keeps its line, the reason follows it, and the summary counts it.
TEST_F(HeadlessFixture, AnUncreatableFolderPrintsItsReasonAndCountsAsAnError) {
  // A plain file named "file" makes any folder beneath it impossible to create, and the system's
  // reason is "Not a directory".
  std::ofstream(fRoot / "file") << "x";
  TLoadTestOptions options;
  options.OutputFolder = (fRoot / "file" / "Test").string();
  EXPECT_EQ(Run(options), 1);
  // Standard output holds the log's own line followed by a single Error line with the reason, and
  // nothing more, since no cycle runs.
  EXPECT_EQ(fOut.str(), "Create Path Fail\uFF1A" + options.OutputFolder + "\nError:the folder \"" +
                            options.OutputFolder + "\" cannot be created: Not a directory\n");
  // The refusal counts as one error even though 0 cycles ran.
  EXPECT_NE(fErr.str().find("summary: 0 cycles, 0 pages written, 1 errors"), std::string::npos) << fErr.str();
}

TEST_F(HeadlessFixture, CtrlCStopsTheRunningCycleAndEndsTheRun) {
  // Not ignored, as it is for a suite a shell started in the background:
  // the run leaves an ignored signal ignored.
  struct sigaction inherited {};
  // Keep the disposition the suite inherited, so the end of the test can put it back whatever it
  // was.
  sigaction(SIGINT, nullptr, &inherited);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGINT, &byDefault, nullptr);
  struct sigaction before {};
  // Read back what is installed now, to compare with what the run leaves behind.
  sigaction(SIGINT, nullptr, &before);

  std::atomic<int> ran{0};
  TLoadTestOptions options;
  options.Cycles = 3;
  options.JobCount = 28;  // 4 jobs of 300 ms per worker: the stop comes during the second
  options.OutputFolder = (fRoot / "Test").string();
  options.JobRoutine = [&](const TJob& job) {
    ++ran;
    // Job 0 raises SIGINT inside this process, so the run's own handler sees it during cycle 1. No
    // other job raises it.
    if (job.FID == 0) std::raise(SIGINT);
    std::this_thread::sleep_for(300ms);
    FinishedJobCount.fetch_add(1);
  };
  // 130 is 128 plus SIGINT's number 2, the code a shell reports for a Ctrl-C.
  EXPECT_EQ(Run(options), 130);
  const std::vector<std::string> out = Lines(fOut.str());
  // Cycle 1 still logs its time and "Over". Cycles 2 and 3 never start, so no further lines
  // appear.
  ASSERT_EQ(out.size(), 2u) << fOut.str();
  EXPECT_EQ(out[0].rfind("ElapsedMilliseconds=", 0), 0u);
  EXPECT_EQ(out[1], "Over");
  // Fewer than 28 jobs ran, so at least one worker stopped before the end of its slice.
  EXPECT_LT(ran.load(), 28) << "the stopped workers skipped the rest of their slices";
  EXPECT_NE(fErr.str().find("INTERRUPTED by Ctrl-C: cycle 1 of 3 was cut short"), std::string::npos)
      << fErr.str();

  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler) << "the previous handler is back";
  // Restore the disposition saved at the start, which may be SIG_IGN under a background shell.
  sigaction(SIGINT, &inherited, nullptr);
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

  const TCommandLine more = Parse({"--headless", "--size=800x600", "--compression", "LZW", "--verify",
                                   "--json", "r.json", "--report=r.html", "--"});
  EXPECT_EQ(more.Error, "");
  EXPECT_EQ(more.Test.Workload.Width, 800);
  EXPECT_EQ(more.Test.Workload.Height, 600);
  // The compression name is matched without regard to case, so "LZW" gives ioTIFF_LZW.
  EXPECT_EQ(more.Test.Workload.Compression, ioTIFF_LZW);
  EXPECT_TRUE(more.Run.Verify);
  EXPECT_EQ(more.Run.JsonFile, "r.json");
  EXPECT_EQ(more.Run.ReportFile, "r.html");
  EXPECT_EQ(Parse({"--quality", "55"}).Test.Workload.Quality, 55);
  // The timeline cycle may equal the cycle count. The error cases below refuse one past it.
  EXPECT_EQ(Parse({"--cycles", "4", "--timeline-cycle", "4"}).Run.TimelineCycle, 4);

  const TCommandLine defaults = Parse({});
  // With no arguments every option takes its default: 100 cycles of 101 jobs on 7 threads, no
  // output folder and the default workload.
  EXPECT_EQ(defaults.Test.Cycles, 100);
  EXPECT_EQ(defaults.Test.JobCount, 101);
  EXPECT_EQ(defaults.Test.ThreadCount, 7);
  EXPECT_EQ(defaults.Test.OutputFolder, "");
  EXPECT_TRUE(defaults.Test.Workload.IsDefault());
  EXPECT_FALSE(defaults.Run.Verify);
  // 0 is not a cycle the user can give, since given numbers must be 1 or more, as the error cases
  // show.
  EXPECT_EQ(defaults.Run.TimelineCycle, 0) << "the slowest";
}

TEST(CommandLine, NamesTheFirstBadArgument) {
  struct Case {
    std::vector<std::string_view> args;
    const char* error;
  };
  // Each case holds the whole expected message. Only the first bad argument is named, as "-x"
  // ahead of "--bogus" shows.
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
      {{"--bogus=1"}, "unknown option \"--bogus=1\" (see --help)"},
      {{"--verify=yes"}, "--verify takes no value"},
      {{"--cycles", "2", "--cycles=3"}, "--cycles is given twice; give it once"},
      {{"--out", "a", "--out", "a"}, "--out is given twice; give it once"},
      {{"stray"}, "unexpected argument \"stray\": loadtest takes options only (see --help)"},
      {{"--", "--headless"}, "unexpected argument \"--headless\": loadtest takes options only (see --help)"},
      {{"--render-page"}, "--render-page needs a value"},
      {{"--render-page", "page.jpg"},
       "--render-page writes PNG (.png) or PPM (.ppm, .pnm), not \"page.jpg\""},
      {{"--render-page", "p.png", "--cycles", "2"}, "--render-page takes no other options"},
      {{"--size", "3000"},
       "--size needs WIDTHxHEIGHT, each from 1 to 20000 (3000x2000 is the test page), not \"3000\""},
      {{"--size", "0x5"},
       "--size needs WIDTHxHEIGHT, each from 1 to 20000 (3000x2000 is the test page), not \"0x5\""},
      {{"--size", "20001x5"},
       "--size needs WIDTHxHEIGHT, each from 1 to 20000 (3000x2000 is the test page), not \"20001x5\""},
      {{"--compression", "jp2"},
       "--compression needs one of none, packbits, lzw, deflate, zip, ccitt1d, g3, g3-2d, g4, jpeg, ojpeg, "
       "not \"jp2\""},
      {{"--quality", "0"}, "--quality needs a whole number from 1 to 100, not \"0\""},
      {{"--quality", "101"}, "--quality needs a whole number from 1 to 100, not \"101\""},
      {{"--compression", "lzw", "--quality", "50"}, "--quality applies to --compression jpeg and ojpeg only"},
      {{"--report", "r.txt"}, "--report writes an HTML file: give a name ending in .html, not \"r.txt\""},
      {{"--json="}, "--json needs a file name"},
      {{"--cycles", "4", "--timeline-cycle", "5"}, "--timeline-cycle 5 is beyond the run's 4 cycles"},
      {{"--timeline-cycle", "0"}, "--timeline-cycle needs a whole number from 1 to 1000000, not \"0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A mismatch is reported under the case's expected message, set by SCOPED_TRACE.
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
  // display and window are ChooseFrontEnd's second and third arguments. The window is chosen only
  // when both are true and no option asks for a headless run. With a display present, headless
  // options such as --cycles and --verify are an error rather than a silent switch.
  const std::vector<Case> cases = {
      {{}, true, true, TFrontEnd::feWindow},
      {{}, false, true, TFrontEnd::feHeadless},
      {{}, true, false, TFrontEnd::feHeadless},
      {{"--headless"}, true, true, TFrontEnd::feHeadless},
      {{"--cycles", "2"}, false, true, TFrontEnd::feHeadless},
      {{"--cycles", "2"}, true, true, TFrontEnd::feError},
      {{"--help", "--bogus"}, true, true, TFrontEnd::feHelp},
      {{"--bogus"}, false, true, TFrontEnd::feError},
      {{"--version"}, true, true, TFrontEnd::feVersion},
      {{"--render-page", "p.png"}, true, true, TFrontEnd::feRenderPage},
      {{"--verify"}, true, true, TFrontEnd::feError},
      {{"--verify"}, false, true, TFrontEnd::feHeadless},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TCommandLine line = Parse(cases[i].args);
    EXPECT_EQ(ChooseFrontEnd(line, cases[i].display, cases[i].window), cases[i].chosen);
    // --help wins even over a bad argument, so its Error is left unchecked. In every other case,
    // an error text comes with feError and only with it.
    if (cases[i].chosen != TFrontEnd::feHelp) {
      EXPECT_EQ(line.Error.empty(), cases[i].chosen != TFrontEnd::feError);
    }
  }
}

// The program itself: what its users see on standard output and error, and
// its exit codes.
TEST(Program, AnswersWithItsNameAndExitCodes) {
  // IE_BIN_DIR comes from the build. When loadtest is not built, the test is skipped rather than
  // failed.
  const fs::path program = fs::path(IE_BIN_DIR) / "loadtest";
  if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
  const testsupport::TTempDir temp("program");
  const fs::path root = temp.Path();
  struct Case {
    std::string args;
    int code;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error
  };
  // Exit code 2 marks a bad command line. Exit code 1 marks a failure while running, such as a
  // page that cannot be written into a missing folder.
  const std::vector<Case> cases = {
      {"--version", 0, std::string("loadtest ") + IE_VERSION_STRING + "\n", ""},
      {"--help", 0, "Usage: loadtest", ""},
      {"--quality=0", 2, "", "loadtest: --quality needs a whole number from 1 to 100"},
      {"--headless --cycles 2 --cycles 2", 2, "", "loadtest: --cycles is given twice"},
      {"--render-page", 2, "", "loadtest: --render-page needs a value\n"},
      {"--render-page page.tif", 2, "", "loadtest: --render-page writes PNG"},
      {"--render-page " + (root / "no" / "page.png").string(), 1, "", "loadtest: Cannot write file"},
      {"--render-page " + (root / "no" / "page.ppm").string(), 1, "", "loadtest: Cannot create file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Paths are wrapped in single quotes for the shell. Both streams go to files in the temporary
    // folder, which each case overwrites.
    const std::string command = "'" + program.string() + "' " + c.args + " >'" + (root / "out").string() +
                                "' 2>'" + (root / "err").string() + "'";
    const int status = std::system(command.c_str());
    // std::system returns a wait status. Anything other than a normal exit, such as death by a
    // signal, fails here before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    std::ifstream out(root / "out"), err(root / "err");
    const std::string outText{std::istreambuf_iterator<char>(out), {}};
    const std::string errText{std::istreambuf_iterator<char>(err), {}};
    // Only the start of each stream is compared, so text after the checked words may change
    // freely.
    EXPECT_TRUE(outText.starts_with(c.out)) << outText;
    EXPECT_TRUE(errText.starts_with(c.err)) << errText;
  }
}

// --render-page writes PNG through libpng and PPM by itself; both hold the
// same page, read back here with libpng and by parsing the PPM.
TEST(RenderPage, WritesTheSamePageAsPngAndPpm) {
  const testsupport::TTempDir temp("render");
  const fs::path root = temp.Path();
  std::ostringstream err;
  // The upper-case ".PNG" extension is accepted. err collects the reason if either write fails.
  ASSERT_EQ(RenderPageFile((root / "page.PNG").string(), err), 0) << err.str();
  ASSERT_EQ(RenderPageFile((root / "page.ppm").string(), err), 0) << err.str();

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // libpng's simplified reading API: this call reads the header, so width and height are known
  // before the pixel buffer is sized.
  ASSERT_NE(png_image_begin_read_from_file(&image, (root / "page.PNG").c_str()), 0) << image.message;
  // Setting 8-bit RGB before the finish call makes PNG_IMAGE_SIZE 3000 × 2000 × 3 = 18,000,000
  // bytes. The same count is then read from the PPM body.
  image.format = PNG_FORMAT_RGB;
  EXPECT_EQ(image.width, 3000u);
  EXPECT_EQ(image.height, 2000u);
  std::vector<std::uint8_t> png(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, png.data(), 0, nullptr), 0) << image.message;

  std::ifstream ppm(root / "page.ppm", std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  ppm >> magic >> width >> height >> maxval;
  // Skips the single whitespace byte that ends a PPM header, before the binary pixels.
  ppm.get();
  EXPECT_EQ(magic, "P6");
  ASSERT_EQ(width, 3000);
  ASSERT_EQ(height, 2000);
  std::vector<std::uint8_t> pnm(png.size());
  ppm.read(reinterpret_cast<char*>(pnm.data()), static_cast<std::streamsize>(pnm.size()));
  EXPECT_TRUE(png == pnm) << "the PNG and the PPM hold different pixels";
  // Red text puts zero bytes into the green and blue channels, so an all-white page would fail
  // here.
  EXPECT_NE(std::count(png.begin(), png.end(), 0), 0) << "the red text is on the page";
}

}  // namespace ie::harness

namespace ie::harness {

namespace {

// The reason the system gives for making a file in Folder; empty when it can.
std::string WhyNoFileIn(const fs::path& Folder) {
  // mkstemp replaces the trailing XXXXXX in place, so it needs a writable string. The descriptor
  // is closed and the probe removed, leaving a writable folder as it was found.
  std::string probe = (Folder / "probe-XXXXXX").string();
  const int fd = mkstemp(probe.data());
  // errno is read straight after mkstemp, so strerror describes that failure.
  if (fd < 0) return std::strerror(errno);
  close(fd);
  fs::remove(probe);
  return "";
}

}  // namespace

// Output paths that cannot be written are refused before the first cycle,
// each with the system's reason; no job runs and no file is touched.
TEST_F(HeadlessFixture, OutputPathsThatCannotBeWrittenAreRefusedBeforeTheFirstCycle) {
  fs::create_directories(fRoot / "Test");
  fs::create_directories(fRoot / "folder.html");
  // An existing report with known content. The locked-folder case points its JSON here to show the
  // file is not truncated.
  std::ofstream(fRoot / "old.json") << "kept";
  // A folder even root cannot make files in, where the system has one.
  const fs::path lockedFolder = "/sys/kernel";
  // Where /sys/kernel is absent or does take files, the reason is empty and that case is left out.
  const std::string lockedReason = fs::is_directory(lockedFolder) ? WhyNoFileIn(lockedFolder) : "";
  struct Case {
    const char* name;
    std::string json, report, out;
    std::vector<std::string> lines;  // after "loadtest: "
  };
  const std::string json = (fRoot / "run.json").string(), report = (fRoot / "run.html").string();
  const std::string out = (fRoot / "Test").string();
  std::vector<Case> cases = {
      {"JSON into a missing folder",
       (fRoot / "no" / "run.json").string(),
       report,
       out,
       {"cannot write the JSON report \"" + (fRoot / "no" / "run.json").string() +
        "\": No such file or directory"}},
      {"HTML report onto a folder",
       json,
       (fRoot / "folder.html").string(),
       out,
       {"cannot write the HTML report \"" + (fRoot / "folder.html").string() + "\": Is a directory"}},
      {"both at once",
       (fRoot / "no" / "a.json").string(),
       (fRoot / "no" / "a.html").string(),
       out,
       {"cannot write the JSON report \"" + (fRoot / "no" / "a.json").string() +
            "\": No such file or directory",
        "cannot write the HTML report \"" + (fRoot / "no" / "a.html").string() +
            "\": No such file or directory"}},
  };
  // Added only when the probe gave a reason, so the expected text is the system's own.
  if (!lockedReason.empty())
    cases.push_back(
        {"pages into a folder that takes no files",
         (fRoot / "old.json").string(),
         report,
         lockedFolder.string(),
         {"cannot write into the output folder \"" + lockedFolder.string() + "\": " + lockedReason}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> jobs{0};
    TLoadTestOptions options;
    options.Cycles = 2;
    options.JobCount = 3;
    options.OutputFolder = c.out;
    // Counts every job that starts. The refusal must come before any job does.
    options.JobRoutine = [&jobs](const TJob&) {
      ++jobs;
      FinishedJobCount.fetch_add(1);
    };
    THeadlessOptions run;
    run.JsonFile = c.json;
    run.ReportFile = c.report;
    fOut.str("");
    fErr.str("");
    // This overload of RunHeadless takes the report paths. A refused start exits with 1.
    EXPECT_EQ(RunHeadless(options, run, fOut, fErr, false), 1);
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) expected.push_back("loadtest: " + line);
    // Every refused run ends with this line, after the reasons. The JSON reason comes before the
    // HTML one, as the "both at once" case fixes.
    expected.push_back("loadtest: no cycle was run");
    EXPECT_EQ(Lines(fErr.str()), expected);
    EXPECT_EQ(fOut.str(), "");
    EXPECT_EQ(jobs.load(), 0);
    // Even the valid report paths stay unwritten when any other path is refused.
    EXPECT_FALSE(fs::exists(json));
    EXPECT_FALSE(fs::exists(report));
  }
  std::ifstream kept(fRoot / "old.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept") << "an existing report is not cut";
}

}  // namespace ie::harness

namespace ie::harness {

// What timeout(1), service managers and a closed terminal send ends a run as
// Ctrl-C does: the running cycle stops, the summary and reports are
// written, the exit code is 128 + the signal, and every page under a final
// name is whole (no temporary file beside them).
TEST(Program, EndingSignalsLeaveTheSummaryAndOnlyWholePages) {
  const fs::path program = fs::path(IE_BIN_DIR) / "loadtest";
  if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
  struct Case {
    int signal;
    int code;
    const char* named;
    std::chrono::milliseconds after;
    int ignored = 0;  // a signal ignored when the program starts, sent just before the case's own
  };
  // Each signal at moments after the first cycle that fall in different
  // parts of a cycle.
  constexpr Case cases[] = {
      {SIGTERM, 143, "SIGTERM", 40ms},
      {SIGTERM, 143, "SIGTERM", 370ms},
      {SIGHUP, 129, "SIGHUP", 130ms},
      {SIGHUP, 129, "SIGHUP", 260ms},
      {SIGINT, 130, "Ctrl-C", 200ms},
      {SIGTERM, 143, "SIGTERM", 150ms, SIGHUP},  // under nohup a hang-up does not end the run
  };
  // Each case runs its own child in a fresh temporary folder, so pages and reports from earlier
  // cases cannot be counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.named) + " after " + std::to_string(c.after.count()) + " ms");
    const testsupport::TTempDir temp("signal");
    const fs::path folder = temp.Path() / "pages";
    const fs::path json = temp.Path() / "run.json";
    // Everything the child needs is made before the fork: it only opens,
    // duplicates and executes.
    const std::string outPath = (temp.Path() / "out").string(), errPath = (temp.Path() / "err").string();
    const std::string folderArg = folder.string(), jsonArg = json.string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A group of its own, as under timeout(1): the signal goes to the program
      // only. The ending signals as a terminal's shell leaves them, except
      // where the case ignores one as nohup(1) does.
      setpgid(0, 0);
      // The case's ignored signal gets SIG_IGN and the others SIG_DFL. These dispositions carry
      // across execl.
      for (const int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, s == c.ignored ? SIG_IGN : SIG_DFL);
      // O_CLOEXEC closes these descriptors at exec. The copies dup2 makes on 1 and 2 do not
      // inherit that flag, so they stay open for the program.
      const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // 120 and 121 are the child's own codes for set-up and exec failure. They lie outside the
      // 129 to 143 the cases expect, so such a failure shows up as a wrong exit code.
      if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(120);
      // 100000 cycles keep the run going until the signal comes. It runs 6 jobs of 1200 × 800
      // pages on 2 threads.
      execl(program.c_str(), "loadtest", "--headless", "--cycles", "100000", "--jobs", "6", "--threads", "2",
            "--size", "1200x800", "--out", folderArg.c_str(), "--json", jsonArg.c_str(),
            static_cast<char*>(nullptr));
      _exit(121);
    }
    // The signal comes a while into a later cycle, once the first has
    // logged its time (however long the start took on a busy machine).
    const auto firstCycleLogged = [&outPath] {
      std::ifstream log(outPath);
      const std::string text{std::istreambuf_iterator<char>(log), {}};
      return text.find("ElapsedMilliseconds=") != std::string::npos;
    };
    // Polls the child's standard output every 10 ms for at most 60,000 ms. After that the signal
    // is sent anyway.
    for (int waited = 0; waited < 60'000 && !firstCycleLogged(); waited += 10)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(c.after);
    if (c.ignored != 0) {
      ASSERT_EQ(kill(pid, c.ignored), 0);
      // 150 ms for the ignored signal to arrive. The run must carry on, so that only the case's
      // own signal ends it.
      std::this_thread::sleep_for(150ms);
    }
    ASSERT_EQ(kill(pid, c.signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The program must catch the signal and exit by itself. A death by the signal would skip the
    // summary and the reports.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // The code is 128 plus the signal's number: SIGHUP (1) gives 129, SIGINT (2) gives 130 and
    // SIGTERM (15) gives 143.
    EXPECT_EQ(WEXITSTATUS(status), c.code);

    std::ifstream errFile(temp.Path() / "err");
    const std::string err{std::istreambuf_iterator<char>(errFile), {}};
    EXPECT_NE(err.find("summary: "), std::string::npos) << err;
    // named matches how the summary names each signal, with "Ctrl-C" for SIGINT.
    EXPECT_NE(err.find(std::string("; INTERRUPTED by ") + c.named + ": cycle "), std::string::npos) << err;
    std::ifstream jsonFile(json);
    const std::string report{std::istreambuf_iterator<char>(jsonFile), {}};
    // The JSON report is still written after the stop and records the same exit code.
    EXPECT_NE(report.find("\"interrupted\": true, \"exit_code\": " + std::to_string(c.code)),
              std::string::npos);

    int pages = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      SCOPED_TRACE(name);
      // A name passes only if everything before ".TIFF" is a digit. "12.TIFF" has length 7 and its
      // first non-digit at 2 = 7 − 5. "a.TIFF" or "12.TIFF.tmp" fail.
      const bool pageName = name.size() > 5 && name.ends_with(".TIFF") &&
                            name.find_first_not_of("0123456789") == name.size() - 5;
      EXPECT_TRUE(pageName) << "only pages under their final names";
      if (!pageName) continue;
      ++pages;
      EXPECT_GT(fs::file_size(e.path()), 0u);
      // Each page must decode fully with libtiff, so a page left half-written by the stop fails
      // here.
      const testsupport::TDecodedPage page = testsupport::ReadPage(e.path().string(), 0, true);
      EXPECT_TRUE(page.Ok) << "libtiff reads the whole page";
      EXPECT_EQ(page.Width, 1200u);
      // One RGBA entry per pixel: 1200 × 800 = 960,000.
      EXPECT_EQ(page.Rgba.size(), 1200u * 800u);
    }
    // At least one page was finished before the stop.
    EXPECT_GT(pages, 0);
  }
}

}  // namespace ie::harness
