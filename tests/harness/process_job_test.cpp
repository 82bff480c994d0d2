#include "harness/process_job.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <imaging/image/file_buffer.h>
#include <imaging/image/global_settings.h>
#include <imaging/streams/memory_stream.h>
#include "harness/headless.h"
#include "harness/log_capture.h"
#include "harness/page_output.h"
#include "harness/workload.h"
#include "support/libtiff_oracle.h"
#include "support/temp_dir.h"

namespace ie::harness {

namespace fs = std::filesystem;

namespace {

// A page decoded by libtiff as one RGBA image, top row first, as
// 0xAABBGGRR values (empty when libtiff cannot decode it).
struct DecodedPage : testsupport::TDecodedPage {
  int Directories = 0;

  bool IsRed(std::uint32_t X, std::uint32_t Y) const {
    const std::uint32_t p = Rgba[Y * Width + X];
    return TIFFGetR(p) > 160 && TIFFGetG(p) < 110 && TIFFGetB(p) < 110;
  }
  bool IsWhite(std::uint32_t X, std::uint32_t Y) const {
    const std::uint32_t p = Rgba[Y * Width + X];
    return TIFFGetR(p) > 240 && TIFFGetG(p) > 240 && TIFFGetB(p) > 240;
  }
  // Red pixels in the box [X0, X1) x [Y0, Y1).
  int RedIn(std::uint32_t X0, std::uint32_t Y0, std::uint32_t X1, std::uint32_t Y1) const {
    int n = 0;
    for (std::uint32_t y = Y0; y < Y1; ++y) {
      for (std::uint32_t x = X0; x < X1; ++x) n += IsRed(x, y) ? 1 : 0;
    }
    return n;
  }
};

DecodedPage Decode(const fs::path& File) {
  DecodedPage page{testsupport::ReadPage(File.string(), 0, true)};
  page.Directories = testsupport::CountPages(File.string());
  if (!page.Ok) page.Rgba.clear();
  return page;
}

class ProcessJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(fRoot / "Test");
    fs::create_directory(fRoot / "tmp");
    GlobalSettings()->SetTempPath((fRoot / "tmp").string() + "/");
    TIFFSetWarningHandler(nullptr);
  }
  void TearDown() override {
    GlobalSettings()->SetTempPath("");
    EXPECT_TRUE(fs::is_empty(fRoot / "tmp")) << "a temporary file was left behind";
  }

  TJob Job(std::int32_t FID) const {
    TJob job;
    job.FID = FID;
    job.FKSBH = std::to_string(FID);
    job.FSavePath = (fRoot / "Test").string();
    return job;
  }

  testsupport::TTempDir fTemp{"process-job"};
  const fs::path fRoot = fTemp.Path();
};

}  // namespace

TEST_F(ProcessJobTest, WritesAJpegTiffOfTheWhitePageWithRedTextInItsBoxes) {
  const LogCapture log;
  FinishedJobCount = 0;
  ProcessJob(Job(5));
  EXPECT_TRUE(log.Lines.empty()) << log.Lines.front();
  EXPECT_EQ(FinishedJobCount.load(), 1);

  const DecodedPage page = Decode(fRoot / "Test" / "5.TIFF");
  ASSERT_EQ(page.Width, 3000u);
  ASSERT_EQ(page.Height, 2000u);
  EXPECT_EQ(page.Compression, COMPRESSION_JPEG);
  EXPECT_EQ(page.Directories, 1);
  ASSERT_FALSE(page.Rgba.empty()) << "libtiff could not decode the page";

  struct Box {
    const char* what;
    std::uint32_t x0, y0, x1, y1;
    bool inked;
  };
  constexpr std::array<Box, 8> boxes = {{
      {"title, centred", 1100, 100, 1900, 175, true},
      {"line 1", 200, 300, 420, 335, true},
      {"line 30", 200, 1750, 440, 1785, true},
      {"line 31", 1200, 300, 1440, 335, true},
      {"line 80", 2200, 1250, 2440, 1285, true},
      {"left margin", 0, 0, 180, 2000, false},
      {"below line 80", 2200, 1300, 3000, 2000, false},
      {"between title and line 1", 0, 190, 3000, 285, false},
  }};
  for (const Box& b : boxes) {
    SCOPED_TRACE(b.what);
    const int red = page.RedIn(b.x0, b.y0, b.x1, b.y1);
    if (b.inked) {
      EXPECT_GT(red, 100);
    } else {
      EXPECT_EQ(red, 0);
    }
  }
  EXPECT_TRUE(page.IsWhite(5, 5));
  EXPECT_TRUE(page.IsWhite(2995, 1995));
}

