// The load test's cycle loop, shared by the window and the headless front end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness/job_threads.h"
#include "harness/workload.h"

namespace ie::harness {

/// The text logged when the output folder cannot be created; the folder path
/// follows it. The colon is the full-width one (U+FF1A) of the original
/// Chinese text; read through the wrong code page it once came out as "£º".
inline constexpr const char* kCreatePathFail = "Create Path Fail\uFF1A";

/// The environment variable that names the output folder when no other is
/// given: for installs where the program's own folder cannot be written.
inline constexpr const char* kOutputFolderVariable = "LOADTEST_OUT";

/// The output folder of a run that names none: $LOADTEST_OUT when it is set
/// and not empty, else the folder "Test" beside the program.
std::string DefaultOutputFolder();

/// Job Index of a test cycle: FID Index, FKSBH its decimal text, FSavePath
/// Folder; the other fields empty. A cycle makes each job as its worker
/// reaches it, so that a long list costs nothing up front.
TJob MakeTestJob(std::int32_t Index, const std::string& Folder);

/// A job that writes nothing and only counts itself as finished: for runs
/// that exercise the threads and the log without producing pages.
void PlaceholderJob(const TJob& Job);

/// The job routine the program runs by default: the test page job, ProcessJob.
TJobRoutine DefaultJobRoutine();

/// Stand-in for the image pack's view control that each cycle creates and
/// frees inside its measured time. It shows nothing and does nothing.
class TIEImageView {
 public:
  explicit TIEImageView(TWindowHandle AOwner) noexcept : fOwner(AOwner) {}
  TWindowHandle Owner() const noexcept { return fOwner; }

 private:
  TWindowHandle fOwner;
};

/// What the cycle loop needs from a front end: the window's caption, the
/// counter label, the log and message processing. All members except
/// PostLogLine are called on the main thread.
class TLoadTestView {
 public:
  virtual ~TLoadTestView() = default;
  virtual TWindowHandle WindowHandle() = 0;
  /// Replaces the window caption (the running cycle's number).
  virtual void SetCaption(const std::string& Text) = 0;
  /// Replaces the counter label's text.
  virtual void SetCountText(const std::string& Text) = 0;
  /// Appends one line to the log at once.
  virtual void AppendLine(const std::string& Line) = 0;
  /// Queues one line for the log; it is appended when messages are next
  /// processed. Callable from any thread; does not wait.
  virtual void PostLogLine(const std::string& Line) = 0;
  /// Processes all pending messages: posted log lines, input, painting and
  /// the calls queued by Synchronize.
  virtual void ProcessMessages() = 0;
};

/// The settings of one test run. The window always uses the defaults.
struct TLoadTestOptions {
  std::int32_t Cycles = 100;
  std::int32_t JobCount = 101;
  std::int32_t ThreadCount = 7;
  /// Empty: DefaultOutputFolder().
  std::string OutputFolder;
  /// What the default job renders and how it saves it.
  TWorkload Workload;
  /// Empty: WorkloadJobRoutine(Workload), which is DefaultJobRoutine() for
  /// the default workload.
  TJobRoutine JobRoutine;
  /// Called on the main thread just before a cycle's measured time starts,
  /// with its number (from 1).
  std::function<void(std::int32_t Cycle)> OnCycleStart;
  /// Called on the main thread after each completed cycle, once its
  /// "ElapsedMilliseconds=" line is logged and outside its measured time,
  /// with the cycle's number (from 1), its milliseconds and its jobs (job i
  /// of JobCount as Jobs makes it). Returns the number of "Error:" lines it
  /// appended; they count as errors of the run.
  std::function<std::int64_t(std::int32_t Cycle, std::int64_t Milliseconds, const TJobMaker& Jobs)>
      OnCycleEnd;
};

/// What a finished run measured.
struct TLoadTestStats {
  std::vector<std::int64_t> CycleMilliseconds;  ///< one entry per completed cycle
  std::int64_t JobsFinished = 0;                ///< FinishedJobCount summed after each cycle's threads ended
  std::int64_t ErrorLines = 0;                  ///< "Error:" lines appended during the run
  /// The run ended because the output folder could not be created; its
  /// reason is one of the ErrorLines.
  bool FolderFailed = false;
};

/// The pages the jobs wrote without an error: the finished jobs less the
/// error lines that were not the folder's.
std::int64_t GoodPages(const TLoadTestStats& Stats);

/// The test loop of the start button, the stop button and the counter
/// display, over a front end's view. Main thread only, except RequestAbort.
class TLoadTest {
 public:
  TLoadTest(TLoadTestView& AView, TLoadTestOptions AOptions);
  TLoadTest(const TLoadTest&) = delete;
  TLoadTest& operator=(const TLoadTest&) = delete;
  ~TLoadTest();

  /// The start handler: runs the cycles one after another. Returns after the
  /// last cycle, after the output folder could not be created, or after the
  /// cycle during which RequestAbort was called. A call made while a run is in
  /// progress (a second start click, delivered while the first run processes
  /// messages) is ignored. Errors raised while waiting leave after the threads
  /// are freed.
  void Run();
  /// The stop handler: asks the running cycle's manager to terminate; the
  /// test goes on with the next cycle. Does nothing while no cycle runs.
  void Stop();
  /// Ends the run for good: the running cycle stops as by Stop, and no
  /// further cycle starts, in this run or a later one. Safe to call from a
  /// signal handler or any thread.
  void RequestAbort() noexcept;
  /// Shows FinishedJobCount in the counter label.
  void UpdateCount();

  bool Running() const noexcept { return fRunning; }
  bool AbortRequested() const noexcept { return fAbort.load(); }
  /// The folder the jobs write into.
  std::string OutputFolder() const;
  const TLoadTestOptions& Options() const noexcept { return fOptions; }
  const TLoadTestStats& Stats() const noexcept { return fStats; }

 private:
  void RunCycle(std::int32_t Cycle, const std::string& Folder);
  void WaitForManager();

  TLoadTestView& fView;
  TLoadTestOptions fOptions;
  std::unique_ptr<TThread> FManThread;
  bool fRunning = false;
  std::atomic<bool> fAbort{false};
  TLoadTestStats fStats;
};

}  // namespace ie::harness
