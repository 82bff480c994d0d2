#include "harness/job_threads.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "harness/job_log.h"

namespace ie::harness {

std::atomic<std::int32_t> FinishedJobCount{0};

std::vector<TJobSlice> SplitJobs(std::int32_t JobCount, std::int32_t ThreadCount) {
  std::vector<TJobSlice> slices;
  if (JobCount < 1 || ThreadCount < 1) return slices;
  const std::int32_t n = ThreadCount < JobCount ? ThreadCount : JobCount;
  const std::int32_t per = JobCount / n;
  std::int32_t rest = JobCount - per * n;
  std::int32_t start = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    std::int32_t count = per;
    if (rest != 0) {
      ++count;
      --rest;
    }
    slices.push_back({start, count});
    start += count;
  }
  return slices;
}

TJobThread::TJobThread(TWindowHandle AWnd, const TJobs& AJobs, std::int32_t AStart, std::int32_t ACount,
                       TJobRoutine AJobRoutine)
    : FWnd(AWnd), FJobRoutine(std::move(AJobRoutine)) {
  if (AStart < 0 || ACount < 0 ||
      static_cast<std::size_t>(AStart) + static_cast<std::size_t>(ACount) > AJobs.size()) {
    throw std::out_of_range("TJobThread: job range " + std::to_string(AStart) + " + " +
                            std::to_string(ACount) + " is outside the list of " +
                            std::to_string(AJobs.size()) + " jobs");
  }
  FJobs.assign(AJobs.begin() + AStart, AJobs.begin() + AStart + ACount);
  Start();
}

TJobThread::TJobThread(TWindowHandle AWnd, TJobMaker AMaker, std::int32_t AStart, std::int32_t ACount,
                       TJobRoutine AJobRoutine)
    : FWnd(AWnd),
      FMaker(std::move(AMaker)),
      FStart(AStart),
      FCount(ACount),
      FJobRoutine(std::move(AJobRoutine)) {
  if (AStart < 0 || ACount < 0 || static_cast<std::int64_t>(AStart) + ACount > INT32_MAX) {
    throw std::out_of_range("TJobThread: job range " + std::to_string(AStart) + " + " +
                            std::to_string(ACount) + " is not a range of job indices");
  }
  Start();
}

TJobThread::~TJobThread() { StopAndWait(); }

void TJobThread::Execute() {
  if (FMaker) {
    for (std::int32_t i = FStart; i < FStart + FCount; ++i) {
      if (Terminated()) return;
      RunJob(FMaker(i));
    }
  } else {
    for (const TJob& job : FJobs) {
      if (Terminated()) return;
      RunJob(job);
    }
  }
  FStopEvent.SetEvent();
}

void TJobThread::RunJob(const TJob& Job) {
  std::string escaped;
  try {
    const TJob copy = Job;
    FJobRoutine(copy);
    return;
  } catch (const std::exception& e) {
    escaped = e.what();
  } catch (...) {
    escaped = "unknown error in job " + std::to_string(Job.FID);
  }
  // The job did not report this itself: report it, count the job, go on with the slice.
  try {
    ReportJobError(escaped);
  } catch (...) {
    // The log refused the line; the job still has to count, or the cycle's count is short.
  }
  FinishedJobCount.fetch_add(1);
}

void TManThread::CheckThreadCount(std::int32_t AThreadCount) {
  if (AThreadCount < 1 || static_cast<std::size_t>(AThreadCount) > kMaxWaitObjects) {
    throw std::invalid_argument("TManThread: thread count must be 1 to " + std::to_string(kMaxWaitObjects) +
                                ", not " + std::to_string(AThreadCount));
  }
}

TManThread::TManThread(TWindowHandle AWnd, std::int32_t AThreadCount, const TJobs& AJobs,
                       TJobRoutine AJobRoutine) {
  CheckThreadCount(AThreadCount);
  // Reset before the first worker exists: a worker may finish a job before
  // the manager's own run even begins, and that job must count.
  FinishedJobCount.store(0);
  for (const TJobSlice& slice : SplitJobs(static_cast<std::int32_t>(AJobs.size()), AThreadCount)) {
    FThreads.push_back(std::make_unique<TJobThread>(AWnd, AJobs, slice.Start, slice.Count, AJobRoutine));
  }
  Start();
}

TManThread::TManThread(TWindowHandle AWnd, std::int32_t AThreadCount, std::int32_t AJobCount,
                       TJobMaker AMaker, TJobRoutine AJobRoutine) {
  CheckThreadCount(AThreadCount);
  FinishedJobCount.store(0);  // before the first worker, as above
  for (const TJobSlice& slice : SplitJobs(AJobCount, AThreadCount)) {
    FThreads.push_back(std::make_unique<TJobThread>(AWnd, AMaker, slice.Start, slice.Count, AJobRoutine));
  }
  Start();
}

TManThread::~TManThread() {
  // The run waits on the workers' events, so it has to end before they go.
  StopAndWait();
  // Stop them all before waiting for the first: a worker still running while
  // the ones before it are freed would start further jobs.
  for (auto& worker : FThreads) worker->Terminate();
  for (auto& worker : FThreads) worker.reset();
}

void TManThread::Execute() {
  std::vector<TEvent*> handles;
  handles.reserve(FThreads.size());
  for (const auto& worker : FThreads) handles.push_back(&worker->StopEvent());
  while (!Terminated() && !handles.empty()) {
    if (WaitForMultipleEvents(handles, true, std::chrono::milliseconds(100)) != TWaitResult::wrTimeout) break;
  }
}

}  // namespace ie::harness
