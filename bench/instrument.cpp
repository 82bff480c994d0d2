// What the headless run's measuring costs each job, beside what a job costs:
// the overhead of the per-job records and phase stamps on pages/s.
//
// BM_InstrumentedEmptyJob runs the run's own wrapper (TRunInstrument::Wrap:
// the phase recording, the stamps, the file's size, the record kept under a
// lock) around a job that does nothing but stamp its five phases; its file
// exists, so the size is read as in a real run. BM_BareEmptyJob is the same
// job called straight. Their difference is the instrument's cost per job.
// BM_TestPageJob is the default job (3000 x 2000, JPEG 80) bare and wrapped,
// in alternating order, on this thread: the instrument's cost over the
// job's time is its share of pages/s, since the workers run jobs back to
// back. The machine's load average is in the context lines.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <imaging/canvas/canvas.h>

#include "harness/instrument.h"
#include "harness/job_phases.h"
#include "harness/process_job.h"
#include "harness/workload.h"

namespace ie::harness {

namespace fs = std::filesystem;

namespace {

// A fresh folder under the system temp dir, removed with everything in it.
class TTempDir {
 public:
  TTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bench-instrument-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    fPath = tmpl;
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  ~TTempDir() { fs::remove_all(fPath); }
  const fs::path& Path() const { return fPath; }

 private:
  fs::path fPath;
};

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// The one-minute load average now, as a counter of the benchmark.
double Load1() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void EmptyJob(const TJob&) {
  for (int p = 0; p < kJobPhaseCount; ++p) StampJobPhase(static_cast<TJobPhase>(p));
  FinishedJobCount.fetch_add(1);
}

TJob JobIn(const fs::path& Folder) {
  TJob job;
  job.FID = 3;
  job.FKSBH = std::to_string(job.FID);
  job.FSavePath = Folder.string();
  return job;
}

// A run's instrument as RunHeadless makes it, for one cycle of 101 jobs.
struct TBenchInstrument {
  explicit TBenchInstrument(const fs::path& Folder) {
    options.OutputFolder = Folder.string();
    instrument = std::make_unique<TRunInstrument>(
        options, THeadlessOptions{}, [](const std::string&) {}, [] {});
  }
  TLoadTestOptions options;
  std::unique_ptr<TRunInstrument> instrument;
};

void BM_BareEmptyJob(benchmark::State& state) {
  TTempDir dir;
  const TJob job = JobIn(dir.Path());
  const TJobRoutine routine = EmptyJob;
  for (auto _ : state) routine(job);
  state.counters["load1"] = Load1();
}
BENCHMARK(BM_BareEmptyJob)->Iterations(200000);

void BM_InstrumentedEmptyJob(benchmark::State& state) {
  TTempDir dir;
  const TJob job = JobIn(dir.Path());
  std::ofstream(JobFileName(job)) << std::string(388904, 'x');
  TBenchInstrument bench(dir.Path());
  const TJobRoutine routine = bench.instrument->Wrap(EmptyJob);
  for (auto _ : state) routine(job);
  state.counters["load1"] = Load1();
}
BENCHMARK(BM_InstrumentedEmptyJob)->Iterations(200000);

// Arg 0: bare; 1: wrapped. Both in one family, repeated, so a load change
// hits both alike.
void BM_TestPageJob(benchmark::State& state) {
  TTempDir dir;
  const TJob job = JobIn(dir.Path());
  TBenchInstrument bench(dir.Path());
  const TJobRoutine routine =
      state.range(0) == 0 ? TJobRoutine(ProcessJob) : bench.instrument->Wrap(ProcessJob);
  for (auto _ : state) routine(job);
  state.SetLabel(state.range(0) == 0 ? "bare" : "wrapped");
  state.counters["load1"] = Load1();
}
BENCHMARK(BM_TestPageJob)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(8)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

}  // namespace ie::harness

int main(int argc, char** argv) {
  benchmark::AddCustomContext("loadavg at the start", ie::harness::LoadAverage());
  ie::InitTextEngine();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
