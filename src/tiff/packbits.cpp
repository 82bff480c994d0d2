// PackBits (TIFF 6.0, Section 9), each row packed on its own.
#include <cstdint>
#include <vector>

#include "tiff/detail/coders.h"

namespace {

class TPackBitsCoder final : public TTIFFRowCoder {
 public:
  TPackBitsCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink)
      // Worst case: all literals, one header byte per 128 bytes.
      : fRowBytes(Setup.RowBytes), fSink(Sink), fOut(Setup.RowBytes + Setup.RowBytes / 128 + 1) {}

  void BeginStrip() override {}
  void FinishStrip() override {}

  void EncodeRow(const std::uint8_t* Row) override {
    std::uint8_t* out = fOut.data();
    const std::size_t n = fRowBytes;
    std::size_t p = 0;
    std::size_t lit = 0;
    const auto flush = [&](std::size_t end) {
      const std::size_t k = end - lit;
      if (k == 0) return;
      *out++ = static_cast<std::uint8_t>(k - 1);
      for (std::size_t i = lit; i < end; ++i) *out++ = Row[i];
    };
    while (p < n) {
      std::size_t run = 1;
      while (run < 128 && p + run < n && Row[p + run] == Row[p]) ++run;
      if (run >= 4) {
        // Runs of two or three stay inside literals: a run packet would not
        // be shorter and would split the literal.
        flush(p);
        *out++ = static_cast<std::uint8_t>(1 - static_cast<int>(run));
        *out++ = Row[p];
        p += run;
        lit = p;
      } else if (p - lit == 128) {
        flush(p);
        lit = p;
      } else {
        ++p;
      }
    }
    flush(n);
    fSink.Put(fOut.data(), static_cast<std::size_t>(out - fOut.data()));
  }

 private:
  std::size_t fRowBytes;
  TTIFFStripSink& fSink;
  std::vector<std::uint8_t> fOut;
};

}  // namespace

std::unique_ptr<TTIFFRowCoder> MakePackBitsCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink) {
  return std::make_unique<TPackBitsCoder>(Setup, Sink);
}
