// Pixel format conversion (CopyAndConvertFormat) of a 3000 x 2000 picture
// for the conversions the writers and ieconvert make most: colour to grey,
// colour to one bit, colour to 32-bit, grey to colour, 48-bit and CMYK to
// colour. The floor beside them is a memcpy of the destination's bytes, the
// least any conversion has to write.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <imaging/image/bitmap.h>

namespace ie {

namespace {

constexpr int kWidth = 3000;
constexpr int kHeight = 2000;

// A source whose bytes vary along the row and down the page, so no
// conversion meets only one colour.
void FillPattern(TIEBitmap& b) {
  const auto rowBytes = static_cast<int>(b.RowLen64());
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = b.ScanLine(y);
    for (int i = 0; i < rowBytes; ++i) row[i] = static_cast<std::uint8_t>(i * 7 + y * 13);
  }
}

void BM_Convert(benchmark::State& state, TIEPixelFormat from, TIEPixelFormat to) {
  TIEBitmap source(kWidth, kHeight, from);
  FillPattern(source);
  TIEBitmap target(kWidth, kHeight, to);
  for (auto _ : state) {
    target.CopyAndConvertFormat(source);
    benchmark::DoNotOptimize(target.ScanLine(0));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}
BENCHMARK_CAPTURE(BM_Convert, RGB24_to_Grey8, ie24RGB, ie8g)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Convert, RGB24_to_Bit1, ie24RGB, ie1g)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Convert, RGB24_to_RGB32, ie24RGB, ie32RGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Convert, Grey8_to_RGB24, ie8g, ie24RGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Convert, RGB48_to_RGB24, ie48RGB, ie24RGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Convert, CMYK_to_RGB24, ieCMYK, ie24RGB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: copying the largest destination above (32 bits a pixel).
void BM_MemcpyFloor(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(kWidth) * kHeight * 4;
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_MemcpyFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace ie

BENCHMARK_MAIN();
