// One load test job (ProcessJob into a temp folder) beside its parts: render
// the page, append it to a new list (a new temporary file), copy it back out,
// encode it, write the TIFF page, free the list; and beside the floor it is
// judged against: a bare libjpeg-turbo encode of the same page (quality 80,
// B, G, R rows in, YCbCr 2x2 out), plus one plain write of the page's 18 MB.
//
// BM_JobVsBareEncode runs real cycles (new worker threads, one new list and
// temporary file per job, the full copy out, the file written) on 1 and 7
// threads and, in the same iteration, the bare encode of the same page on as
// many threads; it reports the process CPU time and the wall time per job of
// both and their CPU ratio (target: at most 2.4). CPU time is the figure to
// go by on a shared machine: wall time depends on what else runs.
// BM_EncodeOnly101Pages is the in-process encode-only rate that
// bench/headless_vs_encode.sh sets the headless load test against.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/multi_bitmap.h>
#include <imaging/image/params.h>
#include <imaging/io/multi_io.h>
#include <imaging/jpeg/encoder.h>
#include <imaging/platform/thread.h>
#include <imaging/streams/file_stream.h>
#include <imaging/streams/memory_stream.h>
#include <imaging/streams/progress.h>
#include <imaging/tiff/page_writer.h>
#include "bare_jpeg.h"
#include "harness/job_log.h"
#include "harness/job_threads.h"
#include "harness/process_job.h"
#include "harness/test_page.h"
#include "support/temp_dir.h"

