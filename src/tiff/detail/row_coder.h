// The row coders behind the TIFF strip writer: one coder per TIFF compression
// that codes a strip row by row (none, PackBits, LZW, Deflate, CCITT fax).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ie {

/// Receives the bytes a row coder produces. The strip writer's sink writes
/// them to the output stream and raises the page's Aborting flag on a short
/// write; tests collect them in memory.
class TTIFFStripSink {
 public:
  virtual ~TTIFFStripSink() = default;
  virtual void Put(const std::uint8_t* Data, std::size_t Count) = 0;
};

/// What a coder needs to know about the rows it is given.
struct TTIFFCoderSetup {
  int Width = 0;             ///< pixels per row (the fax coders read this many bits)
  std::size_t RowBytes = 0;  ///< bytes per prepared row
  int T4Options = 0;         ///< Group 3: 0 one-dimensional, 1 two-dimensional
  int FillOrder = 1;         ///< fax coders: 2 least significant bit first, any other value most
  int ZipLevel = 1;          ///< Deflate: 0 fastest, 1 zlib default, 2 best
  /// Deflate: the rows hold predictor differences (small values around 0),
  /// coded with zlib's filtered strategy, which suits them.
  bool Differences = false;
};

/// Codes the rows of one strip at a time. BeginStrip starts an independent
/// code stream (fresh state, nothing carried over from the last strip);
/// EncodeRow takes exactly Setup.RowBytes bytes; FinishStrip ends the code
/// stream (end codes, padding) and hands every pending byte to the sink.
/// One coder serves every strip of a page, on one thread.
class TTIFFRowCoder {
 public:
  virtual ~TTIFFRowCoder() = default;
  virtual void BeginStrip() = 0;
  virtual void EncodeRow(const std::uint8_t* Row) = 0;
  virtual void FinishStrip() = 0;
};

/// The coder for a TIFF Compression code: 1, 2, 3, 4, 5, 32773 or 32946.
/// Returns null for any other code (JPEG strips are not coded row by row).
/// The sink is borrowed and must outlive the coder. Throws EIEException when
/// zlib cannot be set up.
std::unique_ptr<TTIFFRowCoder> CreateTIFFRowCoder(int Compression, const TTIFFCoderSetup& Setup,
                                                  TTIFFStripSink& Sink);

/// True when CreateTIFFRowCoder knows the compression code.
bool HasTIFFRowCoder(int Compression);

}  // namespace ie
