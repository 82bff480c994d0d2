/*
 * Runs the load test as cycles, each a manager thread over jobs made as workers reach them, while
 * the main thread waits in slices, refreshes the count, pumps messages and passes on aborts. Run
 * counts error lines through its own appender and stops at a folder failure; RunCycle times each
 * cycle and folds it into the stats.
 */
#include "harness/load_test.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <imaging/platform/process.h>
#include <imaging/platform/stopwatch.h>
#include "harness/job_log.h"
#include "harness/process_job.h"

namespace ie::harness {

namespace {

// How long the main thread blocks on the manager before refreshing the count and pumping messages.
constexpr std::chrono::milliseconds kWaitSlice{500};

// Clears a flag when the scope ends, also by an exception.
class TFlagGuard {
 public:
  explicit TFlagGuard(bool& Flag) : fFlag(Flag) { fFlag = true; }
  TFlagGuard(const TFlagGuard&) = delete;
  TFlagGuard& operator=(const TFlagGuard&) = delete;
  ~TFlagGuard() { fFlag = false; }

 private:
  bool& fFlag;
};

}  // namespace

std::string DefaultOutputFolder() {
  const char* folder = std::getenv(kOutputFolderVariable);
  return folder != nullptr && *folder != '\0' ? std::string(folder) : ProgramFolder() + "Test";
}

std::int64_t GoodPages(const TLoadTestStats& Stats) {
  // Each error line is taken to cost one page, except the folder line, which belongs to no job:
  // 100 finished and 3 error lines, one of them the folder's, gives 98. Never below 0.
  return std::max<std::int64_t>(0, Stats.JobsFinished - Stats.ErrorLines + (Stats.FolderFailed ? 1 : 0));
}

TJob MakeTestJob(std::int32_t Index, const std::string& Folder) {
  TJob job;
  job.FID = Index;
  job.FKSBH = std::to_string(Index);
  job.FSavePath = Folder;
  return job;
}

void PlaceholderJob(const TJob& /*Job*/) { FinishedJobCount.fetch_add(1); }

TJobRoutine DefaultJobRoutine() { return ProcessJob; }

TLoadTest::TLoadTest(TLoadTestView& AView, TLoadTestOptions AOptions)
    : fView(AView), fOptions(std::move(AOptions)) {
  if (!fOptions.JobRoutine) fOptions.JobRoutine = WorkloadJobRoutine(fOptions.Workload);
}

TLoadTest::~TLoadTest() = default;

std::string TLoadTest::OutputFolder() const {
  return fOptions.OutputFolder.empty() ? DefaultOutputFolder() : fOptions.OutputFolder;
}

void TLoadTest::Stop() {
  if (FManThread) FManThread->Terminate();
}

void TLoadTest::RequestAbort() noexcept { fAbort.store(true); }

void TLoadTest::UpdateCount() { fView.SetCountText(std::to_string(FinishedJobCount.load())); }

void TLoadTest::Run() {
  // A call made while a run is under way returns at once; the guard clears the flag even when a
  // cycle throws.
  if (fRunning) return;
  const TFlagGuard running(fRunning);
  fStats = {};

  // Job error reports reach the log through the view; they are counted for the run's summary.
  TLogAppender previous = SetJobLogAppender([this](const std::string& line) {
    // rfind from position 0 tests the prefix only.
    if (line.rfind("Error:", 0) == 0) ++fStats.ErrorLines;
    fView.AppendLine(line);
  });
  // Puts the previous appender back on every exit, the folder failure's return and an exception
  // included.
  struct TRestore {
    TLogAppender& Previous;
    ~TRestore() { SetJobLogAppender(std::move(Previous)); }
  } restore{previous};

  for (std::int32_t r = 1; r <= fOptions.Cycles && !fAbort.load(); ++r) {
    fView.SetCaption(std::to_string(r));
    const std::string folder = OutputFolder();
    if (!DirectoryExists(folder) && !ForceDirectories(folder)) {
      // errno is taken at once, before the log calls can change it.
      const int reason = errno;
      fView.AppendLine(kCreatePathFail + folder);
      fView.AppendLine("Error:the folder \"" + folder + "\" cannot be created: " + std::strerror(reason));
      ++fStats.ErrorLines;
      fStats.FolderFailed = true;
      return;
    }
    RunCycle(r, folder);
  }
}

void TLoadTest::RunCycle(std::int32_t Cycle, const std::string& Folder) {
  // The cycle's list of JobCount jobs, each made when its worker reaches it:
  // holding them all up front cost some 600 bytes a job before the first ran.
  const TJobMaker jobs = [Folder](std::int32_t Index) { return MakeTestJob(Index, Folder); };
  auto imageView = std::make_unique<TIEImageView>(fView.WindowHandle());
  // The start hook runs before the stopwatch starts, so its cost stays outside the cycle's time.
  if (fOptions.OnCycleStart) fOptions.OnCycleStart(Cycle);
  TStopwatch watch = TStopwatch::StartNew();
  FManThread = std::make_unique<TManThread>(fView.WindowHandle(), fOptions.ThreadCount, fOptions.JobCount,
                                            jobs, fOptions.JobRoutine);
  try {
    WaitForManager();
  } catch (...) {
    FManThread.reset();
    imageView.reset();
    throw;
  }
  // Freeing the manager waits for the workers, running their queued error reports meanwhile.
  FManThread.reset();
  imageView.reset();
  watch.Stop();
  const std::int64_t ms = watch.ElapsedMilliseconds();
  fView.AppendLine("ElapsedMilliseconds=" + std::to_string(ms));
  fStats.CycleMilliseconds.push_back(ms);
  // Read only once the manager is freed, so no worker still adds to it.
  fStats.JobsFinished += FinishedJobCount.load();
  // The hook gets the same maker, so it can rebuild the cycle's jobs.
  if (fOptions.OnCycleEnd) fStats.ErrorLines += fOptions.OnCycleEnd(Cycle, ms, jobs);
}

void TLoadTest::WaitForManager() {
  for (;;) {
    const TWaitResult result = FManThread->Handle().WaitFor(kWaitSlice);
    // Abort is checked after both the wait and the message pump, so a request made during either
    // reaches the manager within about one slice.
    if (fAbort.load()) FManThread->Terminate();
    UpdateCount();
    if (result == TWaitResult::wrSignaled) {
      fView.PostLogLine("Over");
      return;
    }
    fView.ProcessMessages();
    if (fAbort.load()) FManThread->Terminate();
  }
}

}  // namespace ie::harness
