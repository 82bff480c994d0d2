/*
 * Records a load-test run for its report. Wrap turns each job routine into one that times the job,
 * stamps its phases, notes any error and the size of the file it wrote, and stores a record under
 * a lock from any worker thread. CycleEnded folds a cycle's records into a cycle record with
 * latency, CPU, memory and leak-watch figures, and can read the pages back through the page
 * checker. Finish stops the sampler and builds the whole-run report, taking out the CPU time and
 * memory of a verifier that runs in this process. The calls go in this order: construct before the
 * first cycle, Wrap the routine, call CycleStarting and CycleEnded around each cycle once its
 * threads have ended, and call Finish last.
 */
#include "harness/instrument.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iterator>
#include <thread>

#include <imaging/image/file_buffer.h>
#include <imaging/platform/process.h>
#include <imaging/version.h>

#include "harness/job_log.h"
#include "harness/process_job.h"
#include "harness/provenance.h"

namespace ie::harness {

namespace {

// Gives the wall-clock time in UTC to the second, as year-month-day, then "T", hour:minute:second
// and "Z". That is 20 characters plus the terminator, which fits the 32-byte buffer. gmtime_r
// writes into the local tm rather than a shared one.
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// Uses the steady clock, so changes to the wall clock do not skew the result.
double MillisecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace

// fCheckerUsageAtStart reads fChecker, so the checker must exist first. Finish subtracts that
// starting usage, so the checker's own start-up is not charged to the run. The first cycle's CPU
// time counts from construction, because fCycleStartCpu starts equal to fStartCpu.
TRunInstrument::TRunInstrument(const TLoadTestOptions& Options, const THeadlessOptions& Headless,
                               std::function<void(const std::string&)> AppendLine,
                               std::function<void()> Flush)
    : fOptions(Options),
      fHeadless(Headless),
      fAppendLine(std::move(AppendLine)),
      fFlush(std::move(Flush)),
      // Made before the first cycle, so that its reference page is not taken
      // for memory the cycles kept.
      fChecker(Headless.Verify ? StartPageChecker(Options.Workload) : nullptr),
      fCheckerUsageAtStart(fChecker ? fChecker->Usage() : TVerifierUsage{}),
      fStartCpu(ProcessCpuTimes()),
      fCycleStartCpu(fStartCpu),
      fStarted(std::chrono::system_clock::now()) {
  fReport.Program = std::string("loadtest ") + ie::Version;
  fReport.Started = UtcNow();
  fReport.Machine = DescribeMachine();
  fReport.CyclesAsked = Options.Cycles;
  fReport.JobsPerCycle = Options.JobCount;
  fReport.Threads = Options.ThreadCount;
  // The report names the folder actually used, including the default when none was given.
  fReport.OutputFolder = Options.OutputFolder.empty() ? DefaultOutputFolder() : Options.OutputFolder;
  fReport.Workload = Options.Workload;
  fReport.Verify = Headless.Verify;
  fReport.TimelineCycle = Headless.TimelineCycle;
  fReport.VerifySeparate = fChecker && fChecker->Separate();
  fReport.Provenance = DescribeProvenance(fReport.Machine, IETempFolder(), fReport.OutputFolder);
  // At most 64 slices, whatever the number of jobs: a job's worker is looked up, not stored.
  fSlices = SplitJobs(Options.JobCount, Options.ThreadCount);
}

// Needs fSlices sorted by Start. upper_bound finds the first slice that starts after Job, and the
// slice before it is the only one that can hold Job. Example: slices start at 0, 3 and 6, each
// with 3 jobs; job 4 stops at the slice starting at 6, steps back to slice 1, and 4 < 6, so the
// worker is 1. A job outside every slice gives 0.
std::int32_t TRunInstrument::WorkerOf(std::int32_t Job) const noexcept {
  const auto after = std::upper_bound(fSlices.begin(), fSlices.end(), Job,
                                      [](std::int32_t j, const TJobSlice& s) { return j < s.Start; });
  if (after == fSlices.begin()) return 0;
  const auto slice = std::prev(after);
  return Job < slice->Start + slice->Count ? static_cast<std::int32_t>(slice - fSlices.begin()) : 0;
}

TRunInstrument::~TRunInstrument() = default;

TJobRoutine TRunInstrument::Wrap(TJobRoutine Inner) {
  // The routine captures this, so the instrument must outlive every job it runs. The cycle is read
  // when the job starts, so a late job keeps its own cycle number.
  return [this, Inner = std::move(Inner)](const TJob& Job) {
    const std::int32_t cycle = fCycle.load();
    const std::int64_t errorsBefore = JobErrorsReportedByThisThread();
    TJobPhaseStamps stamps;
    try {
      // The recording lives only for Inner's call, so the stamps cover the job alone.
      const TJobPhaseRecording recording(stamps);
      Inner(Job);
    } catch (const std::exception& e) {
      // The worker reports and counts what escapes the job.
      TJobRecord r = MakeRecord(cycle, Job, stamps, std::chrono::steady_clock::now());
      r.Error = true;
      r.ErrorText = e.what();
      Record(std::move(r));
      // The error is recorded first and then rethrown, so the worker still sees, reports and
      // counts it.
      throw;
    } catch (...) {
      TJobRecord r = MakeRecord(cycle, Job, stamps, std::chrono::steady_clock::now());
      r.Error = true;
      r.ErrorText = "unknown error in job " + std::to_string(Job.FID);
      Record(std::move(r));
      throw;
    }
    TJobRecord r = MakeRecord(cycle, Job, stamps, std::chrono::steady_clock::now());
    // A job can report an error without throwing; this thread's error count rising shows that it
    // did.
    if (JobErrorsReportedByThisThread() != errorsBefore) {
      r.Error = true;
      r.ErrorText = LastJobErrorOfThisThread();
    } else {
      // Outside the job's own time: the size of the file it wrote.
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(JobFileName(Job), ec);
      // A missing or unreadable file counts as 0 bytes instead of failing the record.
      r.Bytes = ec ? 0 : static_cast<std::int64_t>(size);
    }
    Record(std::move(r));
  };
}

TJobRecord TRunInstrument::MakeRecord(std::int32_t Cycle, const TJob& Job, const TJobPhaseStamps& Stamps,
                                      std::chrono::steady_clock::time_point End) const {
  TJobRecord r;
  r.Cycle = Cycle;
  r.Job = Job.FID;
  r.Thread = WorkerOf(Job.FID);
  // Latency runs from the first phase stamp to End; the start and end seconds sit on the sampler's
  // timeline.
  r.Milliseconds = std::chrono::duration<double, std::milli>(End - Stamps.Start).count();
  r.StartSeconds = fSampler.SecondsAt(Stamps.Start);
  r.EndSeconds = fSampler.SecondsAt(End);
  r.PhaseMilliseconds = Stamps.Milliseconds();
  return r;
}

// Workers call this at the same time, so the lock guards fReport.Jobs.
void TRunInstrument::Record(TJobRecord Job) {
  const std::lock_guard<std::mutex> guard(fLock);
  fReport.Jobs.push_back(std::move(Job));
}

// CycleEnded treats a negative fCycleTimeStarted as "not set".
void TRunInstrument::CycleStarting(std::int32_t /*Cycle*/) { fCycleTimeStarted = fSampler.Now(); }

std::int64_t TRunInstrument::CycleEnded(std::int32_t Cycle, std::int64_t Milliseconds,
                                        const TJobMaker& Jobs) {
  TCycleRecord c;
  c.Cycle = Cycle;
  c.Milliseconds = Milliseconds;
  c.EndSeconds = fSampler.Now();
  // Without CycleStarting, the start is estimated as end minus duration, clamped at 0. Example: an
  // end at 2.5 s with 4000 ms gives 0.
  c.StartSeconds = fCycleTimeStarted >= 0
                       ? fCycleTimeStarted
                       : std::max(0.0, c.EndSeconds - static_cast<double>(Milliseconds) / 1000.0);
  fCycleTimeStarted = -1;
  const TCpuTimes cpu = ProcessCpuTimes();
  c.CpuUser = cpu.User - fCycleStartCpu.User;
  c.CpuSystem = cpu.System - fCycleStartCpu.System;
  c.PeakResidentBytes = fSampler.PeakResidentSince(fCycleStartSeconds);
  std::vector<double> latencies;
  std::vector<TJob> good;  // the pages to verify
  {
    const std::lock_guard<std::mutex> guard(fLock);
    // The cycle's threads have ended: its records are the ones since the last cycle's end.
    for (std::size_t i = fFirstJobOfCycle; i < fReport.Jobs.size(); ++i) {
      const TJobRecord& j = fReport.Jobs[i];
      if (j.Cycle != Cycle) continue;
      ++c.Jobs;
      latencies.push_back(j.Milliseconds);
      c.BytesWritten += j.Bytes;
      if (j.Error) {
        ++c.JobErrors;
      } else if (fHeadless.Verify && j.Job >= 0 && j.Job < fOptions.JobCount) {
        good.push_back(Jobs(j.Job));
      }
    }
    fFirstJobOfCycle = fReport.Jobs.size();
  }
  c.Latency = LatencyOf(latencies);
  // Leak watch: what the cycle's jobs left behind, before verification opens anything.
  c.OpenFileDescriptors = OpenFileDescriptors();
  c.TemporaryFiles = TemporaryFilesPresent(IETempFolder(), fStarted);
  c.ResidentBytes = ResidentBytes();
  c.HeapBytes = HeapBytesInUse();
  // Jobs that start from here on are stamped with the next cycle.
  fCycle.store(Cycle + 1);

  std::int64_t errorLines = 0;
  if (fHeadless.Verify) {
    // fFlush is called before the possibly long verification.
    fFlush();
    const auto start = std::chrono::steady_clock::now();
    std::vector<TPageCheck> checks = VerifyPages(Cycle, good);
    c.VerifyMilliseconds = MillisecondsSince(start);
    fReport.VerifyMilliseconds += c.VerifyMilliseconds;
    // Sorting by job puts the error lines and stored checks in job order, whatever order the
    // checker returns.
    std::sort(checks.begin(), checks.end(),
              [](const TPageCheck& a, const TPageCheck& b) { return a.Job < b.Job; });
    for (const TPageCheck& check : checks) {
      ++c.VerifiedPages;
      // A negative MinPsnrDb means no value yet, and a negative PsnrDb is never taken.
      if (check.PsnrDb >= 0 && (c.MinPsnrDb < 0 || check.PsnrDb < c.MinPsnrDb)) c.MinPsnrDb = check.PsnrDb;
      if (check.Ok) continue;
      ++c.VerifyFailures;
      ++fFailed;
      fAppendLine("Error:page of job " + std::to_string(check.Job) + " (" + check.File +
                  ") failed verification: " + check.What);
      ++errorLines;
    }
    fReport.Checks.insert(fReport.Checks.end(), checks.begin(), checks.end());
  }
  const std::int32_t goodPages = c.Jobs - c.JobErrors - c.VerifyFailures;
  // Example: 10 jobs, 1 job error and 1 failed page in 2000 ms give 8 * 1000 / 2000 = 4. A
  // duration of 0 gives 0.
  c.PagesPerSecond = Milliseconds > 0 ? goodPages * 1000.0 / static_cast<double>(Milliseconds) : 0.0;
  fReport.Cycles.push_back(c);
  // The next cycle's figures start here, after the verification.
  fCycleStartCpu = ProcessCpuTimes();
  fCycleStartSeconds = fSampler.Now();
  return errorLines;
}

std::vector<TPageCheck> TRunInstrument::VerifyPages(std::int32_t Cycle, const std::vector<TJob>& Jobs) {
  std::vector<TPageCheck> checks(Jobs.size());
  std::vector<std::string> files(Jobs.size());
  for (std::size_t i = 0; i < Jobs.size(); ++i) files[i] = JobFileName(Jobs[i]);
  // Results are matched to jobs by index, one per file in files' order.
  const std::vector<TVerifyResult> results = fChecker->Check(files);
  for (std::size_t i = 0; i < Jobs.size(); ++i) {
    checks[i].Cycle = Cycle;
    checks[i].Job = Jobs[i].FID;
    checks[i].File = files[i];
    checks[i].Ok = results[i].Ok;
    checks[i].PsnrDb = results[i].PsnrDb;
    checks[i].What = results[i].What;
  }
  return checks;
}

TRunReport TRunInstrument::Finish(const TLoadTestStats& Stats, double Seconds, bool Interrupted,
                                  int ExitCode) {
  fSampler.Stop();
  // Works on a copy, so fReport is not changed by building the report.
  TRunReport report = fReport;
  report.Samples = fSampler.Samples();
  const TCpuTimes cpu = ProcessCpuTimes();
  report.CpuUser = cpu.User - fStartCpu.User;
  report.CpuSystem = cpu.System - fStartCpu.System;
  if (fChecker) {
    const TVerifierUsage usage = fChecker->Usage();
    report.VerifyCpuUser = usage.CpuUser;
    report.VerifyCpuSystem = usage.CpuSystem;
    report.VerifyPeakResidentBytes = usage.PeakResidentBytes;
    // A verifier in this process spent its CPU time here: it is not the run's.
    if (!fChecker->Separate()) {
      // Example: 10 s of run user time while the verifier went from 0.5 s to 3 s gives 7.5 s. The
      // result is clamped at 0.
      report.CpuUser = std::max(0.0, report.CpuUser - (usage.CpuUser - fCheckerUsageAtStart.CpuUser));
      report.CpuSystem = std::max(0.0, report.CpuSystem - (usage.CpuSystem - fCheckerUsageAtStart.CpuSystem));
    }
  }
  for (const TCycleRecord& c : report.Cycles) report.BytesWritten += c.BytesWritten;
  report.Seconds = Seconds;
  report.PeakResidentBytes = PeakResidentBytes();
  if (fChecker && !fChecker->Separate()) {
    // The process's own peak holds the verifier's; the cycles' samples do not.
    report.PeakResidentBytes = 0;
    // The largest cycle peak then stands for the run, since the cycles' samples leave out the
    // verifier.
    for (const TCycleRecord& c : report.Cycles)
      report.PeakResidentBytes = std::max(report.PeakResidentBytes, c.PeakResidentBytes);
  }
  report.JobsFinished = Stats.JobsFinished;
  report.Errors = Stats.ErrorLines;
  report.Pages = GoodPages(Stats);
  report.Interrupted = Interrupted;
  report.ExitCode = ExitCode;
  report.Warnings = LeakWarnings(report.Cycles);
  return report;
}

}  // namespace ie::harness
