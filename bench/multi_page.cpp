// Many small pages into one TIFF: the multi-image save (each page copied out
// of its list and linked in after the one before) beside libtiff writing the
// same pages, at 1000 and 10,000 pages. The time per page should not grow
// with the page count (BigO: N).
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstring>
#include <memory>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/io/multi_io.h>
#include <imaging/streams/memory_stream.h>

namespace ie {

namespace {

// A page is 120 × 100 pixels of three bytes, so each packed page in LibtiffPages takes 120 × 100 ×
// 3 = 36,000 bytes.
constexpr int kW = 120;
constexpr int kH = 100;

// A small scan-like page: gradients with a little noise.
std::unique_ptr<TIEBitmap> SmallPage(int k) {
  // Built as 24-bit RGB so each row can be read as an array of TRGB; the caller owns the page.
  auto b = std::make_unique<TIEBitmap>(kW, kH, ie24RGB);
  // The seed depends only on k, so the same k always gives the same page and different k give
  // different noise.
  std::uint32_t seed = static_cast<std::uint32_t>(k) + 1;
  for (int y = 0; y < kH; ++y) {
    auto* row = reinterpret_cast<TRGB*>(b->ScanLine(y));
    for (int x = 0; x < kW; ++x) {
      // A linear congruential step; the unsigned 32-bit arithmetic wraps modulo 2^32.
      seed = seed * 1664525u + 1013904223u;
      // Bits 24 to 26 of the seed give noise from 0 to 7.
      const int n = static_cast<int>((seed >> 24) & 7);
      // TRGB holds blue, green, red in that order, and the casts wrap each channel modulo 256: at
      // x = 119, y = 99, k = 15 the blue value is 119 + 99 + 105 = 323, stored as 67.
      row[x] = TRGB{static_cast<std::uint8_t>(x + y + k * 7), static_cast<std::uint8_t>(y * 2 + n),
                    static_cast<std::uint8_t>(x * 2 + k * 16 + n)};
    }
  }
  return b;
}

// The list of n pages is built once, outside the timed loop, so each iteration times only one
// whole save of that list into memory.
void MultiIOSave(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TIEMultiIO io;
  for (int k = 0; k < n; ++k) {
    // Only 16 distinct pictures, reused by k % 16; the page from SmallPage is destroyed at the end
    // of this statement, so the list keeps its own copy.
    const int i = io.IEMBitmap()->AppendImage(*SmallPage(k % 16));
    // Each entry carries its own parameters, so every page is set to LZW to match the libtiff run.
    io.Params(i)->SetTIFF_Compression(ioTIFF_LZW);
  }
  std::int64_t size = 0;
  for (auto _ : state) {
    // A fresh stream per iteration, so every save starts from empty and Size is one file's bytes.
    TMemoryStream out;
    io.SaveToStreamTIFF(out);
    // A save that reports aborting marks the run as failed instead of counting its time.
    if (io.Aborting()) state.SkipWithError("the save stopped");
    size = out.Size();
    benchmark::DoNotOptimize(out.Memory());
  }
  // With Complexity(oN) below, the library fits the times of the 1000 and 10,000 page runs against
  // n.
  state.SetComplexityN(n);
  // The rate multiplies n by the iterations and divides by the elapsed time: 1000 pages in 10
  // iterations over 2 s gives 5000 pages/s.
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_bytes"] = static_cast<double>(size);
}

// libtiff writing into memory through client procedures.
struct TMemTiff {
  // The whole file as written so far; Pos is the offset libtiff reads and writes at.
  std::vector<std::uint8_t> Data;
  toff_t Pos = 0;
  static tmsize_t Read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<TMemTiff*>(h);
    // Reads stop at the end of Data: with 100 bytes, Pos 90 and n 20, end is 100 and 10 bytes come
    // back.
    const toff_t end = std::min<toff_t>(m->Pos + static_cast<toff_t>(n), m->Data.size());
    const tmsize_t got = end > m->Pos ? static_cast<tmsize_t>(end - m->Pos) : 0;
    std::memcpy(buf, m->Data.data() + m->Pos, static_cast<std::size_t>(got));
    m->Pos += static_cast<toff_t>(got);
    return got;
  }
  static tmsize_t Write(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<TMemTiff*>(h);
    // Writing past the end grows Data, and resize zero-fills any gap left by a seek beyond the
    // end.
    if (m->Pos + static_cast<toff_t>(n) > m->Data.size()) m->Data.resize(m->Pos + static_cast<toff_t>(n));
    std::memcpy(m->Data.data() + m->Pos, buf, static_cast<std::size_t>(n));
    m->Pos += static_cast<toff_t>(n);
    return n;
  }
  static toff_t Seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<TMemTiff*>(h);
    // SEEK_SET is absolute, SEEK_CUR is relative to Pos, and anything else is relative to the end
    // of Data.
    m->Pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->Pos + off : m->Data.size() + off;
    return m->Pos;
  }
  static int Close(thandle_t) { return 0; }
  static toff_t Size(thandle_t h) { return static_cast<TMemTiff*>(h)->Data.size(); }
  // Returning 0 reports that no mapping is offered.
  static int Map(thandle_t, void**, toff_t*) { return 0; }
  static void Unmap(thandle_t, void*, toff_t) {}
};

// The floor: libtiff writes the same pages, one strip each, LZW with the
// horizontal predictor, from pixels it is handed ready in R G B order.
void LibtiffPages(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Passing null turns libtiff's warning handler off for the whole process.
  TIFFSetWarningHandler(nullptr);
  std::vector<std::vector<std::uint8_t>> pages;
  // The same 16 pictures as the multi-image save, converted once to packed R G B outside the timed
  // loop.
  for (int k = 0; k < 16; ++k) {
    const auto b = SmallPage(k);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        // Reorders each pixel from TRGB's blue, green, red into the R G B bytes the tags below
        // declare.
        const TRGB c = reinterpret_cast<const TRGB*>(b->ScanLine(y))[x];
        std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x)) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
      }
    pages.push_back(std::move(rgb));
  }
  std::size_t size = 0;
  for (auto _ : state) {
    TMemTiff mem;
    TIFF* t = TIFFClientOpen("mem", "w", &mem, TMemTiff::Read, TMemTiff::Write, TMemTiff::Seek,
                             TMemTiff::Close, TMemTiff::Size, TMemTiff::Map, TMemTiff::Unmap);
    for (int k = 0; k < n; ++k) {
      // Every directory needs its own tags, so they are set again for each page before its strip
      // is written.
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
      // Predictor 2 is TIFF's horizontal differencing.
      TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
      // All 100 rows in one strip, so each page is strip 0.
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kH);
      std::vector<std::uint8_t>& rgb = pages[static_cast<std::size_t>(k % 16)];
      TIFFWriteEncodedStrip(t, 0, rgb.data(), static_cast<tmsize_t>(rgb.size()));
      // Writes this page's directory and starts a new one for the next page.
      TIFFWriteDirectory(t);
    }
    // Closing flushes the last directory into mem, which lives until the end of the iteration.
    TIFFClose(t);
    size = mem.Data.size();
    benchmark::DoNotOptimize(mem.Data.data());
  }
  state.SetComplexityN(n);
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_bytes"] = static_cast<double>(size);
}

// Both benchmarks take 1000 and 10,000 pages, so their fitted N coefficients can be compared.
BENCHMARK(MultiIOSave)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(LibtiffPages)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace ie

BENCHMARK_MAIN();