TEST_F(ProcessJobTest, AFileThatCannotBeCreatedIsOneErrorLineAndStillCounts) {
  // Another process holds 5.TIFF without sharing: the job must not take it over.
  const fs::path held = fRoot / "Test" / "5.TIFF";
  std::ofstream(held) << "someone else's";
  const int fd = open(held.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

  struct Case {
    const char* what;
    std::int32_t fid;
    fs::path folder;
  };
  const std::array<Case, 2> cases = {{
      {"held open exclusively", 5, fRoot / "Test"},
      {"folder missing", 6, fRoot / "missing"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LogCapture log;
    FinishedJobCount = 0;
    TJob job = Job(c.fid);
    job.FSavePath = c.folder.string();
    ProcessJob(job);
    ASSERT_EQ(log.Lines.size(), 1u);
    const std::string expected = "Error:Cannot create file \"" + JobFileName(job) + "\". ";
    EXPECT_EQ(log.Lines[0].substr(0, expected.size()), expected) << log.Lines[0];
    EXPECT_EQ(FinishedJobCount.load(), 1);
  }
  close(fd);
  std::ifstream in(held);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "someone else's") << "the held file was left alone";
}

// Files of this process may grow to Bytes while it lives: a write past that
// fails with EFBIG ("File too large"), as one on a full disk fails with
// ENOSPC, instead of raising SIGXFSZ.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t Bytes) {
    getrlimit(RLIMIT_FSIZE, &fOld);
    fOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{Bytes, fOld.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &fOld);
    std::signal(SIGXFSZ, fOldHandler);
  }

 private:
  rlimit fOld{};
  void (*fOldHandler)(int) = nullptr;
};

// A save cut short keeps its line and adds the system's reason to it.
TEST_F(ProcessJobTest, AFileCutShortByTheDiskNamesTheSystemsReason) {
  // The list's store lives in memory here, so only the page's file meets the limit.
  const TIEScopedFileStoreFactory memoryStore(
      [](const std::string&) -> std::unique_ptr<TStream> { return std::make_unique<TMemoryStream>(); });
  const LogCapture log;
  FinishedJobCount = 0;
  const TJob job = Job(2);
  {
    const TFileSizeLimit limit(64 * 1024);
    ProcessJob(job);
  }
  ASSERT_EQ(log.Lines.size(), 1u);
  EXPECT_EQ(log.Lines[0], "Error:Saving \"" + JobFileName(job) +
                              "\" stopped before the end; the file is incomplete: " + std::strerror(EFBIG));
  EXPECT_EQ(FinishedJobCount.load(), 1);
  EXPECT_FALSE(fs::exists(JobFileName(job))) << "no part of a page under its name";
  EXPECT_TRUE(fs::is_empty(fRoot / "Test")) << "nor a temporary file beside it";
}

TEST_F(ProcessJobTest, AHeadlessRunWritesEveryJobsPage) {
  TLoadTestOptions options;
  options.Cycles = 1;
  options.JobCount = 3;
  options.ThreadCount = 3;
  options.OutputFolder = (fRoot / "Test").string();
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(RunHeadless(options, out, err, false), 0) << err.str();
  EXPECT_EQ(out.str().find("Error:"), std::string::npos) << out.str();
  EXPECT_NE(err.str().find("3 pages written, 0 errors"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("placeholder"), std::string::npos) << err.str();
  for (int fid = 0; fid < 3; ++fid) {
    SCOPED_TRACE(fid);
    const DecodedPage page = Decode(fRoot / "Test" / (std::to_string(fid) + ".TIFF"));
    EXPECT_EQ(page.Width, 3000u);
    EXPECT_EQ(page.Compression, COMPRESSION_JPEG);
    EXPECT_FALSE(page.Rgba.empty());
    if (!page.Rgba.empty()) {
      EXPECT_GT(page.RedIn(1100, 100, 1900, 175), 100);
    }
  }
}

namespace {

// Every entry of Folder, hidden ones too, sorted.
std::vector<std::string> Entries(const fs::path& Folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Content(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A small page, so that the cases below stay quick.
const TWorkload kSmallPage{300, 200, ioTIFF_JPEG, 80};

// The same cases for both ways a page is written: into an unnamed file
// (true), and under a hidden name beside the page (false), as on a file
// system without unnamed files.
class PageOutputTest : public ProcessJobTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ProcessJobTest::SetUp();
    SetUnnamedPageFiles(GetParam());
  }
  void TearDown() override {
    SetUnnamedPageFiles(true);
    ProcessJobTest::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(Ways, PageOutputTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return Info.param ? std::string("Unnamed") : std::string("Named");
                         });

}  // namespace

// A link planted under a page's name once made the job write through it.
TEST_P(PageOutputTest, ALinkUnderThePagesNameIsReplacedNotFollowed) {
  const fs::path victim = fRoot / "victim";
  std::ofstream(victim) << "not the load test's";
  const fs::path nowhere = fRoot / "made-through-a-link";
  fs::create_symlink(victim, fRoot / "Test" / "0.TIFF");
  fs::create_symlink(nowhere, fRoot / "Test" / "1.TIFF");  // dangling: the old open created its target

  const LogCapture log;
  for (std::int32_t fid : {0, 1}) ProcessWorkloadJob(Job(fid), kSmallPage);
  EXPECT_TRUE(log.Lines.empty()) << log.Lines.front();

  EXPECT_EQ(Content(victim), "not the load test's");
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
  EXPECT_EQ(Entries(fRoot / "Test"), (std::vector<std::string>{"0.TIFF", "1.TIFF"}));
  for (const char* name : {"0.TIFF", "1.TIFF"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fRoot / "Test" / name)));
    const DecodedPage page = Decode(fRoot / "Test" / name);
    EXPECT_EQ(page.Width, 300u);
    EXPECT_FALSE(page.Rgba.empty()) << "libtiff decodes the page";
  }
}

