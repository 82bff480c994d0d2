/*
 * Tests TLoadTest's cycle loop against RecordingView, which keeps captions, count texts and memo
 * lines, and which moves posted lines into the memo only when ProcessMessages runs. The fixture's
 * options give 15 jobs per cycle and a routine that checks each job and records its save path. The
 * tests cover the order of elapsed lines and posted "Over" lines, a folder that cannot be created,
 * a Run reentered from within the loop, an idle Stop, an abort mid-run, and how the output folder
 * is chosen from the environment.
 */
#include "harness/load_test.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <imaging/platform/process.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ie::harness {

namespace fs = std::filesystem;

namespace {

// A view that records what the cycle loop shows.
class RecordingView final : public TLoadTestView {
 public:
  // The view hands itself over as the window handle; no real window exists.
  TWindowHandle WindowHandle() override { return this; }
  // A caption is set at the start of each cycle ("1", "2", ...), so OnCaption lets a test act
  // inside the loop at that point.
  void SetCaption(const std::string& Text) override {
    Captions.push_back(Text);
    if (OnCaption) OnCaption();
  }
  void SetCountText(const std::string& Text) override { Counts.push_back(Text); }
  void AppendLine(const std::string& Line) override { Memo.push_back(Line); }
  void PostLogLine(const std::string& Line) override { Posted.push_back(Line); }
  // Posted lines stay queued until this runs, imitating a message queue. That is why "Over" can
  // still sit in Posted after Run returns.
  void ProcessMessages() override {
    for (const std::string& line : Posted) Memo.push_back(line);
    Posted.clear();
  }

  std::vector<std::string> Captions;
  std::vector<std::string> Counts;
  std::vector<std::string> Memo;
  std::vector<std::string> Posted;
  std::function<void()> OnCaption;
};

class LoadTestFixture : public ::testing::Test {
 protected:
  TLoadTestOptions Options(std::int32_t Cycles, const fs::path& Folder) {
    TLoadTestOptions options;
    options.Cycles = Cycles;
    options.JobCount = 15;
    options.OutputFolder = Folder.string();
    // The routine records FSavePath under the lock because workers run it concurrently; every job
    // should carry the same folder, so the last one seen is enough.
    options.JobRoutine = [this](const TJob& job) {
      ASSERT_EQ(job.FKSBH, std::to_string(job.FID));
      const std::lock_guard<std::mutex> guard(fLock);
      fSeenFolder = job.FSavePath;
      FinishedJobCount.fetch_add(1);
    };
    return options;
  }

  testsupport::TTempDir fTemp{"loadtest"};
  const fs::path fRoot = fTemp.Path();
  std::mutex fLock;
  std::string fSeenFolder;  // written by workers, read after they are joined
};

bool StartsWith(const std::string& Text, const std::string& Prefix) { return Text.rfind(Prefix, 0) == 0; }

}  // namespace

