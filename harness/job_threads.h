// The job list of a test cycle, and the manager and worker threads that run it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <imaging/platform/event.h>
#include <imaging/platform/thread.h>

namespace ie::harness {

/// Identifies the window that owns a cycle's threads; kept, never read.
using TWindowHandle = void*;

/// One job of a test cycle, copied by value. Strings are UTF-8.
struct TJob {
  std::int32_t FID = 0;  ///< index in the list; names the output file
  std::string FSTUKSKMID;
  std::string FKSKMID;
  std::string FKSKMDM;
  std::string FKSKMMC;
  std::string FKSBH;  ///< decimal text of the index
  std::string FXM;
  std::string FPaperNumber;
  std::string FCJ;
  std::uint32_t FDataType = 0;
  std::string FSavePath;  ///< the output folder
};

using TJobs = std::vector<TJob>;

/// Makes job Index of a list, by value, when its worker reaches it: a list
/// of any length costs nothing until its jobs run. Called on the workers,
/// several at once.
using TJobMaker = std::function<TJob(std::int32_t Index)>;

/// The routine a worker runs for each job of its slice. It is called from
/// several workers at once and must add 1 to FinishedJobCount when it ends
/// (also after an error it reported itself). An exception that escapes it is
/// reported and counted by the worker.
using TJobRoutine = std::function<void(const TJob&)>;

/// Jobs finished in the current cycle: reset by the manager, incremented by
/// the jobs, shown by the window.
extern std::atomic<std::int32_t> FinishedJobCount;

/// A contiguous run of jobs given to one worker.
struct TJobSlice {
  std::int32_t Start = 0;
  std::int32_t Count = 0;
  friend bool operator==(const TJobSlice&, const TJobSlice&) = default;
};

/// The split rule: n = min(ThreadCount, JobCount) workers; each gets
/// JobCount div n jobs, and the first JobCount mod n get one more; slices
/// follow each other from job 0. No slices when either count is below 1.
std::vector<TJobSlice> SplitJobs(std::int32_t JobCount, std::int32_t ThreadCount);

/// A worker: runs the job routine for each job of its slice, one after
/// another, then signals StopEvent. The slice is its own copy of a part of a
/// list, or a range of indices whose jobs a maker makes as it reaches them.
///
/// Before each job it polls Terminated and, when set, ends without
/// signalling. An exception escaping the routine becomes an "Error:" line
/// through ReportJobError, the job counts as finished and the worker goes
/// on, so its event is still signalled at the end. Starts running during
/// construction; destruction terminates it, waits for the job in progress and
/// joins.
class TJobThread final : public TThread {
 public:
  /// Copies jobs AStart .. AStart + ACount - 1 of AJobs. Throws
  /// std::out_of_range when that range is not inside AJobs.
  TJobThread(TWindowHandle AWnd, const TJobs& AJobs, std::int32_t AStart, std::int32_t ACount,
             TJobRoutine AJobRoutine);
  /// Runs jobs AStart .. AStart + ACount - 1 as AMaker makes them, each
  /// just before it runs; Jobs() stays empty. Throws std::out_of_range for
  /// a negative start or count.
  TJobThread(TWindowHandle AWnd, TJobMaker AMaker, std::int32_t AStart, std::int32_t ACount,
             TJobRoutine AJobRoutine);
  ~TJobThread() override;

  /// Auto-reset; set once the whole slice has run.
  TEvent& StopEvent() noexcept { return FStopEvent; }
  const TJobs& Jobs() const noexcept { return FJobs; }

 protected:
  void Execute() override;

 private:
  void RunJob(const TJob& Job);

  TWindowHandle FWnd;
  TEvent FStopEvent{false, false};
  TJobs FJobs;
  TJobMaker FMaker;  // set instead of FJobs: the slice is made job by job
  std::int32_t FStart = 0;
  std::int32_t FCount = 0;
  TJobRoutine FJobRoutine;
};

/// The manager of one cycle: splits the job list over its workers and waits
/// until all have run their slices or it is told to stop.
///
/// The run waits on all the workers' stop events at once in 100 ms slices,
/// polling Terminated between them, and ends when every worker has signalled,
/// after Terminate, or when the wait fails. Owns the workers.
class TManThread final : public TThread {
 public:
  /// Resets FinishedJobCount, then creates one running worker per slice
  /// (SplitJobs), then starts the manager. Throws std::invalid_argument when
  /// AThreadCount is not 1 .. kMaxWaitObjects. An empty job list gives a
  /// manager without workers, which ends at once.
  TManThread(TWindowHandle AWnd, std::int32_t AThreadCount, const TJobs& AJobs, TJobRoutine AJobRoutine);
  /// The same for a list of AJobCount jobs that AMaker makes as the workers
  /// reach them, so that no job is held before it runs.
  TManThread(TWindowHandle AWnd, std::int32_t AThreadCount, std::int32_t AJobCount, TJobMaker AMaker,
             TJobRoutine AJobRoutine);
  /// Stops and waits for its own run, then tells every worker to stop and
  /// frees them in order: each finishes the job it is on and starts no other.
  ~TManThread() override;

  std::size_t WorkerCount() const noexcept { return FThreads.size(); }

 protected:
  void Execute() override;

 private:
  static void CheckThreadCount(std::int32_t AThreadCount);

  std::vector<std::unique_ptr<TJobThread>> FThreads;
};

}  // namespace ie::harness
