// The test page's storage costs beside their plain floors: creating the
// white 3000 x 2000 page (floor: memset of 18,000,000 bytes), moving it into
// the DIB location and copying it into an empty memory bitmap (floor: memcpy).
// The "fresh" floors write into newly mapped memory, as every new bitmap does.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <vector>

#include <imaging/image/bitmap.h>

namespace ie {

namespace {

// 3000 × 2000 pixels at 3 bytes each; every benchmark below reports this many bytes per iteration,
// so the floors and the bitmap operations compare directly.
constexpr std::size_t kPageBytes = 18000000;

// The buffer is allocated and first written before timing starts, so this floor measures writing
// memory that is already mapped, unlike BM_MemsetFresh.
void BM_Memset(benchmark::State& state) {
  std::vector<std::uint8_t> buffer(kPageBytes);
  for (auto _ : state) {
    std::memset(buffer.data(), 255, kPageBytes);
    // The buffer is never read, so this keeps the compiler from dropping the memset as a dead
    // store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_Memset)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> from(kPageBytes, 255), to(kPageBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kPageBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// An anonymous private mapping gets its pages on first touch, so a fill of it also pays the page
// faults a new bitmap's storage does.
void* MapFresh() {
  return mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

void BM_MemsetFresh(benchmark::State& state) {
  for (auto _ : state) {
    void* p = MapFresh();
    std::memset(p, 255, kPageBytes);
    benchmark::ClobberMemory();
    // Unmapping stays inside the timed loop, so each iteration includes releasing the mapping as
    // well as faulting it in.
    munmap(p, kPageBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_MemsetFresh)->Unit(benchmark::kMillisecond);

void BM_MemcpyFresh(benchmark::State& state) {
  std::vector<std::uint8_t> from(kPageBytes, 255);
  for (auto _ : state) {
    void* p = MapFresh();
    std::memcpy(p, from.data(), kPageBytes);
    benchmark::ClobberMemory();
    munmap(p, kPageBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond);

void BM_CreatePage(benchmark::State& state) {
  for (auto _ : state) {
    TIEBitmap page(3000, 2000, clWhite, 255);
    // Using a row pointer keeps the page's construction from being optimised away.
    benchmark::DoNotOptimize(page.ScanLine(0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_CreatePage)->Unit(benchmark::kMillisecond);

void BM_MovePageToDib(benchmark::State& state) {
  for (auto _ : state) {
    // Creating and destroying the page are paused, so only SetLocation(ieTBitmap) is timed.
    state.PauseTiming();
    auto page = std::make_unique<TIEBitmap>(3000, 2000, clWhite, 255);
    state.ResumeTiming();
    page->SetLocation(ieTBitmap);
    benchmark::DoNotOptimize(page->ScanLine(0));
    state.PauseTiming();
    page.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_MovePageToDib)->Unit(benchmark::kMillisecond);

// The source page is built once; each iteration times only AssignEx into a freshly created empty
// bitmap.
void BM_AssignExPage(benchmark::State& state) {
  TIEBitmap page(3000, 2000, clWhite, 255);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<TIEBitmap>();
    state.ResumeTiming();
    copy->AssignEx(page, true);
    benchmark::DoNotOptimize(copy->ScanLine(0));
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_AssignExPage)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace ie

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
