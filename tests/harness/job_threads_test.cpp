/*
 * Tests the job-thread harness. SplitJobs cuts a job count into contiguous per-worker slices, and
 * TManThread runs each slice on its own worker, taking jobs either from a list held up front or
 * from a maker called for each index. The tests share the global FinishedJobCount, which the
 * manager resets at the start of each cycle. The stop tests hold workers mid-job with Gate, call
 * Terminate, wait on the manager's handle and then free it, checking what freeing waits for. Job
 * errors reach LogCapture only when the main thread runs them, in WaitFor or while freeing.
 */
#include "harness/job_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/job_log.h"
#include "harness/log_capture.h"
#include "harness/watchdog.h"

namespace ie::harness {

using namespace std::chrono_literals;

namespace {

// Each job's FKSBH is its FID as text, so a routine can check FKSBH == to_string(FID) to detect a
// job handed to it from the wrong index.
TJobs MakeJobs(std::int32_t Count) {
  TJobs jobs(static_cast<std::size_t>(Count));
  for (std::int32_t j = 0; j < Count; ++j) {
    jobs[static_cast<std::size_t>(j)].FID = j;
    jobs[static_cast<std::size_t>(j)].FKSBH = std::to_string(j);
    jobs[static_cast<std::size_t>(j)].FSavePath = "/nowhere";
  }
  return jobs;
}

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  // The flag is set under the lock before notifying, so a job checking the predicate cannot miss
  // the change; notify_all releases every waiting job at once.
  void Open() {
    {
      const std::lock_guard<std::mutex> guard(fLock);
      fOpen = true;
    }
    fChanged.notify_all();
  }
  // The predicate form returns at once if Open already ran, and it also survives spurious wakeups.
  void Pass() {
    std::unique_lock<std::mutex> lock(fLock);
    fChanged.wait(lock, [this] { return fOpen; });
  }

 private:
  std::mutex fLock;
  std::condition_variable fChanged;
  bool fOpen = false;
};

// Polls every 1 ms with no timeout of its own, so a condition that never comes true hangs the
// test.
void WaitUntil(const std::function<bool()>& Condition) {
  while (!Condition()) std::this_thread::sleep_for(1ms);
}

}  // namespace

TEST(SplitJobs, GivesContiguousSlicesWithTheRemainderToTheFirstWorkers) {
  struct Case {
    std::int32_t jobs;
    std::int32_t threads;
    std::vector<TJobSlice> slices;
  };
  // For 101 jobs over 7 threads, 101 = 7*14 + 3, so the first three slices get 15 and the rest 14,
  // starting at 0, 15, 30, 45, 59, 73 and 87. With fewer jobs than threads (3 over 7), only three
  // slices of one job are made. Zero jobs or zero threads give no slices.
  const std::vector<Case> cases = {
      {101, 7, {{0, 15}, {15, 15}, {30, 15}, {45, 14}, {59, 14}, {73, 14}, {87, 14}}},
      {3, 7, {{0, 1}, {1, 1}, {2, 1}}},
      {14, 7, {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 2}}},
      {1, 1, {{0, 1}}},
      {5, 1, {{0, 5}}},
      {0, 7, {}},
      {5, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs, " + std::to_string(c.threads) + " threads");
    EXPECT_EQ(SplitJobs(c.jobs, c.threads), c.slices);
  }
}

