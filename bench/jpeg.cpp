// EncodeJPEG on the test page beside a bare libjpeg-turbo encode of the same
// pixels with the same settings (quality 80, YCbCr 4:2:0, islow, JFIF 300 dpi,
// B, G, R input rows), both into memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/jpeg/encoder.h>
#include <imaging/streams/memory_stream.h>
#include <imaging/streams/progress.h>
#include "bare_jpeg.h"

namespace ie {

namespace {

// The page is 3000 x 2000 pixels at 3 bytes each, so every encode is counted as 18,000,000 input
// bytes in SetBytesProcessed.
constexpr int kWidth = 3000;
constexpr int kHeight = 2000;

// The test page stand-in: white, with 81 lines of red glyph-like strokes
// (a title and three columns of text) and soft edges, like rendered text.
TIEBitmap& TestPage() {
  // Built once on the first call and shared by both benchmarks, so the wrapper and the bare
  // encoder compress identical pixels.
  static const std::unique_ptr<TIEBitmap> page = [] {
    auto bmp = std::make_unique<TIEBitmap>(kWidth, kHeight, clWhite);
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
      // A fixed-seed linear congruential step makes the strokes the same on every run; the shift
      // drops the low bits, which repeat with short periods.
      seed = seed * 1664525u + 1013904223u;
      return seed >> 8;
    };
    // Each stroke is clipped at the page's right and bottom edges, and the minimum keeps the
    // darker value where strokes overlap.
    const auto stroke = [&](int x0, int y0, int w, int h) {
      for (int y = y0; y < y0 + h && y < kHeight; ++y) {
        auto* row = reinterpret_cast<TRGB*>(bmp->ScanLine(y));
        for (int x = x0; x < x0 + w && x < kWidth; ++x) {
          const bool edge = x == x0 || y == y0 || x == x0 + w - 1 || y == y0 + h - 1;
          const std::uint8_t v = edge ? 160 : 0;  // anti-aliased border
          row[x] = TRGB{std::min(row[x].b, v), std::min(row[x].g, v), 255};
        }
      }
    };
    for (int line = 0; line < 81; ++line) {
      const int column = line == 0 ? 0 : (line - 1) / 27;
      const int y = line == 0 ? 60 : 200 + ((line - 1) % 27) * 66;
      const int x0 = line == 0 ? 900 : 80 + column * 980;
      const int glyph = line == 0 ? 40 : 24;
      const int count = line == 0 ? 30 : 34;
      for (int c = 0; c < count; ++c) {
        const int gx = x0 + c * glyph;
        for (int s = 0; s < 3; ++s) {
          const bool vertical = next() & 1;
          // With a glyph of 24, a stroke is 12 to 23 pixels long and starts up to 11 pixels right
          // and 23 pixels down inside its cell.
          const int len = glyph / 2 + static_cast<int>(next() % (glyph / 2));
          stroke(gx + static_cast<int>(next() % (glyph / 2)), y + static_cast<int>(next() % glyph),
                 vertical ? 3 : len, vertical ? len : 3);
        }
      }
    }
    return bmp;
  }();
  return *page;
}

void BM_EncodeJPEG(benchmark::State& state) {
  TIEBitmap& page = TestPage();
  TIOParams params;
  params.SetJPEG_Quality(80);
  TMemoryStream stream;
  stream.SetSize(8 << 20);
  std::int64_t size = 0;
  for (auto _ : state) {
    // Rewinding to 0 each time makes Position after the encode equal to this encode's size.
    stream.SetPosition(0);
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    EncodeJPEG(stream, page, params, progress);
    size = stream.Position();
    benchmark::DoNotOptimize(stream.Memory());
  }
  // Both benchmarks report the last output size, so a mismatch shows when the two encoders'
  // settings differ.
  state.counters["jpeg_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(state.iterations() * std::int64_t{kWidth} * kHeight * 3);
}
BENCHMARK(BM_EncodeJPEG)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareLibjpegTurbo(benchmark::State& state) {
  TIEBitmap& page = TestPage();
  std::vector<unsigned char> out(8 << 20);
  std::size_t size = 0;
  for (auto _ : state) {
    size = BareEncodeJPEG(page, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(state.iterations() * std::int64_t{kWidth} * kHeight * 3);
}
BENCHMARK(BM_BareLibjpegTurbo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace ie

BENCHMARK_MAIN();
