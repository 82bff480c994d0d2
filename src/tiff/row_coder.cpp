/*
 * Maps a TIFF compression code to the factory for the row coder of that coding, and supplies the
 * uncompressed coder itself. HasTIFFRowCoder tests a code, and CreateTIFFRowCoder builds a coder
 * bound to a setup and a sink. A code absent from the table gives nullptr.
 */
#include "tiff/detail/row_coder.h"

#include <array>
#include <span>

#include "tiff/detail/coders.h"
#include "tiff/detail/tiff_vocabulary.h"

namespace ie {

namespace {

using TCoderFactory = std::unique_ptr<TTIFFRowCoder> (*)(const TTIFFCoderSetup&, TTIFFStripSink&);

struct TCoderEntry {
  int Compression;
  TCoderFactory Make;
};

// Adding a coding means adding its file and a row here.
constexpr std::array<TCoderEntry, 7> kCoders{{
    {tiffcoding::None, MakeRawCoder},
    {tiffcoding::ModifiedHuffman, MakeFaxMHCoder},
    {tiffcoding::Group3, MakeFaxG3Coder},
    {tiffcoding::Group4, MakeFaxG4Coder},
    {tiffcoding::LZW, MakeLZWCoder},
    {tiffcoding::PackBits, MakePackBitsCoder},
    {tiffcoding::Deflate, MakeDeflateCoder},
}};

// Linear scan of the seven-entry table; the first matching code wins.
const TCoderEntry* FindCoder(int Compression) {
  for (const TCoderEntry& e : kCoders)
    if (e.Compression == Compression) return &e;
  return nullptr;
}

// Compression 1: the prepared row is the strip data.
class TRawCoder final : public TTIFFRowCoder {
 public:
  // Holds a reference to the sink, so the sink must outlive the coder.
  TRawCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink) : fRowBytes(Setup.RowBytes), fSink(Sink) {}
  void BeginStrip() override {}
  // Each row must hold exactly RowBytes bytes; raw data needs no strip framing, so begin and
  // finish do nothing.
  void EncodeRow(const std::uint8_t* Row) override { fSink.Put(Row, fRowBytes); }
  void FinishStrip() override {}

 private:
  std::size_t fRowBytes;
  TTIFFStripSink& fSink;
};

}  // namespace

std::unique_ptr<TTIFFRowCoder> MakeRawCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink) {
  return std::make_unique<TRawCoder>(Setup, Sink);
}

std::unique_ptr<TTIFFRowCoder> CreateTIFFRowCoder(int Compression, const TTIFFCoderSetup& Setup,
                                                  TTIFFStripSink& Sink) {
  const TCoderEntry* e = FindCoder(Compression);
  return e ? e->Make(Setup, Sink) : nullptr;
}

bool HasTIFFRowCoder(int Compression) { return FindCoder(Compression) != nullptr; }

}  // namespace ie