TEST(ManThread, RunsEveryJobOnceOnTheWorkerOfItsSliceInOrder) {
  struct Case {
    std::int32_t jobs;
    std::int32_t threads;
  };
  // 130 over 64 is 64*2 + 2, so the first two workers run three jobs and the rest two; 64 is the
  // largest thread count accepted.
  constexpr std::array<Case, 4> cases = {{{101, 7}, {3, 7}, {14, 7}, {130, 64}}};
  // The same for a list held up front and one made job by job.
  for (const bool made : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.jobs) + " jobs, " + std::to_string(c.threads) + " threads" +
                   (made ? ", made as they run" : ""));
      std::mutex lock;
      std::map<std::thread::id, std::vector<std::int32_t>> byWorker;
      // Starting below zero lets the later check prove that the manager resets the count to 0
      // rather than adding to a leftover value.
      FinishedJobCount = -50;
      {
        // The routine runs on the workers, so byWorker is guarded. The enclosing block frees the
        // manager before byWorker is read.
        const TJobRoutine routine = [&](const TJob& job) {
          {
            const std::lock_guard<std::mutex> guard(lock);
            byWorker[std::this_thread::get_id()].push_back(job.FID);
          }
          FinishedJobCount.fetch_add(1);
        };
        const TJobs list = MakeJobs(c.jobs);
        // The made variant gets only the count and a maker that copies the job at index i. Both
        // variants must give identical slices.
        auto manager =
            made ? std::make_unique<TManThread>(
                       nullptr, c.threads, c.jobs,
                       [&list](std::int32_t i) { return list[static_cast<std::size_t>(i)]; }, routine)
                 : std::make_unique<TManThread>(nullptr, c.threads, list, routine);
        ASSERT_EQ(manager->Handle().WaitFor(10s), TWaitResult::wrSignaled);
        EXPECT_FALSE(manager->Terminated());
      }
      EXPECT_EQ(FinishedJobCount.load(), c.jobs) << "the count starts at 0 for the cycle";

      std::vector<TJobSlice> ran;
      // A worker's FIDs must be consecutive, so its first FID and its count form a slice. After
      // sorting by Start, matching SplitJobs proves each worker ran exactly its own slice, in
      // order.
      for (const auto& [worker, fids] : byWorker) {
        for (std::size_t i = 1; i < fids.size(); ++i) ASSERT_EQ(fids[i], fids[i - 1] + 1);
        ran.push_back({fids.front(), static_cast<std::int32_t>(fids.size())});
      }
      std::sort(ran.begin(), ran.end(),
                [](const TJobSlice& a, const TJobSlice& b) { return a.Start < b.Start; });
      EXPECT_EQ(ran, SplitJobs(c.jobs, c.threads));
    }
}

// A cycle of a million jobs holds none of them before it runs them: each
// is made on its worker just before it runs, and a stopped cycle makes no
// more than it ran.
TEST(ManThread, AMadeListMakesEachJobJustBeforeItRuns) {
  std::atomic<std::int32_t> made{0};
  std::atomic<std::int32_t> ran{0};
  std::atomic<bool> aheadOfItsJob{false};
  FinishedJobCount = 0;
  {
    TManThread manager(
        nullptr, 2, 1'000'000,
        [&](std::int32_t i) {
          ++made;
          TJob job;
          job.FID = i;
          job.FKSBH = std::to_string(i);
          return job;
        },
        [&](const TJob& job) {
          // With two workers, each may hold one job made but not yet run, so made exceeding ran +
          // 2 means some worker made jobs ahead of time.
          if (made.load() > ran.load() + 2)
            aheadOfItsJob = true;  // at most one made and not yet run per worker
          ++ran;
          EXPECT_EQ(job.FKSBH, std::to_string(job.FID));
          FinishedJobCount.fetch_add(1);
          // Slowing jobs after 40 keeps the cycle far from its million jobs when Terminate lands.
          if (ran.load() >= 40) std::this_thread::sleep_for(1ms);
        });
    WaitUntil([&] { return ran.load() >= 40; });
    manager.Terminate();
  }
  EXPECT_FALSE(aheadOfItsJob.load());
  // Fewer than 1000 made shows the stop ended making jobs long before the count.
  EXPECT_LT(made.load(), 1000);
  EXPECT_EQ(made.load(), ran.load()) << "every job made was run";
}

TEST(ManThread, RejectsThreadCountsTheWaitCannotServe) {
  // The 130-over-64 case above shows that 64 is accepted; 65, 0 and -1 must throw.
  for (const std::int32_t threads : {0, -1, 65}) {
    SCOPED_TRACE(threads);
    EXPECT_THROW(TManThread(nullptr, threads, MakeJobs(3), [](const TJob&) {}), std::invalid_argument);
  }
}

TEST(ManThread, WithoutJobsEndsAtOnce) {
  // The routine fails the test if it is ever called. The handle still signals, and no worker is
  // created.
  TManThread manager(nullptr, 7, {}, [](const TJob&) { FAIL() << "no job to run"; });
  EXPECT_EQ(manager.Handle().WaitFor(10s), TWaitResult::wrSignaled);
  EXPECT_EQ(manager.WorkerCount(), 0u);
}