namespace ie::harness {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kPageBytes = std::int64_t{TestPageWidth} * TestPageHeight * 3;

using testsupport::TTempDir;

std::unique_ptr<TIEBitmap> RenderPage() {
  auto page = std::make_unique<TIEBitmap>(TestPageWidth, TestPageHeight, clWhite, 255);
  DrawTestPageText(*page);
  return page;
}

// The rendered page, made once and shared by the part benchmarks.
TIEBitmap& TestPage() {
  static const std::unique_ptr<TIEBitmap> page = RenderPage();
  return *page;
}

void SetJPEGCompression(TIOParams& Params) {
  Params.SetTIFF_Compression(ioTIFF_JPEG);
  Params.SetTIFF_JPEGQuality(80);
  Params.SetJPEG_Quality(80);
}

// The whole job, as a worker runs it. An "Error:" line fails the benchmark.
void BM_ProcessJob(benchmark::State& state) {
  TTempDir dir;
  std::string error;
  const TLogAppender previous = SetJobLogAppender([&error](const std::string& line) { error = line; });
  TJob job;
  job.FID = 0;
  job.FKSBH = "0";
  job.FSavePath = dir.Path().string();
  std::uintmax_t fileSize = 0;
  for (auto _ : state) {
    ProcessJob(job);
    state.PauseTiming();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    fileSize = fs::file_size(JobFileName(job));
    fs::remove(JobFileName(job));
    state.ResumeTiming();
  }
  SetJobLogAppender(previous);
  state.counters["tiff_bytes"] = static_cast<double>(fileSize);
}
BENCHMARK(BM_ProcessJob)->Unit(benchmark::kMillisecond)->UseRealTime();

// Part 1: a white page made and its title and 80 lines drawn.
void BM_RenderPage(benchmark::State& state) {
  for (auto _ : state) {
    auto page = RenderPage();
    benchmark::DoNotOptimize(page->ScanLine(0));
  }
}
BENCHMARK(BM_RenderPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Part 2: the page copied into a list's block store. As in the job, each
// time a new list (so a new store file, written from empty) that goes again
// afterwards; and, for comparison, appends into a list kept alive, whose store
// reuses the space of the image deleted before.
void BM_AppendToNewList(benchmark::State& state) {
  TIEBitmap& page = TestPage();
  for (auto _ : state) {
    TIEMultiBitmap list;
    list.AppendImage(page);
  }
}
BENCHMARK(BM_AppendToNewList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AppendToKeptList(benchmark::State& state) {
  TIEBitmap& page = TestPage();
  TIEMultiBitmap list;
  for (auto _ : state) {
    list.AppendImage(page);
    state.PauseTiming();
    list.DeleteImage(0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppendToKeptList)->Unit(benchmark::kMillisecond)->UseRealTime();

// Part 3: the stored page copied back out into a bitmap from a list kept
// alive, whose block stays mapped after the first time: the copy alone,
// without the read a job pays (BM_CopyOutOfNewList has it).
void BM_CopyOutOfList(benchmark::State& state) {
  TIEMultiBitmap list;
  list.AppendImage(TestPage());
  for (auto _ : state) {
    TIEBitmap copy;
    list.CopyToIEBitmap(0, copy);
    benchmark::DoNotOptimize(copy.ScanLine(0));
  }
}
BENCHMARK(BM_CopyOutOfList)->Unit(benchmark::kMillisecond)->UseRealTime();

// Part 4: the page encoded as JPEG at quality 80 into memory.
void BM_EncodeJPEG(benchmark::State& state) {
  TIEBitmap& page = TestPage();
  TIOParams params;
  SetJPEGCompression(params);
  TMemoryStream stream;
  stream.SetSize(8 << 20);
  std::int64_t size = 0;
  for (auto _ : state) {
    stream.SetPosition(0);
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    EncodeJPEG(stream, page, params, progress);
    size = stream.Position();
    benchmark::DoNotOptimize(stream.Memory());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeJPEG)->Unit(benchmark::kMillisecond)->UseRealTime();

// Part 5: the page written as a new JPEG-compressed TIFF file (this includes
// its encode: the writer encodes the page itself).
void BM_WriteTIFFPage(benchmark::State& state) {
  TTempDir dir;
  const std::string fileName = (dir.Path() / "page.TIFF").string();
  TIEBitmap& page = TestPage();
  for (auto _ : state) {
    TFileStream stream(fileName, fmCreate);
    TIOParams params;
    SetJPEGCompression(params);
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    WriteTIFFPage(stream, false, &page, params, progress);
    if (aborting) {
      state.SkipWithError("WriteTIFFPage stopped short");
      break;
    }
  }
  state.counters["tiff_bytes"] = static_cast<double>(fs::file_size(fileName));
}
BENCHMARK(BM_WriteTIFFPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Parts 3 to 5 as the job runs them: a one-page list saved as a new
// JPEG-compressed TIFF file through TIEMultiIO (copy out, encode, write).
// Each time a new list holds the page (appended outside the timing), so the
// copy out reads the block from its file as a job does, instead of finding
// it mapped from the time before.
void BM_SaveToFileTIFF(benchmark::State& state) {
  TTempDir dir;
  const std::string fileName = (dir.Path() / "page.TIFF").string();
  for (auto _ : state) {
    state.PauseTiming();
    auto io = std::make_unique<TIEMultiIO>(nullptr);
    io->IEMBitmap()->AppendImage(TestPage());
    SetJPEGCompression(*io->Params(0));
    state.ResumeTiming();
    io->SaveToFileTIFF(fileName, false);
    state.PauseTiming();
    if (io->Aborting()) {
      state.SkipWithError("SaveToFileTIFF stopped short");
      break;
    }
    io.reset();
    fs::remove(fileName);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveToFileTIFF)->Unit(benchmark::kMillisecond)->UseRealTime();

// Part 3 alone as a job meets it: the page read back from a new list's file
// (the Map of the whole block) and copied into a work bitmap.
void BM_CopyOutOfNewList(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto list = std::make_unique<TIEMultiBitmap>();
    list->AppendImage(TestPage());
    state.ResumeTiming();
    TIEBitmap copy;
    list->CopyToIEBitmap(0, copy);
    benchmark::DoNotOptimize(copy.ScanLine(0));
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyOutOfNewList)->Unit(benchmark::kMillisecond)->UseRealTime();

// The end of a job's list: its mapped block freed and its temporary file
// (18 MB in the page cache) closed.
void BM_FreeListWithPage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto list = std::make_unique<TIEMultiBitmap>();
    list->AppendImage(TestPage());
    TIEBitmap copy;
    list->CopyToIEBitmap(0, copy);
    state.ResumeTiming();
    list.reset();
  }
}
BENCHMARK(BM_FreeListWithPage)->Unit(benchmark::kMillisecond)->UseRealTime();

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct TCost {
  double CpuMs = 0;
  double WallMs = 0;
};

// One load-test cycle of Jobs jobs on Threads new workers, as the window
// runs it. Error is the first "Error:" line, or a missing output file.
TCost RunCycle(int Threads, int Jobs, const fs::path& Dir, std::string& Error) {
  TJobs jobs(static_cast<std::size_t>(Jobs));
  for (int i = 0; i < Jobs; ++i) {
    jobs[static_cast<std::size_t>(i)].FID = i;
    jobs[static_cast<std::size_t>(i)].FKSBH = std::to_string(i);
    jobs[static_cast<std::size_t>(i)].FSavePath = Dir.string();
  }
  const TLogAppender previous = SetJobLogAppender([&Error](const std::string& line) {
    if (Error.empty()) Error = line;
  });
  const double c0 = ProcessCpuMs(), w0 = WallMs();
  {
    TManThread man(nullptr, Threads, jobs, ProcessJob);
    man.WaitFor();
  }
  const TCost cost{ProcessCpuMs() - c0, WallMs() - w0};
  SetJobLogAppender(previous);
  for (const TJob& job : jobs) {
    std::error_code ec;
    if (fs::file_size(JobFileName(job), ec) == 0 && Error.empty()) Error = "no file " + JobFileName(job);
    fs::remove(JobFileName(job), ec);
  }
  return cost;
}

// The floor on the same threads: each of Pages.size() new threads encodes
// its own copy of the page Counts[i] times with bare libjpeg-turbo.
TCost RunBareEncodes(std::vector<std::unique_ptr<TIEBitmap>>& Pages, const std::vector<int>& Counts) {
  const double c0 = ProcessCpuMs(), w0 = WallMs();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < Pages.size(); ++i) {
    threads.emplace_back([&page = *Pages[i], n = Counts[i]] {
      std::vector<unsigned char> out(8 << 20);
      for (int k = 0; k < n; ++k) benchmark::DoNotOptimize(BareEncodeJPEG(page, out));
    });
  }
  for (std::thread& t : threads) t.join();
  return {ProcessCpuMs() - c0, WallMs() - w0};
}

// Real jobs beside the bare encode, both on state.range(0) threads with four
// pages per thread (a worker's first job also pays for its thread's set-up,
// as in a load test cycle, where each worker runs 14 or 15).
void BM_JobVsBareEncode(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 4;
  const int jobs = kPerThread * threads;
  TTempDir dir;
  std::vector<std::unique_ptr<TIEBitmap>> pages;
  for (int i = 0; i < threads; ++i) pages.push_back(RenderPage());
  const std::vector<int> counts(static_cast<std::size_t>(threads), kPerThread);
  TCost job, bare;
  std::string error;
  for (auto _ : state) {
    const TCost j = RunCycle(threads, jobs, dir.Path(), error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    const TCost b = RunBareEncodes(pages, counts);
    state.SetIterationTime(j.WallMs / 1e3);
    job.CpuMs += j.CpuMs;
    job.WallMs += j.WallMs;
    bare.CpuMs += b.CpuMs;
    bare.WallMs += b.WallMs;
  }
  const double n = static_cast<double>(state.iterations()) * jobs;
  if (n == 0) return;
  state.counters["job_cpu_ms"] = job.CpuMs / n;
  state.counters["job_wall_ms"] = job.WallMs * threads / n;
  state.counters["bare_cpu_ms"] = bare.CpuMs / n;
  state.counters["bare_wall_ms"] = bare.WallMs * threads / n;
  state.counters["cpu_ratio"] = job.CpuMs / bare.CpuMs;
  state.counters["job_pages_per_s"] = n / (job.WallMs / 1e3);
  state.counters["bare_pages_per_s"] = n / (bare.WallMs / 1e3);
}
BENCHMARK(BM_JobVsBareEncode)->Arg(1)->Arg(7)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

// The in-process encode-only rate the headless load test is set against:
// 101 pages of the test page encoded with bare libjpeg-turbo on 7 threads,
// split as the manager splits a cycle's jobs.
void BM_EncodeOnly101Pages(benchmark::State& state) {
  std::vector<std::unique_ptr<TIEBitmap>> pages;
  std::vector<int> counts;
  for (const TJobSlice& slice : SplitJobs(101, 7)) {
    pages.push_back(RenderPage());
    counts.push_back(slice.Count);
  }
  TCost total;
  for (auto _ : state) {
    const TCost c = RunBareEncodes(pages, counts);
    state.SetIterationTime(c.WallMs / 1e3);
    total.CpuMs += c.CpuMs;
    total.WallMs += c.WallMs;
  }
  const double n = static_cast<double>(state.iterations()) * 101;
  if (n == 0) return;
  state.counters["pages_per_s"] = n / (total.WallMs / 1e3);
  state.counters["cpu_ms_per_page"] = total.CpuMs / n;
}
BENCHMARK(BM_EncodeOnly101Pages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// A job's road without the toolkit, as the floor of how jobs scale with
// threads on this machine: a page filled white, its rows written into a new
// unlinked temporary file with pwritev, the file mapped and copied into a
// work buffer, that buffer encoded with bare libjpeg-turbo and the stream
// written to a new file. No text and no TIFF: the same memory traffic
// through the page cache, at the speed of the system calls and memcpy alone.
// The buffers are the thread's own, reused from job to job as the toolkit
// reuses its big blocks.
struct TBareBuffers {
  std::vector<unsigned char> Page = std::vector<unsigned char>(static_cast<std::size_t>(kPageBytes));
  std::vector<unsigned char> Work = std::vector<unsigned char>(static_cast<std::size_t>(kPageBytes));
  std::vector<unsigned char> Jpeg = std::vector<unsigned char>(8 << 20);
};

bool BareStoreJob(const fs::path& Dir, int Id, TBareBuffers& Buffers) {
  constexpr int kRow = TestPageWidth * 3;
  const auto bytes = static_cast<std::size_t>(kPageBytes);
  std::vector<unsigned char>& page = Buffers.Page;
  std::vector<unsigned char>& work = Buffers.Work;
  std::vector<unsigned char>& jpeg = Buffers.Jpeg;
  std::memset(page.data(), 0xFF, bytes);
  std::string pattern = (fs::temp_directory_path() / "bare-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return false;
  unlink(pattern.c_str());
  bool ok = true;
  std::vector<iovec> iov;
  for (std::size_t pos = 0; ok && pos < bytes;) {
    iov.clear();
    for (std::size_t p = pos; p < bytes && iov.size() < IOV_MAX; p += kRow)
      iov.push_back({page.data() + p, kRow});
    const ssize_t n = pwritev(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(pos));
    ok = n == static_cast<ssize_t>(iov.size()) * kRow;
    pos += iov.size() * kRow;
  }
  if (ok) {
    void* m = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    ok = m != MAP_FAILED;
    if (ok) {
      std::memcpy(work.data(), m, bytes);
      munmap(m, bytes);
    }
  }
  if (ok) {
    const std::size_t size = BareEncode(
        TestPageWidth, TestPageHeight, [&work](int y) { return work.data() + std::ptrdiff_t{kRow} * y; },
        jpeg);
    const int out = open((Dir / (std::to_string(Id) + ".jpg")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ok = out >= 0 && write(out, jpeg.data(), size) == static_cast<ssize_t>(size);
    if (out >= 0) ok = close(out) == 0 && ok;
  }
  close(fd);
  return ok;
}

// A cycle of 101 such jobs on state.range(0) new threads, split as the
// manager splits a cycle's jobs: its pages/s at 7 threads over those at 1
// thread is as far as jobs of this shape scale on this machine.
void BM_BareStoreCycle(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  TTempDir dir;
  TCost total;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    const double c0 = ProcessCpuMs(), w0 = WallMs();
    std::vector<std::thread> workers;
    for (const TJobSlice& slice : SplitJobs(101, threads)) {
      workers.emplace_back([&, slice] {
        TBareBuffers buffers;
        for (int k = 0; k < slice.Count; ++k)
          if (!BareStoreJob(dir.Path(), slice.Start + k, buffers)) failed = true;
      });
    }
    for (std::thread& t : workers) t.join();
    const TCost c{ProcessCpuMs() - c0, WallMs() - w0};
    state.SetIterationTime(c.WallMs / 1e3);
    total.CpuMs += c.CpuMs;
    total.WallMs += c.WallMs;
    if (failed) {
      state.SkipWithError("a bare job failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations()) * 101;
  if (n == 0) return;
  state.counters["pages_per_s"] = n / (total.WallMs / 1e3);
  state.counters["cpu_ms_per_page"] = total.CpuMs / n;
}
BENCHMARK(BM_BareStoreCycle)->Arg(1)->Arg(7)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The floor, first half: libjpeg-turbo alone on the same pixels (bare_jpeg.h).
void BM_BareLibjpegTurbo(benchmark::State& state) {
  TIEBitmap& page = TestPage();
  std::vector<unsigned char> out(8 << 20);
  std::size_t size = 0;
  for (auto _ : state) {
    size = BareEncodeJPEG(page, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BareLibjpegTurbo)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor, second half: 18 MB written to a new file with plain write(2).
bool PlainWrite(const std::string& FileName, const std::vector<unsigned char>& Data) {
  const int fd = open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < Data.size()) {
    const ssize_t n = write(fd, Data.data() + done, Data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return close(fd) == 0 && done == Data.size();
}

void BM_Plain18MBWrite(benchmark::State& state) {
  TTempDir dir;
  const std::string fileName = (dir.Path() / "plain.bin").string();
  const std::vector<unsigned char> data(static_cast<std::size_t>(kPageBytes), 0x5A);
  for (auto _ : state) {
    if (!PlainWrite(fileName, data)) {
      state.SkipWithError("plain write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kPageBytes);
}
BENCHMARK(BM_Plain18MBWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor in one run: bare encode plus the 18 MB write.
void BM_BareEncodePlus18MBWrite(benchmark::State& state) {
  TTempDir dir;
  const std::string fileName = (dir.Path() / "plain.bin").string();
  TIEBitmap& page = TestPage();
  std::vector<unsigned char> out(8 << 20);
  const std::vector<unsigned char> data(static_cast<std::size_t>(kPageBytes), 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(BareEncodeJPEG(page, out));
    if (!PlainWrite(fileName, data)) {
      state.SkipWithError("plain write failed");
      break;
    }
  }
}
BENCHMARK(BM_BareEncodePlus18MBWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace ie::harness

BENCHMARK_MAIN();
