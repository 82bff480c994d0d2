// PackBits (TIFF 6.0, Section 9), each row packed on its own.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tiff/detail/coders.h"

namespace ie {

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
    std::size_t lit = 0;  // start of the pending literal
    // Literal bytes go out in packets of at most 128.
    const auto literal = [&](std::size_t end) {
      while (lit < end) {
        const std::size_t k = std::min<std::size_t>(128, end - lit);
        *out++ = static_cast<std::uint8_t>(k - 1);
        std::memcpy(out, Row + lit, k);
        out += k;
        lit += k;
      }
    };
    std::size_t p = 0;
    while (p < n) {
      // The next position that starts a run of at least 4 equal bytes; runs
      // of two or three stay inside literals, where a run packet would not
      // be shorter and would split the literal.
      std::size_t q = p;
      while (q + 3 < n) {
        if (Row[q + 3] != Row[q + 2]) {
          q += 3;  // no run of 4 starts at q, q + 1 or q + 2
        } else if (Row[q + 2] != Row[q + 1]) {
          q += 2;
        } else if (Row[q + 1] != Row[q]) {
          q += 1;
        } else {
          break;
        }
      }
      if (q + 3 >= n) break;
      literal(q);
      const std::size_t limit = std::min<std::size_t>(128, n - q);
      const std::uint8_t v = Row[q];
      const std::uint64_t pattern = 0x0101010101010101ull * v;
      std::size_t run = 4;
      for (std::uint64_t word; run + 8 <= limit; run += 8) {
        std::memcpy(&word, Row + q + run, 8);
        if (word != pattern) break;
      }
      while (run < limit && Row[q + run] == v) ++run;
      *out++ = static_cast<std::uint8_t>(1 - static_cast<int>(run));
      *out++ = Row[q];
      p = q + run;
      lit = p;
    }
    literal(n);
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

}  // namespace ie