// Until it is whole, a page is not under its name, nor anywhere a reader of
// the folder would take for a page.
TEST_P(PageOutputTest, APageAppearsUnderItsNameOnlyWhenCommitted) {
  const fs::path file = fRoot / "Test" / "9.TIFF";
  std::ofstream(file) << "an earlier cycle's page";
  {
    TPageOutput output(file.string());
    ASSERT_EQ(output.Stream().Write("new page", 8), 8);
    EXPECT_EQ(Content(file), "an earlier cycle's page") << "the old page stands until the new one is whole";
    const std::vector<std::string> during = Entries(fRoot / "Test");
    EXPECT_EQ(during.size(), GetParam() ? 1u : 2u);
    for (const std::string& name : during) {
      if (name == "9.TIFF") continue;
      EXPECT_TRUE(name.starts_with(".9.TIFF.") && name.ends_with(".tmp")) << name;
    }
    output.Commit();
  }
  EXPECT_EQ(Content(file), "new page");
  EXPECT_EQ(Entries(fRoot / "Test"), std::vector<std::string>{"9.TIFF"});

  // One never committed is gone with its object; the old page stays.
  { TPageOutput abandoned(file.string()); }
  EXPECT_EQ(Entries(fRoot / "Test"), std::vector<std::string>{"9.TIFF"});

  // A signal handler that ends the program takes the named ones away.
  TPageOutput pending(file.string());
  RemoveTemporaryPagesNow();
  EXPECT_EQ(Entries(fRoot / "Test"), std::vector<std::string>{"9.TIFF"});
}

// A failed job leaves neither its own unfinished page nor an earlier
// cycle's under its name, and its error line says what it removed.
TEST_P(PageOutputTest, AFailedJobTakesAwayTheEarlierPageUnderItsName) {
  const TIEScopedFileStoreFactory memoryStore(
      [](const std::string&) -> std::unique_ptr<TStream> { return std::make_unique<TMemoryStream>(); });
  const TJob job = Job(3);
  {
    const LogCapture log;
    ProcessWorkloadJob(job, kSmallPage);  // the earlier cycle
    ASSERT_TRUE(log.Lines.empty()) << log.Lines.front();
    ASSERT_TRUE(fs::is_regular_file(JobFileName(job)));
  }
  const LogCapture log;
  {
    const TFileSizeLimit limit(1024);
    ProcessWorkloadJob(job, kSmallPage);
  }
  ASSERT_EQ(log.Lines.size(), 1u);
  EXPECT_EQ(log.Lines[0], "Error:Saving \"" + JobFileName(job) +
                              "\" stopped before the end; the file is incomplete: " + std::strerror(EFBIG) +
                              "; the earlier page \"" + JobFileName(job) + "\" was removed");
  EXPECT_TRUE(fs::is_empty(fRoot / "Test")) << "no page and no temporary file";
}

}  // namespace ie::harness

namespace ie::harness {

// The run as a whole: a job that fails in the second cycle leaves the folder
// without the first cycle's page of that job, and the run's log says so.
TEST_F(ProcessJobTest, AJobFailingInALaterCycleLeavesNoPageOfAnEarlierOne) {
  TLoadTestOptions options;
  options.Cycles = 2;
  options.JobCount = 2;
  options.ThreadCount = 1;  // one job at a time: the file size limit is the process's
  options.OutputFolder = (fRoot / "Test").string();
  int calls = 0;
  options.JobRoutine = [&calls](const TJob& Job) {
    if (++calls == 4) {  // cycle 2, job 1: the disk is full (the list's store fails first, before encoding)
      const TFileSizeLimit limit(1024);
      ProcessWorkloadJob(Job, kSmallPage);
    } else {
      ProcessWorkloadJob(Job, kSmallPage);
    }
  };
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunHeadless(options, out, err, false), 1) << err.str();
  const std::string page1 = (fRoot / "Test" / "1.TIFF").string();
  const std::vector<std::string> lines = Lines(out.str());
  const auto failed = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& Line) { return Line.starts_with("Error:"); });
  ASSERT_NE(failed, lines.end()) << out.str();
  EXPECT_TRUE(failed->ends_with(std::string(": ") + std::strerror(EFBIG) + "; the earlier page \"" + page1 +
                                "\" was removed"))
      << *failed;
  EXPECT_NE(err.str().find("3 pages written, 1 errors"), std::string::npos) << err.str();
  EXPECT_EQ(Entries(fRoot / "Test"), std::vector<std::string>{"0.TIFF"});
}

}  // namespace ie::harness
