// The headless run as an instrument: verification of the written pages, the
// run report's JSON against its schema, the HTML report and the leak watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <imaging/canvas/canvas.h>
#include <imaging/image/bitmap.h>
#include <imaging/io/multi_io.h>
#include "harness/headless.h"
#include "harness/process_job.h"
#include "harness/run_report.h"
#include "harness/test_page.h"
#include "support/temp_dir.h"

namespace ie::harness {

namespace fs = std::filesystem;

namespace {

// Small pages keep the runs quick; lines 1 to 6 of the first column are on them.
TWorkload SmallWorkload(TIOTIFFCompression Compression = ioTIFF_JPEG) {
  // 1000 × 600 instead of the 3000 × 2000 test page. JPEG is the coding unless another is given.
  TWorkload w;
  w.Width = 1000;
  w.Height = 600;
  w.Compression = Compression;
  return w;
}

std::string ReadFile(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps only lines starting with "Error:", the form that job errors and verification failures take
// on standard output.
std::vector<std::string> ErrorLines(const std::string& Log) {
  std::vector<std::string> errors;
  std::istringstream in(Log);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Error:")) errors.push_back(line);
  return errors;
}

// Saves Page as the job's file the way the jobs do, with Compression.
void SavePage(TIEBitmap& Page, const TJob& Job, TIOTIFFCompression Compression) {
  // The page is appended as the only image, at index 0, which is why Params(0) sets its
  // compression.
  TIEMultiIO io(nullptr);
  io.IEMBitmap()->AppendImage(Page);
  io.Params(0)->SetTIFF_Compression(Compression);
  io.SaveToFileTIFF(JobFileName(Job), false);
  // Counts the job finished, as the real jobs do.
  FinishedJobCount.fetch_add(1);
}

class InstrumentFixture : public ::testing::Test {
 protected:
  int Run(TLoadTestOptions Options, const THeadlessOptions& Headless) {
    fOut.str("");
    fErr.str("");
    // A case may choose its own folder. Otherwise all runs of a test share fRoot/Test.
    if (Options.OutputFolder.empty()) Options.OutputFolder = (fRoot / "Test").string();
    return RunHeadless(Options, Headless, fOut, fErr, false);
  }

  testsupport::TTempDir fTemp{"instrument"};
  const fs::path fRoot = fTemp.Path();
  std::ostringstream fOut;
  std::ostringstream fErr;
};

// True when Json validates against the checked-in schema (Python's jsonschema); why not goes to Why.
bool FollowsTheSchema(const fs::path& Json, const fs::path& Why) {
  const fs::path schema = fs::path(IE_SOURCE_DIR) / "harness" / "run_report.schema.json";
  // The schema and report paths become sys.argv[1] and sys.argv[2]. The validator's error text
  // goes to Why, and only a zero exit status counts as valid.
  const std::string command =
      "python3 -c 'import json, sys, jsonschema; "
      "jsonschema.Draft7Validator(json.load(open(sys.argv[1]))).validate("
      "json.load(open(sys.argv[2])))' '" +
      schema.string() + "' '" + Json.string() + "' 2>" + Why.string();
  return std::system(command.c_str()) == 0;
}

// The run's JSON checked by a Python script: true when it printed nothing.
bool JsonPasses(const fs::path& Json, const std::string& Script, const fs::path& Why) {
  const fs::path script = Why.parent_path() / "check.py";
  // The script gets the parsed report as r and an empty list bad. Whatever Script appends to bad
  // is printed and makes the exit status 1.
  std::ofstream(script) << "import json, os, sys\nr = json.load(open(sys.argv[1]))\nbad = []\n"
                        << Script << "\nprint('\\n'.join(bad))\nsys.exit(1 if bad else 0)\n";
  const std::string command =
      "python3 '" + script.string() + "' '" + Json.string() + "' >'" + Why.string() + "' 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

// Every coding the writer has, written by the jobs and judged by the verifier:
// no page of a sound writer may fail, whatever the coding.
TEST_F(InstrumentFixture, EveryCodingPassesVerification) {
  // One run per coding name, each verifying 2 pages. A failing coding is named by the trace.
  for (const TCodingName& coding : CodingNames()) {
    SCOPED_TRACE(coding.Name);
    TLoadTestOptions options;
    options.Cycles = 1;
    options.JobCount = 2;
    options.Workload = SmallWorkload(coding.Compression);
    THeadlessOptions headless;
    headless.Verify = true;
    EXPECT_EQ(Run(options, headless), 0) << fOut.str() << fErr.str();
    EXPECT_TRUE(ErrorLines(fOut.str()).empty()) << fOut.str();
    EXPECT_NE(fErr.str().find("verified 2 pages"), std::string::npos) << fErr.str();
    EXPECT_NE(fErr.str().find(", 0 failed"), std::string::npos) << fErr.str();
  }
}

// Faults injected into job 1's page; the other jobs are sound. Each must be
// one "Error:" line naming job 1 and what differed, and fail the run.
TEST_F(InstrumentFixture, ADamagedPageIsCaughtByVerification) {
  struct Case {
    const char* name;
    TIOTIFFCompression workload;                  // what the run asks for
    std::function<void(const TJob&)> damagedJob;  // what job 1 does instead
    const char* expected;                         // part of its error line
  };
  const TWorkload jpeg = SmallWorkload();
  const TWorkload raw = SmallWorkload(ioTIFF_UNCOMPRESSED);
  const std::vector<Case> cases = {
      {"page without its text", ioTIFF_JPEG,
       [](const TJob& job) {
         // A white page with no text. All six text boxes lose their red, so verification names the
         // first and counts 5 more.
         TIEBitmap page(1000, 600, clWhite, 255);
         SavePage(page, job, ioTIFF_JPEG);
       },
       "text \"The 1 Hello Word!\" at 200,300 keeps 0 % of its red pixels (and 5 more text boxes)"},
      {"one line drawn black", ioTIFF_UNCOMPRESSED,
       [](const TJob& job) {
         TIEBitmap page(1000, 600, clWhite, 255);
         DrawTestPageText(page);
         TFont& font = page.IECanvas()->Font();
         font.SetColor(clBlack);
         // The fourth text line is redrawn in black over its red at 200,450. That is three steps
         // of 50 px below the first line at 200,300.
         page.IECanvas()->DrawText(std::string_view("The 4 Hello Word!"), 200, 450, 0);
         SavePage(page, job, ioTIFF_UNCOMPRESSED);
       },
       "text \"The 4 Hello Word!\" at 200,450 keeps "},
      {"another coding than asked", ioTIFF_JPEG,
       [](const TJob& job) { ProcessWorkloadJob(job, SmallWorkload(ioTIFF_LZW)); },
       "compression 5 where 7 was expected; photometric 2 where 6 was expected"},
      {"file cut short", ioTIFF_JPEG,
       [jpeg](const TJob& job) {
         ProcessWorkloadJob(job, jpeg);
         // Halving the file removes the tail of its data, so the reader fails outright.
         fs::resize_file(JobFileName(job), fs::file_size(JobFileName(job)) / 2);
       },
       "cannot be read"},
      {"bytes of the strip overwritten", ioTIFF_UNCOMPRESSED,
       [raw](const TJob& job) {
         ProcessWorkloadJob(job, raw);
         std::fstream f(JobFileName(job), std::ios::in | std::ios::out | std::ios::binary);
         // 8 + 3 × (1000 × 100 + 500) = 301,508 bytes in, counting three bytes per pixel.
         f.seekp(8 + 3 * (1000 * 100 + 500));  // into row 100: the strip follows the header and a few values
         f.write("\x00\x00\x00", 3);
       },
       "pixels differ from the rendered page, the first at x "},
      {"no file at all", ioTIFF_JPEG, [](const TJob&) { FinishedJobCount.fetch_add(1); }, "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLoadTestOptions options;
    options.Cycles = 1;
    options.JobCount = 3;
    options.OutputFolder = (fRoot / c.name).string();
    options.Workload = SmallWorkload(c.workload);
    const TWorkload sound = options.Workload;
    // c is captured by reference. It outlives Run, which returns only once the cycle's jobs are
    // done.
    options.JobRoutine = [&c, sound](const TJob& job) {
      if (job.FID == 1)
        c.damagedJob(job);
      else
        ProcessWorkloadJob(job, sound);
    };
    THeadlessOptions headless;
    headless.Verify = true;
    EXPECT_EQ(Run(options, headless), 1);
    const std::vector<std::string> errors = ErrorLines(fOut.str());
    ASSERT_EQ(errors.size(), 1u) << fOut.str();
    EXPECT_TRUE(errors[0].starts_with("Error:page of job 1 (")) << errors[0];
    EXPECT_NE(errors[0].find("failed verification: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.expected), std::string::npos) << errors[0];
    // With job 1 failing out of 3, 2 pages count as written and 1 as an error, while all 3 are
    // verified.
    EXPECT_NE(fErr.str().find("2 pages written, 1 errors"), std::string::npos) << fErr.str();
    EXPECT_NE(fErr.str().find("verified 3 pages"), std::string::npos) << fErr.str();
    EXPECT_NE(fErr.str().find(", 1 failed"), std::string::npos) << fErr.str();
  }
}

// The JSON report of a verified run validates against the checked-in schema
// (with Python's jsonschema), and the schema is no blank cheque: a report
// without its cycles does not validate. The HTML report stands alone.
TEST_F(InstrumentFixture, TheReportsFollowTheSchemaAndStandAlone) {
  // Skipped rather than failed where python3 or its jsonschema module is missing.
  if (std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with jsonschema is not installed (scripts/deps.sh installs it)";
  TLoadTestOptions options;
  options.Cycles = 2;
  options.JobCount = 3;
  options.Workload = SmallWorkload();
  THeadlessOptions headless;
  headless.Verify = true;
  headless.JsonFile = (fRoot / "run.json").string();
  headless.ReportFile = (fRoot / "run.html").string();
  ASSERT_EQ(Run(options, headless), 0) << fErr.str();

  const auto validate = [&](const fs::path& Json) { return FollowsTheSchema(Json, fRoot / "why"); };
  EXPECT_TRUE(validate(fRoot / "run.json")) << ReadFile(fRoot / "why");

  const std::string json = ReadFile(fRoot / "run.json");
  // 2 cycles × 3 jobs = 6 verified pages with no failures.
  EXPECT_NE(json.find("\"verification\": {\"enabled\": true, \"pages\": 6, \"failures\": 0"),
            std::string::npos);
  std::string broken = json;
  const std::size_t cycles = broken.find("\"cycles\": [");
  ASSERT_NE(cycles, std::string::npos);
  broken.replace(cycles, 9, "\"cycle\"");
  std::ofstream(fRoot / "broken.json") << broken;
  EXPECT_FALSE(validate(fRoot / "broken.json"));

  const std::string html = ReadFile(fRoot / "run.html");
  std::size_t plots = 0;
  // Counts every "<svg" opening, one per plot.
  for (std::size_t at = html.find("<svg"); at != std::string::npos; at = html.find("<svg", at + 1)) ++plots;
  EXPECT_EQ(plots, 6u) << "phase shares, thread timeline, pages/s, latency, memory, CPU";
  // No scripts and no src or href references, so the HTML needs no other file.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("src="), std::string::npos);
  EXPECT_EQ(html.find("href="), std::string::npos);
  EXPECT_NE(html.find("<h2>Summary</h2>"), std::string::npos);
  EXPECT_NE(html.find("<h2>Spread</h2>"), std::string::npos);
  EXPECT_NE(html.find("Threads in cycle "), std::string::npos);
  EXPECT_NE(html.find(" (the slowest, "), std::string::npos);
}

// One record per job, from the workers' own stamps: each job of each cycle
// once, on the worker whose slice holds it, inside its cycle's time, its
// phases adding up to its latency, the bytes its file holds; a failed job
// with the system's reason and the phases it never reached at 0.
TEST_F(InstrumentFixture, EveryJobHasARecordThatAddsUp) {
  TLoadTestOptions options;
  options.Cycles = 2;
  options.JobCount = 7;
  // 7 jobs over 3 threads gives slices of 3, 2 and 2. Jobs 0–2 run on thread 0, 3–4 on thread 1
  // and 5–6 on thread 2, as the script's slices map expects.
  options.ThreadCount = 3;
  options.Workload = SmallWorkload();
  const TWorkload workload = options.Workload;
  const std::string missing = (fRoot / "missing").string();
  options.JobRoutine = [workload, missing](const TJob& job) {
    TJob copy = job;
    // Job 4 of each cycle saves into a folder that does not exist. It fails after rendering,
    // leaving copy_out and encode_write at 0.
    if (job.FID == 4) copy.FSavePath = missing;  // the file cannot be created there
    ProcessWorkloadJob(copy, workload);
  };
  THeadlessOptions headless;
  headless.JsonFile = (fRoot / "run.json").string();
  headless.ReportFile = (fRoot / "run.html").string();
  // Cycle 1 is chosen for the thread timeline, which the HTML must mark as chosen.
  headless.TimelineCycle = 1;
  // The two failed saves, one per cycle, make the run fail.
  ASSERT_EQ(Run(options, headless), 1) << fErr.str();
  // Times are in seconds, with 2 ms allowed around each cycle and 0.5 ms between the phases and
  // the latency. The totals expect 14 records, 12 pages and 2 errors.
  const std::string checks = R"(
slices = {0: 0, 1: 0, 2: 0, 3: 1, 4: 1, 5: 2, 6: 2}
jobs = r['jobs']
if len(jobs) != 14: bad.append('%d records' % len(jobs))
for c in r['cycles']:
    mine = [j for j in jobs if j['cycle'] == c['cycle']]
    if sorted(j['fid'] for j in mine) != list(range(7)): bad.append('cycle %d: fids %s' % (c['cycle'], [j['fid'] for j in mine]))
    for j in mine:
        where = 'cycle %d job %d: ' % (c['cycle'], j['fid'])
        if j['thread'] != slices[j['fid']]: bad.append(where + 'thread %d' % j['thread'])
        if not (c['start_s'] - 0.002 <= j['start_s'] <= j['end_s'] <= c['end_s'] + 0.002):
            bad.append(where + 'ran %s..%s outside the cycle %s..%s' % (j['start_s'], j['end_s'], c['start_s'], c['end_s']))
        total = sum(j['phases_ms'].values())
        if abs(total - (j['end_s'] - j['start_s']) * 1000) > 0.5: bad.append(where + 'phases add up to %s ms' % total)
        if j['fid'] == 4:
            if j['ok'] or j['bytes'] != 0 or 'No such file or directory' not in j['error'] or 'Cannot create file' not in j['error']:
                bad.append(where + 'failed job recorded as %s' % j)
            if not (j['phases_ms']['render'] > 0 and j['phases_ms']['copy_out'] == 0 and j['phases_ms']['encode_write'] == 0):
                bad.append(where + 'phases of the failed job %s' % j['phases_ms'])
        else:
            size = os.path.getsize(os.path.join(r['options']['out'], '%d.TIFF' % j['fid']))
            if not j['ok'] or j['error'] != '' or j['bytes'] != size: bad.append(where + 'good job recorded as %s, file %d bytes' % (j, size))
            if min(j['phases_ms'].values()) <= 0: bad.append(where + 'a phase of a good job took no time: %s' % j['phases_ms'])
    if c['bytes_written'] != sum(j['bytes'] for j in mine): bad.append('cycle %d bytes' % c['cycle'])
if r['totals']['bytes_written'] != sum(j['bytes'] for j in jobs): bad.append('total bytes')
if r['spread']['job_latency_ms']['count'] != 14 or r['spread']['cycle_ms']['count'] != 2: bad.append('spread %s' % r['spread'])
if r['totals']['errors'] != 2 or r['totals']['pages'] != 12: bad.append('totals %s' % r['totals'])
)";
  EXPECT_TRUE(JsonPasses(fRoot / "run.json", checks, fRoot / "why")) << ReadFile(fRoot / "why");
  // The schema check is run only where jsonschema is installed.
  if (std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") == 0) {
    EXPECT_TRUE(FollowsTheSchema(fRoot / "run.json", fRoot / "why")) << ReadFile(fRoot / "why");
  }
  EXPECT_NE(fErr.str().find("\n  job phases  mean ms per job: render "), std::string::npos) << fErr.str();
  EXPECT_NE(fErr.str().find("\n  job latency "), std::string::npos) << fErr.str();
  const std::string html = ReadFile(fRoot / "run.html");
  EXPECT_NE(html.find(">Threads in cycle 1 (chosen, "), std::string::npos);
  EXPECT_NE(html.find("failed: Cannot create file"), std::string::npos)
      << "the failed job's outline says why";
}

// A job that keeps a descriptor open in every cycle: the run's summary warns.
TEST_F(InstrumentFixture, TheSummaryWarnsOfADescriptorLeakedEveryCycle) {
  std::vector<int> leaked;
  TLoadTestOptions options;
  options.Cycles = 3;
  options.JobCount = 2;
  options.JobRoutine = [&leaked](const TJob& job) {
    // Job 0 opens /dev/null in every cycle and keeps it, one more descriptor per cycle over 3
    // cycles.
    if (job.FID == 0) leaked.push_back(open("/dev/null", O_RDONLY));
    FinishedJobCount.fetch_add(1);
  };
  // 0, because the warning goes to standard error without failing the run.
  EXPECT_EQ(Run(options, THeadlessOptions{}), 0) << "a warning is no error";
  // The kept descriptors are closed after the run, so later tests start without them.
  for (const int fd : leaked) close(fd);
  EXPECT_NE(fErr.str().find("\nloadtest: warning: open file descriptors grew from cycle to cycle: "),
            std::string::npos)
      << fErr.str();
}

TEST(LeakWatch, WarnsOfWhatGrowsFromCycleToCycle) {
  struct Case {
    const char* name;
    std::vector<std::array<std::int64_t, 3>> cycles;  // fds, temp files, heap MiB
    std::vector<std::string> warnings;                // the start of each warning
  };
  // Per these cases, a descriptor rise warns over three cycles, and a temporary file appearing
  // warns after only two. Memory warns only when it rises every cycle over at least three. Ups and
  // downs, or a rise followed by flat, do not warn.
  const std::vector<Case> cases = {
      {"steady", {{5, 0, 100}, {5, 0, 140}, {5, 0, 120}, {5, 0, 130}}, {}},
      {"one cycle", {{5, 0, 100}}, {}},
      {"a descriptor lost per cycle",
       {{5, 0, 100}, {6, 0, 100}, {7, 0, 100}},
       {"open file descriptors grew"}},
      {"temporary files left", {{5, 0, 100}, {5, 1, 100}}, {"temporary files of the run stayed behind"}},
      {"memory up every cycle", {{5, 0, 100}, {5, 0, 110}, {5, 0, 120}}, {"memory in use grew"}},
      {"memory up, then flat", {{5, 0, 100}, {5, 0, 110}, {5, 0, 110}}, {}},
      {"two cycles of memory growth are too few", {{5, 0, 100}, {5, 0, 150}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TCycleRecord> cycles;
    for (const auto& [fds, temps, mib] : c.cycles) {
      TCycleRecord r;
      r.OpenFileDescriptors = static_cast<std::int32_t>(fds);
      r.TemporaryFiles = static_cast<std::int32_t>(temps);
      // MiB to bytes: 100 becomes 104,857,600.
      r.HeapBytes = mib * 1024 * 1024;
      cycles.push_back(r);
    }
    const std::vector<std::string> warnings = LeakWarnings(cycles);
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (std::size_t i = 0; i < warnings.size(); ++i)
      EXPECT_TRUE(warnings[i].starts_with(c.warnings[i])) << warnings[i];
  }
}

TEST(Latency, NearestRankPercentiles) {
  std::vector<double> ms;
  // The values 100 down to 1 are fed in descending order, so LatencyOf must order them itself.
  for (int i = 100; i >= 1; --i) ms.push_back(i);
  const TLatency l = LatencyOf(ms);
  EXPECT_EQ(l.Count, 100);
  // Nearest rank: P50 is the value at rank ceil(0.50 × 100) = 50, P90 at rank 90 and P99 at rank
  // 99. Here each equals its rank.
  EXPECT_EQ(l.P50, 50);
  EXPECT_EQ(l.P90, 90);
  EXPECT_EQ(l.P99, 99);
  EXPECT_EQ(l.Max, 100);
  // With one sample, every percentile is that sample.
  const TLatency one = LatencyOf({7});
  EXPECT_EQ(one.P50, 7);
  EXPECT_EQ(one.P99, 7);
  // An empty list gives a count of 0.
  EXPECT_EQ(LatencyOf({}).Count, 0);
}

}  // namespace ie::harness
