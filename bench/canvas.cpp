// The test page's text: one TextWidth and 81 DrawText on a 3000 × 2000 page
// that already lives in its DIB. One page per thread; pages per second are
// the figure to compare between 1 thread and 7 (BM_TestPageWorkers times the
// pool on the wall clock; Google Benchmark's own thread runs time each
// thread separately and overstate a pool that shares 2 cores).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <imaging/canvas/canvas.h>
#include <imaging/image/bitmap.h>
#include "canvas/detail/text_engine.h"
#include "harness/test_page.h"

namespace ie {

namespace {

void BM_TestPageText(benchmark::State& state) {
  InitTextEngine();
  auto page = std::make_unique<TIEBitmap>(harness::TestPageWidth, harness::TestPageHeight, clWhite, 255);
  if (page->IECanvas() == nullptr) {
    state.SkipWithError("no canvas");
    return;
  }
  for (auto _ : state) harness::DrawTestPageText(*page);
  state.SetItemsProcessed(state.iterations());
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TestPageText)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2)->Threads(7);

// N worker threads, each drawing kPagesPerThread pages on its own page,
// timed on the wall clock from start to the last join: pages per second of
// the whole pool, the load test's situation (its workers start cold).
void BM_TestPageWorkers(benchmark::State& state) {
  constexpr int kPagesPerThread = 30;
  InitTextEngine();
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<TIEBitmap>> pages;
  for (std::size_t i = 0; i < threads; ++i) {
    pages.push_back(
        std::make_unique<TIEBitmap>(harness::TestPageWidth, harness::TestPageHeight, clWhite, 255));
    if (pages.back()->IECanvas() == nullptr) {
      state.SkipWithError("no canvas");
      return;
    }
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < threads; ++i)
      pool.emplace_back([&page = *pages[i]] {
        for (int n = 0; n < kPagesPerThread; ++n) harness::DrawTestPageText(page);
      });
    for (auto& t : pool) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double pagesDone =
      static_cast<double>(state.iterations()) * static_cast<double>(threads) * kPagesPerThread;
  state.counters["pages/s"] = benchmark::Counter(pagesDone, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TestPageWorkers)->Arg(1)->Arg(2)->Arg(7)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same page drawn with a cold glyph cache each time: the price of the
// first page a worker thread draws.
void BM_TestPageTextColdCache(benchmark::State& state) {
  InitTextEngine();
  auto page = std::make_unique<TIEBitmap>(harness::TestPageWidth, harness::TestPageHeight, clWhite, 255);
  if (page->IECanvas() == nullptr) {
    state.SkipWithError("no canvas");
    return;
  }
  for (auto _ : state) {
    ClearThreadTextCache();
    harness::DrawTestPageText(*page);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TestPageTextColdCache)->Unit(benchmark::kMillisecond);

// Measuring alone: the title's TextWidth.
void BM_TitleWidth(benchmark::State& state) {
  TIEBitmap page(100, 100, clWhite, 255);
  TIECanvas& canvas = *page.IECanvas();
  canvas.Font().SetName("Times New Roman");
  canvas.Font().SetSize(50);
  for (auto _ : state) benchmark::DoNotOptimize(canvas.TextWidth(u"Hello Imaging"));
}
BENCHMARK(BM_TitleWidth)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace ie

BENCHMARK_MAIN();
