// TIFF strip writing: our page writer beside libtiff writing the same pixels
// with the same compression, and a JPEG page beside a bare libjpeg encode.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/streams/memory_stream.h>
#include <imaging/streams/progress.h>
#include <imaging/tiff/page_writer.h>
#include "bare_jpeg.h"

namespace ie {

namespace {

// A 3000 × 2000 page at three bytes per pixel is 18,000,000 bytes, the figure PageBytes reports.
constexpr int kW = 3000;
constexpr int kH = 2000;

// The load test's page: white with lines of red text-like strokes.
std::unique_ptr<TIEBitmap> TestPage() {
  // Starts all white; only the stroke rows below are drawn over it.
  auto b = std::make_unique<TIEBitmap>(kW, kH, clWhite, 255);
  // 81 lines, 23 rows apart from row 60: the last starts at 60 + 80 × 23 = 1900 and ends by row
  // 1913, inside the 2000 rows.
  for (int line = 0; line < 81; ++line) {
    const int top = 60 + line * 23;
    for (int y = top; y < top + 14 && y < kH; ++y) {
      auto* row = reinterpret_cast<TRGB*>(b->ScanLine(y));
      // Strokes fill columns 200 to 2799; a pixel is set when the pattern's remainder is below 4
      // of 11, with blue 0, green 0 and red 255.
      for (int x = 200; x < 2800; ++x)
        if (((x / 3) * 7 + y * 3 + line) % 11 < 4) row[x] = TRGB{0, 0, 255};
    }
  }
  return b;
}

// Smooth gradients with fine noise, like a photograph.
std::unique_ptr<TIEBitmap> PhotoPage() {
  // Every pixel is written below, so the page needs no background colour.
  auto b = std::make_unique<TIEBitmap>(kW, kH, ie24RGB);
  std::uint32_t seed = 1;
  for (int y = 0; y < kH; ++y) {
    auto* row = reinterpret_cast<TRGB*>(b->ScanLine(y));
    for (int x = 0; x < kW; ++x) {
      // A 32-bit linear congruential step with a fixed seed, so the page is the same on every run.
      seed = seed * 1664525u + 1013904223u;
      // Noise from -3 to 4 around each value.
      const int n = static_cast<int>((seed >> 24) & 7) - 3;
      // fx and fy run from 0 up to just under 1 across the page.
      const double fx = x / 3000.0, fy = y / 2000.0;
      // Each channel is clamped to 0..255 after the noise is added; the first value, blue, swings
      // between 28 and 228 before noise.
      row[x] = TRGB{
          static_cast<std::uint8_t>(std::clamp(int(128 + 100 * std::sin(fx * 9 + fy * 2)) + n, 0, 255)),
          static_cast<std::uint8_t>(std::clamp(int(255 * fy * fx) + n, 0, 255)),
          static_cast<std::uint8_t>(std::clamp(int(200 - 150 * fy + 40 * std::cos(fx * 20)) + n, 0, 255))};
    }
  }
  return b;
}

// Both pages are function-local statics, built together on the first call and reused by every
// later benchmark; 0 picks the test page, anything else the photo.
TIEBitmap& Page(int which) {
  static const auto test = TestPage();
  static const auto photo = PhotoPage();
  return which == 0 ? *test : *photo;
}

// Bytes of pixel data in a page, used as the processed amount for throughput rather than the file
// size.
std::int64_t PageBytes() { return static_cast<std::int64_t>(kW) * kH * 3; }

void OurPage(benchmark::State& state, TIOTIFFCompression compression) {
  // The benchmark argument selects the page.
  TIEBitmap& page = Page(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    TMemoryStream out;
    // Parameters are made per iteration, and quality 80 is set whatever the compression.
    TIOParams params;
    params.SetTIFF_Compression(compression);
    params.SetTIFF_JPEGQuality(80);
    // The flag starts false and progress points at it, so the writer has a flag to read.
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    WriteTIFFPage(out, false, &page, params, progress);
    // Keeps the size of the last iteration's file for the counter.
    size = out.Data().size();
    benchmark::DoNotOptimize(out.Memory());
  }
  // Throughput counts the 18,000,000 pixel bytes once per iteration.
  state.SetBytesProcessed(state.iterations() * PageBytes());
  state.counters["file_bytes"] = static_cast<double>(size);
}

// libtiff writing into memory through client procedures.
struct TMemTiff {
  std::vector<std::uint8_t> Data;
  toff_t Pos = 0;
  // Hands back no bytes; only writes, seeks and sizes are served.
  static tmsize_t Read(thandle_t, void*, tmsize_t) { return 0; }
  static tmsize_t Write(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<TMemTiff*>(h);
    // Writes past the end grow Data; earlier bytes are overwritten in place.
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
  static int Map(thandle_t, void**, toff_t*) { return 0; }
  static void Unmap(thandle_t, void*, toff_t) {}
};

void LibtiffPage(benchmark::State& state, std::uint16_t compression) {
  TIEBitmap& page = Page(static_cast<int>(state.range(0)));
  // Turns libtiff's warnings off for the whole process.
  TIFFSetWarningHandler(nullptr);
  // The same strips as our writer: about 512 KiB of bitmap data each.
  const int strips = std::max(1, static_cast<int>(static_cast<std::int64_t>(page.Rowlen()) * kH / 524288));
  // Deflate puts all rows in one strip; the others split the page as computed above. If Rowlen is
  // 9000 bytes, 18,000,000 / 524,288 gives 34 strips and 2000 / 34 gives 58 rows per strip.
  const std::uint32_t rps = compression == COMPRESSION_DEFLATE ? kH : static_cast<std::uint32_t>(kH / strips);
  // One strip's buffer, reused for every strip; for Deflate it holds the whole page.
  std::vector<std::uint8_t> strip(static_cast<std::size_t>(kW) * 3 * rps);
  std::size_t size = 0;
  for (auto _ : state) {
    // A fresh memory file per iteration.
    TMemTiff mem;
    TIFF* t = TIFFClientOpen("mem", "w", &mem, TMemTiff::Read, TMemTiff::Write, TMemTiff::Seek,
                             TMemTiff::Close, TMemTiff::Size, TMemTiff::Map, TMemTiff::Unmap);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
    // The horizontal predictor is used with LZW only.
    if (compression == COMPRESSION_LZW) TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
    // s numbers the strips and y0 is each strip's first row; the loop ends once y0 passes the last
    // row.
    for (std::uint32_t s = 0, y0 = 0; y0 < static_cast<std::uint32_t>(kH); ++s, y0 += rps) {
      // The last strip may be short: with 58 rows per strip, 34 strips cover 1972 rows and strip
      // 34 gets the remaining 28.
      const std::uint32_t rows = std::min<std::uint32_t>(rps, kH - y0);
      // The same row preparation as ours: B G R to R G B.
      for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* src = page.ScanLine(static_cast<int>(y0 + r));
        std::uint8_t* dst = strip.data() + static_cast<std::size_t>(r) * kW * 3;
        for (int x = 0; x < kW; ++x) {
          // Source byte 2 goes first and byte 0 last, turning B G R into R G B.
          dst[3 * x] = src[3 * x + 2];
          dst[3 * x + 1] = src[3 * x + 1];
          dst[3 * x + 2] = src[3 * x];
        }
      }
      // The size follows the rows in this strip, so a short last strip is written short.
      TIFFWriteEncodedStrip(t, s, strip.data(), static_cast<tmsize_t>(rows) * kW * 3);
    }
    // Closing writes the directory into mem.
    TIFFClose(t);
    size = mem.Data.size();
    benchmark::DoNotOptimize(mem.Data.data());
  }
  state.SetBytesProcessed(state.iterations() * PageBytes());
  state.counters["file_bytes"] = static_cast<double>(size);
}

// The floor of the JPEG page: a bare libjpeg-turbo encode (bare_jpeg.h).
void BareJpeg(benchmark::State& state) {
  TIEBitmap& page = Page(static_cast<int>(state.range(0)));
  // An 8 MiB output buffer made once, outside the timed loop.
  std::vector<unsigned char> out(8 << 20);
  std::size_t size = 0;
  for (auto _ : state) {
    // The returned count is kept as the file size.
    size = BareEncodeJPEG(page, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * PageBytes());
  state.counters["file_bytes"] = static_cast<double>(size);
}

// Argument 0: the test page; 1: the photographic page.
BENCHMARK_CAPTURE(OurPage, PackBits, ioTIFF_PACKBITS)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Each compression runs our writer and libtiff on both pages; the JPEG page is paired with the
// bare encode instead.
BENCHMARK_CAPTURE(LibtiffPage, PackBits, COMPRESSION_PACKBITS)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OurPage, LZW, ioTIFF_LZW)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibtiffPage, LZW, COMPRESSION_LZW)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OurPage, Deflate, ioTIFF_ZIP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibtiffPage, Deflate, COMPRESSION_DEFLATE)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OurPage, JPEG, ioTIFF_JPEG)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BareJpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace ie

BENCHMARK_MAIN();
