// One load test job (ProcessJob into a temp folder) beside its parts: render
// the page, append it to a list, copy it back out, encode it, write the TIFF
// page; and beside the floor it is judged against: a bare libjpeg-turbo
// encode of the same page (quality 80, B, G, R rows in, YCbCr 2x2 out) plus
// one plain write of the page's 18 MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <imaging/canvas/test_page.h>
#include <imaging/image/bitmap.h>
#include <imaging/image/multi_bitmap.h>
#include <imaging/image/params.h>
#include <imaging/io/multi_io.h>
#include <imaging/jpeg/encoder.h>
#include <imaging/streams/file_stream.h>
#include <imaging/streams/memory_stream.h>
#include <imaging/streams/progress.h>
#include <imaging/tiff/page_writer.h>
#include "bare_jpeg.h"
#include "harness/job_log.h"
#include "harness/job_threads.h"
#include "harness/process_job.h"

namespace ie::harness {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kPageBytes = std::int64_t{TestPageWidth} * TestPageHeight * 3;

// A fresh folder under the system temp dir, removed with everything in it.
class TTempDir {
 public:
  TTempDir() {
    std::string pattern = (fs::temp_directory_path() / "bench_load_test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    fPath = pattern;
  }
  ~TTempDir() {
    std::error_code ec;
    fs::remove_all(fPath, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const fs::path& Path() const { return fPath; }

 private:
  fs::path fPath;
};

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

// Part 3: the stored page copied back out into a bitmap, as the save does.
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
void BM_SaveToFileTIFF(benchmark::State& state) {
  TTempDir dir;
  const std::string fileName = (dir.Path() / "page.TIFF").string();
  TIEMultiIO io(nullptr);
  io.IEMBitmap()->AppendImage(TestPage());
  SetJPEGCompression(*io.Params(0));
  for (auto _ : state) {
    io.SaveToFileTIFF(fileName, false);
    state.PauseTiming();
    if (io.Aborting()) {
      state.SkipWithError("SaveToFileTIFF stopped short");
      break;
    }
    fs::remove(fileName);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveToFileTIFF)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The floor in one run: bare encode plus the 18 MB write, the sum one job is
// judged against (target: ProcessJob within 1.5x of this).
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
