// Deflate (compression 32946): the strip is one zlib stream (RFC 1950,
// 32 KiB window, memory level 8; the default strategy, or the filtered one
// for rows of predictor differences).
#include <zlib.h>

#include <array>
#include <string>

#include <imaging/core/types.h>
#include "tiff/detail/coders.h"

namespace ie {

namespace {

constexpr std::size_t kOutChunk = 64 * 1024;

// ZipLevel 0 maps to zlib level 1, the fastest, and 2 maps to level 9, the smallest output.
int ZlibLevel(int ZipLevel) {
  switch (ZipLevel) {
    case 0:
      return 1;
    case 2:
      return 9;
    default:
      // 1, and values the parameter set does not define, take the default.
      return Z_DEFAULT_COMPRESSION;
  }
}

class TDeflateCoder final : public TTIFFRowCoder {
 public:
  TDeflateCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink)
      : fRowBytes(Setup.RowBytes),
        fLevel(ZlibLevel(Setup.ZipLevel)),
        fStrategy(Setup.Differences ? Z_FILTERED : Z_DEFAULT_STRATEGY),
        fSink(Sink) {}
  TDeflateCoder(const TDeflateCoder&) = delete;
  TDeflateCoder& operator=(const TDeflateCoder&) = delete;
  ~TDeflateCoder() override { End(); }

  // Each strip is its own zlib stream, so any open stream is ended first; window bits 15 give the
  // zlib header and the 32 KiB window, with memory level 8.
  void BeginStrip() override {
    End();
    fZ = z_stream{};
    const int rc = deflateInit2(&fZ, fLevel, Z_DEFLATED, 15, 8, fStrategy);
    if (rc != Z_OK) throw EIEException("Deflate: cannot start the zlib stream (" + std::to_string(rc) + ")");
    fOpen = true;
  }

  // Rows go in with Z_NO_FLUSH, so zlib may hold their output until later rows or FinishStrip.
  void EncodeRow(const std::uint8_t* Row) override { Pump(Row, fRowBytes, Z_NO_FLUSH); }

  void FinishStrip() override {
    Pump(nullptr, 0, Z_FINISH);
    End();
  }

 private:
  // Without Z_FINISH the loop stops once deflate has taken all input and left output space unused,
  // which shows it has nothing more to give for now. With Z_FINISH it runs until Z_STREAM_END,
  // since the tail can need several rounds of the 64 KiB buffer. Each round's output goes straight
  // to the sink.
  void Pump(const std::uint8_t* Data, std::size_t Count, int Flush) {
    fZ.next_in = const_cast<Bytef*>(Data);  // zlib's API is not const-correct
    fZ.avail_in = static_cast<uInt>(Count);
    for (;;) {
      fZ.next_out = fOut.data();
      fZ.avail_out = static_cast<uInt>(fOut.size());
      const int rc = deflate(&fZ, Flush);
      if (rc == Z_STREAM_ERROR) throw EIEException("Deflate: zlib stream error");
      const std::size_t produced = fOut.size() - fZ.avail_out;
      if (produced > 0) fSink.Put(fOut.data(), produced);
      if (Flush == Z_FINISH ? rc == Z_STREAM_END : (fZ.avail_in == 0 && fZ.avail_out != 0)) break;
    }
  }

  // deflateEnd runs only on a stream that deflateInit2 opened, so the destructor and repeated
  // BeginStrip calls end each stream once.
  void End() {
    if (fOpen) deflateEnd(&fZ);
    fOpen = false;
  }

  std::size_t fRowBytes;
  int fLevel;
  int fStrategy;
  TTIFFStripSink& fSink;
  z_stream fZ{};
  bool fOpen = false;
  std::array<Bytef, kOutChunk> fOut{};
};

}  // namespace

std::unique_ptr<TTIFFRowCoder> MakeDeflateCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink) {
  return std::make_unique<TDeflateCoder>(Setup, Sink);
}

}  // namespace ie