TEST(JobThread, RefusesASliceOutsideTheList) {
  const TJobs jobs = MakeJobs(5);
  struct Case {
    std::int32_t start;
    std::int32_t count;
  };
  // A start of 4 plus a count of 2 runs past the five jobs; a negative start or count is refused
  // as well.
  constexpr std::array<Case, 3> cases = {{{4, 2}, {-1, 1}, {0, -1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
    EXPECT_THROW(TJobThread(nullptr, jobs, c.start, c.count, [](const TJob&) {}), std::out_of_range);
  }
}

TEST(ManThread, StopWhileWorkersAreBusyEndsTheManagerAndLetsCurrentJobsFinish) {
  const TWatchdog watchdog("stopping busy workers");
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto manager = std::make_unique<TManThread>(nullptr, 7, MakeJobs(101), [&](const TJob&) {
    ++started;
    gate.Pass();
    ++finished;
    FinishedJobCount.fetch_add(1);
  });
  // All seven workers are now blocked in Pass, each on the first job of its slice.
  WaitUntil([&] { return started.load() == 7; });

  manager->Terminate();
  // The manager polls its flag every 100 ms; allow for a slow machine.
  EXPECT_EQ(manager->Handle().WaitFor(2s), TWaitResult::wrSignaled);
  EXPECT_EQ(finished.load(), 0) << "ending the manager does not wait for jobs";

  // The opener releases the gate 50 ms into reset. The checks below show that reset blocked until
  // then and that the jobs in progress then completed.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.Open();
  });
  manager.reset();
  EXPECT_EQ(finished.load(), 7) << "freeing returned only after the jobs in progress ended";
  EXPECT_EQ(started.load(), 7) << "no worker started a further job";
  opener.join();
}

TEST(JobThread, AnEscapingErrorIsReportedAndCountedAndTheSliceGoesOn) {
  const LogCapture log;
  std::atomic<int> ran{0};
  auto manager = std::make_unique<TManThread>(nullptr, 2, MakeJobs(6), [&](const TJob& job) {
    ++ran;
    // Job 1 escapes with a std::exception and job 4 with a thrown int. The int has no message, so
    // its report names the job instead.
    if (job.FID == 1) throw std::runtime_error("disk on fire");
    if (job.FID == 4) throw 42;
    FinishedJobCount.fetch_add(1);
  });
  // Reports wait for the main thread; WaitFor runs them.
  manager->WaitFor();
  EXPECT_FALSE(manager->Terminated()) << "the manager's wait succeeded: every worker signalled";
  manager.reset();
  EXPECT_EQ(ran.load(), 6);
  // Only four routines reach fetch_add, yet the count is 6, so the harness also counts each job
  // that ended in an error.
  EXPECT_EQ(FinishedJobCount.load(), 6);
  std::vector<std::string> lines = log.Lines;
  // The two workers report in either order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Error:disk on fire", "Error:unknown error in job 4"}));
}

TEST(ManThread, FreeingWhileAJobReportsThroughTheMainThreadDoesNotDeadlock) {
  const TWatchdog watchdog("freeing threads blocked in a report");
  const LogCapture log;
  Gate freeing;
  std::atomic<int> started{0};
  // Once the gate opens after Terminate, job 0 throws and jobs 1 and 2 report. All three reports
  // need the main thread, so reset must run them while it waits or it would never return. The
  // count is 3: two from the routine, plus job 0 counted for its error.
  auto manager = std::make_unique<TManThread>(nullptr, 3, MakeJobs(3), [&](const TJob& job) {
    ++started;
    freeing.Pass();
    if (job.FID == 0) throw std::runtime_error("late");
    ReportJobError("reported " + std::to_string(job.FID));
    FinishedJobCount.fetch_add(1);
  });
  WaitUntil([&] { return started.load() == 3; });
  manager->Terminate();
  EXPECT_EQ(manager->Handle().WaitFor(2s), TWaitResult::wrSignaled);
  freeing.Open();
  manager.reset();  // the workers now block in their reports until this thread runs them
  std::vector<std::string> lines = log.Lines;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Error:late", "Error:reported 1", "Error:reported 2"}));
  EXPECT_EQ(FinishedJobCount.load(), 3);
}

}  // namespace ie::harness
