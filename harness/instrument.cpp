#include "harness/instrument.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <thread>

#include <imaging/image/file_buffer.h>
#include <imaging/platform/process.h>
#include <imaging/version.h>

#include "harness/job_log.h"
#include "harness/process_job.h"

namespace ie::harness {

namespace {

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

double MillisecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace

TRunInstrument::TRunInstrument(const TLoadTestOptions& Options, const THeadlessOptions& Headless,
                               std::function<void(const std::string&)> AppendLine,
                               std::function<void()> Flush)
    : fOptions(Options),
      fHeadless(Headless),
      fAppendLine(std::move(AppendLine)),
      fFlush(std::move(Flush)),
      fStartCpu(ProcessCpuTimes()),
      fCycleStartCpu(fStartCpu),
      fStarted(std::chrono::system_clock::now()) {
  fReport.Program = std::string("loadtest ") + ie::Version;
  fReport.Started = UtcNow();
  fReport.Machine = DescribeMachine();
  fReport.CyclesAsked = Options.Cycles;
  fReport.JobsPerCycle = Options.JobCount;
  fReport.Threads = Options.ThreadCount;
  fReport.OutputFolder = Options.OutputFolder.empty() ? ProgramFolder() + "Test" : Options.OutputFolder;
  fReport.Workload = Options.Workload;
  fReport.Verify = Headless.Verify;
  // Made before the first cycle, so that its reference page is not taken
  // for memory the cycles kept.
  if (Headless.Verify) {
    try {
      fVerifier = std::make_unique<TPageVerifier>(fOptions.Workload);
    } catch (const std::exception& e) {
      fVerifierError = std::string("the reference page could not be rendered: ") + e.what();
    }
  }
}

TRunInstrument::~TRunInstrument() = default;

TJobRoutine TRunInstrument::Wrap(TJobRoutine Inner) {
  return [this, Inner = std::move(Inner)](const TJob& Job) {
    const std::int32_t cycle = fCycle.load();
    const std::int64_t errorsBefore = JobErrorsReportedByThisThread();
    const auto start = std::chrono::steady_clock::now();
    try {
      Inner(Job);
    } catch (...) {
      // The worker reports and counts what escapes the job.
      Record({cycle, Job.FID, MillisecondsSince(start), true});
      throw;
    }
    Record({cycle, Job.FID, MillisecondsSince(start), JobErrorsReportedByThisThread() != errorsBefore});
  };
}

void TRunInstrument::Record(const TJobRecord& Job) {
  const std::lock_guard<std::mutex> guard(fLock);
  fReport.Jobs.push_back(Job);
}

std::int64_t TRunInstrument::CycleEnded(std::int32_t Cycle, std::int64_t Milliseconds, const TJobs& Jobs) {
  TCycleRecord c;
  c.Cycle = Cycle;
  c.Milliseconds = Milliseconds;
  c.EndSeconds = fSampler.Now();
  c.StartSeconds = std::max(0.0, c.EndSeconds - static_cast<double>(Milliseconds) / 1000.0);
  const TCpuTimes cpu = ProcessCpuTimes();
  c.CpuUser = cpu.User - fCycleStartCpu.User;
  c.CpuSystem = cpu.System - fCycleStartCpu.System;
  c.PeakResidentBytes = fSampler.PeakResidentSince(fCycleStartSeconds);
  std::vector<double> latencies;
  std::vector<TJob> good;
  {
    const std::lock_guard<std::mutex> guard(fLock);
    for (const TJobRecord& j : fReport.Jobs) {
      if (j.Cycle != Cycle) continue;
      ++c.Jobs;
      latencies.push_back(j.Milliseconds);
      if (j.Error) {
        ++c.JobErrors;
      } else if (j.Job >= 0 && static_cast<std::size_t>(j.Job) < Jobs.size()) {
        good.push_back(Jobs[static_cast<std::size_t>(j.Job)]);
      }
    }
  }
  c.Latency = LatencyOf(latencies);
  // Leak watch: what the cycle's jobs left behind, before verification opens anything.
  c.OpenFileDescriptors = OpenFileDescriptors();
  c.TemporaryFiles = TemporaryFilesPresent(IETempFolder(), fStarted);
  c.ResidentBytes = ResidentBytes();
  c.HeapBytes = HeapBytesInUse();
  fCycle.store(Cycle + 1);

  std::int64_t errorLines = 0;
  if (fHeadless.Verify) {
    fFlush();
    const auto start = std::chrono::steady_clock::now();
    std::vector<TPageCheck> checks = VerifyPages(Cycle, good);
    c.VerifyMilliseconds = MillisecondsSince(start);
    fReport.VerifyMilliseconds += c.VerifyMilliseconds;
    std::sort(checks.begin(), checks.end(),
              [](const TPageCheck& a, const TPageCheck& b) { return a.Job < b.Job; });
    for (const TPageCheck& check : checks) {
      ++c.VerifiedPages;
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
  c.PagesPerSecond = Milliseconds > 0 ? goodPages * 1000.0 / static_cast<double>(Milliseconds) : 0.0;
  fReport.Cycles.push_back(c);
  // The next cycle's figures start here, after the verification.
  fCycleStartCpu = ProcessCpuTimes();
  fCycleStartSeconds = fSampler.Now();
  return errorLines;
}

std::vector<TPageCheck> TRunInstrument::VerifyPages(std::int32_t Cycle, const std::vector<TJob>& Jobs) {
  std::vector<TPageCheck> checks(Jobs.size());
  for (std::size_t i = 0; i < Jobs.size(); ++i) {
    checks[i].Cycle = Cycle;
    checks[i].Job = Jobs[i].FID;
    checks[i].File = JobFileName(Jobs[i]);
    checks[i].What = fVerifierError;
  }
  if (!fVerifier) return checks;
  // The pages are judged in parallel, one per core; the verifier is read-only.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < checks.size(); i = next++) {
      const TVerifyResult r = fVerifier->Check(checks[i].File);
      checks[i].Ok = r.Ok;
      checks[i].PsnrDb = r.PsnrDb;
      checks[i].What = r.What;
    }
  };
  const unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < cores && t < checks.size(); ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  return checks;
}

TRunReport TRunInstrument::Finish(const TLoadTestStats& Stats, double Seconds, bool Interrupted,
                                  int ExitCode) {
  fSampler.Stop();
  TRunReport report = fReport;
  report.Samples = fSampler.Samples();
  const TCpuTimes cpu = ProcessCpuTimes();
  report.CpuUser = cpu.User - fStartCpu.User;
  report.CpuSystem = cpu.System - fStartCpu.System;
  report.Seconds = Seconds;
  report.PeakResidentBytes = PeakResidentBytes();
  report.JobsFinished = Stats.JobsFinished;
  report.Errors = Stats.ErrorLines;
  report.Pages = Stats.JobsFinished - Stats.ErrorLines;
  report.Interrupted = Interrupted;
  report.ExitCode = ExitCode;
  report.Warnings = LeakWarnings(report.Cycles);
  return report;
}

}  // namespace ie::harness
