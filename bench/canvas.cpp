// The test page's text: one TextWidth and 81 DrawText on a 3000 × 2000 page
// that already lives in its DIB. One page per thread; pages per second are
// the figure to compare between 1 thread and 7.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "canvas/canvas.h"
#include "canvas/detail/text_engine.h"
#include "canvas/test_page.h"
#include "image/bitmap.h"

namespace {

void BM_TestPageText(benchmark::State& state) {
  InitTextEngine();
  auto page = std::make_unique<TIEBitmap>(TestPageWidth, TestPageHeight, clWhite, 255);
  if (page->IECanvas() == nullptr) {
    state.SkipWithError("no canvas");
    return;
  }
  for (auto _ : state) DrawTestPageText(*page);
  state.SetItemsProcessed(state.iterations());
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TestPageText)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2)->Threads(7);

// The same page drawn with a cold glyph cache each time: the price of the
// first page a worker thread draws.
void BM_TestPageTextColdCache(benchmark::State& state) {
  InitTextEngine();
  auto page = std::make_unique<TIEBitmap>(TestPageWidth, TestPageHeight, clWhite, 255);
  if (page->IECanvas() == nullptr) {
    state.SkipWithError("no canvas");
    return;
  }
  for (auto _ : state) {
    ClearThreadTextCache();
    DrawTestPageText(*page);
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

BENCHMARK_MAIN();