TEST_F(LoadTestFixture, CyclesLogTheirTimeBeforeTheirPostedOver) {
  RecordingView view;
  // Both "a" and "b" are missing, so the run must create nested parents.
  const fs::path folder = fRoot / "a" / "b" / "Test";
  TLoadTest test(view, Options(3, folder));
  test.Run();

  EXPECT_TRUE(fs::is_directory(folder)) << "missing parents are created";
  EXPECT_EQ(fSeenFolder, folder.string());
  EXPECT_EQ(view.Captions, (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_FALSE(view.Counts.empty());
  EXPECT_EQ(view.Counts.back(), "15");
  // Fast cycles end within the first wait, so "Over" is delivered only by the
  // next message processing, after the start handler returned.
  ASSERT_EQ(view.Memo.size(), 3u);
  for (const std::string& line : view.Memo) EXPECT_TRUE(StartsWith(line, "ElapsedMilliseconds=")) << line;
  EXPECT_EQ(view.Posted, (std::vector<std::string>{"Over", "Over", "Over"}));
  EXPECT_EQ(test.Stats().CycleMilliseconds.size(), 3u);
  // Three cycles of 15 jobs each give 45.
  EXPECT_EQ(test.Stats().JobsFinished, 45);
  EXPECT_FALSE(test.Running());
}

TEST_F(LoadTestFixture, AnUncreatableFolderEndsTheTestWithItsLineAndTheReason) {
  // A regular file named "file" makes creating "file/Test" fail with "Not a directory".
  std::ofstream(fRoot / "file") << "x";
  const fs::path folder = fRoot / "file" / "Test";
  RecordingView view;
  TLoadTest test(view, Options(3, folder));
  test.Run();
  // Only the first cycle starts, and the run ends at the folder failure.
  EXPECT_EQ(view.Captions, std::vector<std::string>{"1"});
  EXPECT_EQ(view.Memo, (std::vector<std::string>{std::string("Create Path Fail\uFF1A") + folder.string(),
                                                 "Error:the folder \"" + folder.string() +
                                                     "\" cannot be created: Not a directory"}));
  EXPECT_TRUE(view.Posted.empty());
  EXPECT_TRUE(test.Stats().FolderFailed);
  // The one "Error:" line is counted. With the folder failed, no pages count as good.
  EXPECT_EQ(test.Stats().ErrorLines, 1);
  EXPECT_EQ(GoodPages(test.Stats()), 0);
}

TEST_F(LoadTestFixture, AStartWhileRunningIsIgnoredAndAStopWhileIdleDoesNothing) {
  RecordingView view;
  TLoadTest test(view, Options(2, fRoot / "Test"));
  test.Stop();
  int nested = 0;
  // A nested Run fires at each of the two cycles and is ignored because the test is running, so
  // captions stay at two, not more.
  view.OnCaption = [&] {
    ++nested;
    test.Run();  // what a second start click delivered inside the wait loop does
  };
  test.Run();
  EXPECT_EQ(nested, 2);
  EXPECT_EQ(view.Captions, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(test.Stats().CycleMilliseconds.size(), 2u);
}

TEST_F(LoadTestFixture, AnAbortEndsTheRunAfterTheRunningCycle) {
  RecordingView view;
  TLoadTest test(view, Options(5, fRoot / "Test"));
  view.OnCaption = [&] {
    // The abort comes as cycle 2 starts. That cycle still completes, so five requested cycles end
    // at two.
    if (view.Captions.size() == 2) test.RequestAbort();
  };
  test.Run();
  EXPECT_EQ(view.Captions, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(test.Stats().CycleMilliseconds.size(), 2u) << "the running cycle still ends with its lines";
}

}  // namespace ie::harness

namespace ie::harness {

namespace {

// Sets or clears an environment variable for one scope.
class TEnvironmentScope {
 public:
  // The previous value is copied before the change so the destructor can restore it; a null Value
  // unsets the variable.
  TEnvironmentScope(const char* Name, const char* Value) : fName(Name) {
    if (const char* old = std::getenv(Name)) fOld = old;
    if (Value != nullptr)
      setenv(Name, Value, 1);
    else
      unsetenv(Name);
  }
  TEnvironmentScope(const TEnvironmentScope&) = delete;
  TEnvironmentScope& operator=(const TEnvironmentScope&) = delete;
  // Restores the saved value, or unsets the variable if none existed before the scope.
  ~TEnvironmentScope() {
    if (fOld)
      setenv(fName, fOld->c_str(), 1);
    else
      unsetenv(fName);
  }

 private:
  const char* fName;
  std::optional<std::string> fOld;
};

}  // namespace

// A run that names no folder writes where LOADTEST_OUT says, creating it;
// without the variable (or with it empty) the folder beside the program.
TEST_F(LoadTestFixture, LoadTestOutNamesTheFolderOfARunThatNamesNone) {
  const fs::path folder = fRoot / "from-env" / "Test";
  {
    const TEnvironmentScope env(kOutputFolderVariable, folder.c_str());
    RecordingView view;
    TLoadTestOptions options = Options(1, folder);
    // Clearing the named folder makes the environment variable decide.
    options.OutputFolder.clear();
    TLoadTest test(view, options);
    EXPECT_EQ(test.OutputFolder(), folder.string());
    test.Run();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fSeenFolder, folder.string());
    EXPECT_EQ(test.Stats().JobsFinished, 15);
  }
  // Both an unset and an empty variable fall back to ProgramFolder() + "Test".
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    const TEnvironmentScope env(kOutputFolderVariable, value);
    EXPECT_EQ(DefaultOutputFolder(), ProgramFolder() + "Test");
  }
  const TEnvironmentScope env(kOutputFolderVariable, "/somewhere/else");
  RecordingView view;
  // A folder named in the options wins over the variable.
  EXPECT_EQ(TLoadTest(view, Options(1, folder)).OutputFolder(), folder.string()) << "a named folder wins";
}

}  // namespace ie::harness
