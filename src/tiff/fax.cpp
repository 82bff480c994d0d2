// CCITT fax codings as TIFF 6.0 uses them: modified Huffman (Compression 2,
// Section 10), Group 3 one- and two-dimensional (Compression 3, ITU-T T.4)
// and Group 4 (Compression 4, ITU-T T.6). A 0 bit is white; runs alternate
// starting with white.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "tiff/detail/coders.h"
#include "tiff/detail/fax_tables.h"

namespace ie {

namespace {

constexpr int kWhite = 0;

constexpr std::array<std::uint8_t, 256> kReversedBits = [] {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= 0x80 >> b;
    t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(r);
  }
  return t;
}();

int Pixel(const std::uint8_t* Row, int P) { return (Row[P >> 3] >> (7 - (P & 7))) & 1; }

// First position at or after P whose pixel is not Colour, or Width when the
// rest of the row is Colour.
int FindChange(const std::uint8_t* Row, int P, int Width, int Colour) {
  const std::uint8_t same = Colour ? 0xFF : 0x00;
  while (P < Width) {
    const std::uint8_t differ = static_cast<std::uint8_t>((Row[P >> 3] ^ same) & (0xFF >> (P & 7)));
    if (differ != 0) return std::min(Width, (P & ~7) + std::countl_zero(differ));
    P = (P & ~7) + 8;
  }
  return Width;
}

class TFaxCoder : public TTIFFRowCoder {
 public:
  TFaxCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink)
      : fWidth(Setup.Width),
        fRowBytes(Setup.RowBytes),
        fReverse(Setup.FillOrder == 2),
        fSink(Sink),
        fReference(Setup.RowBytes, 0) {
    fOut.reserve(static_cast<std::size_t>(fWidth) * 2 + 64);
  }

  void BeginStrip() override {
    fAcc = 0;
    fBits = 0;
    fOut.clear();
    std::fill(fReference.begin(), fReference.end(), std::uint8_t{0});
    fFirstRow = true;
  }

 protected:
  void PutCode(TFaxCode Code) {
    fAcc = (fAcc << Code.Length) | Code.Code;
    fBits += Code.Length;
    while (fBits >= 8) {
      fBits -= 8;
      PutByte(static_cast<std::uint8_t>(fAcc >> fBits));
    }
    fAcc &= (1u << fBits) - 1;
  }

  void PutBit(int Bit) { PutCode(TFaxCode{static_cast<std::uint16_t>(Bit), 1}); }

  // Zero bits up to the next byte boundary.
  void PadToByte() {
    if (fBits > 0) PutByte(static_cast<std::uint8_t>(fAcc << (8 - fBits)));
    fAcc = 0;
    fBits = 0;
  }

  void Flush() {
    if (!fOut.empty()) fSink.Put(fOut.data(), fOut.size());
    fOut.clear();
  }

  // A run: make-up codes while needed, then the terminating code. Runs of
  // 2624 pels or more start with the 2560 make-up code, repeated while 2560
  // or more remain (T.4, 4.1.1.2).
  void PutRun(int Run, int Colour) {
    const auto& term = Colour == kWhite ? kFaxWhiteTerminating : kFaxBlackTerminating;
    const auto& makeup = Colour == kWhite ? kFaxWhiteMakeup : kFaxBlackMakeup;
    while (Run >= 2624) {
      PutCode(kFaxExtendedMakeup.back());
      Run -= 2560;
    }
    if (Run >= 64) {
      const int m = Run / 64;
      PutCode(m <= 27 ? makeup[static_cast<std::size_t>(m - 1)]
                      : kFaxExtendedMakeup[static_cast<std::size_t>(m - 28)]);
      Run -= m * 64;
    }
    PutCode(term[static_cast<std::size_t>(Run)]);
  }

  void Code1D(const std::uint8_t* Row) {
    int colour = kWhite;
    for (int a0 = 0; a0 < fWidth;) {
      const int a1 = FindChange(Row, a0, fWidth, colour);
      PutRun(a1 - a0, colour);
      a0 = a1;
      colour ^= 1;
    }
    // An all-white row of width 0 still needs its (empty) white run.
    if (fWidth == 0) PutRun(0, kWhite);
  }

  // T.4, 4.2.1.3: pass, vertical and horizontal modes against the
  // reference row. a0 starts on an imaginary white pel left of the row.
  void Code2D(const std::uint8_t* Row) {
    const std::uint8_t* ref = fReference.data();
    int a0 = -1;
    int colour = kWhite;
    while (a0 < fWidth) {
      const int start = a0 < 0 ? 0 : a0;
      const int a1 = FindChange(Row, start, fWidth, colour);
      // b1: first changing pel on the reference row right of a0 whose colour
      // is the opposite of a0's; b2: the next changing pel after b1.
      int q = a0 + 1;
      if (q > 0 && q < fWidth && Pixel(ref, q - 1) != colour) q = FindChange(ref, q, fWidth, colour ^ 1);
      const int b1 = FindChange(ref, q, fWidth, colour);
      const int b2 = b1 < fWidth ? FindChange(ref, b1, fWidth, colour ^ 1) : fWidth;
      if (b2 < a1) {
        PutCode(kFaxPass);
        a0 = b2;
      } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
        PutCode(kFaxVertical[static_cast<std::size_t>(a1 - b1 + 3)]);
        a0 = a1;
        colour ^= 1;
      } else {
        const int a2 = a1 < fWidth ? FindChange(Row, a1, fWidth, colour ^ 1) : fWidth;
        PutCode(kFaxHorizontal);
        PutRun(a1 - start, colour);
        PutRun(a2 - a1, colour ^ 1);
        a0 = a2;
      }
    }
  }

  void KeepAsReference(const std::uint8_t* Row) { std::copy(Row, Row + fRowBytes, fReference.begin()); }

  int fWidth;
  std::size_t fRowBytes;
  bool fFirstRow = true;

 private:
  void PutByte(std::uint8_t Byte) { fOut.push_back(fReverse ? kReversedBits[Byte] : Byte); }

  bool fReverse;
  TTIFFStripSink& fSink;
  std::vector<std::uint8_t> fReference;
  std::vector<std::uint8_t> fOut;
  std::uint32_t fAcc = 0;
  int fBits = 0;
};

// Compression 2: one-dimensional rows, no EOL, each row padded to a byte.
class TFaxMHCoder final : public TFaxCoder {
 public:
  using TFaxCoder::TFaxCoder;
  void EncodeRow(const std::uint8_t* Row) override {
    Code1D(Row);
    PadToByte();
    Flush();
  }
  // One zero byte after the last row: a decoder looks ahead past a row's
  // last code, and libtiff misreads a last row whose code ends exactly at
  // the end of the strip ("Line length mismatch"). Decoders stop after the
  // strip's rows, so the byte is never taken for data.
  void FinishStrip() override {
    PutCode(TFaxCode{0, 8});
    Flush();
  }
};

// Compression 3: every row starts with EOL; rows are not byte-aligned. With
// two-dimensional coding the EOL carries a tag bit: 1 before the strip's
// first row (coded one-dimensionally), 0 before the others.
class TFaxG3Coder final : public TFaxCoder {
 public:
  TFaxG3Coder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink)
      : TFaxCoder(Setup, Sink), fTwoD((Setup.T4Options & 1) != 0) {}

  void EncodeRow(const std::uint8_t* Row) override {
    PutCode(kFaxEOL);
    if (!fTwoD) {
      Code1D(Row);
    } else if (fFirstRow) {
      PutBit(1);
      Code1D(Row);
    } else {
      PutBit(0);
      Code2D(Row);
    }
    if (fTwoD) KeepAsReference(Row);
    fFirstRow = false;
    Flush();
  }

  void FinishStrip() override {
    PutCode(kFaxEOL);
    PadToByte();
    Flush();
  }

 private:
  bool fTwoD;
};

// Compression 4: every row two-dimensional; the strip ends with EOFB.
class TFaxG4Coder final : public TFaxCoder {
 public:
  using TFaxCoder::TFaxCoder;
  void EncodeRow(const std::uint8_t* Row) override {
    Code2D(Row);
    KeepAsReference(Row);
    Flush();
  }
  void FinishStrip() override {
    PutCode(kFaxEOL);
    PutCode(kFaxEOL);
    PadToByte();
    Flush();
  }
};

}  // namespace

std::unique_ptr<TTIFFRowCoder> MakeFaxMHCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink) {
  return std::make_unique<TFaxMHCoder>(Setup, Sink);
}
std::unique_ptr<TTIFFRowCoder> MakeFaxG3Coder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink) {
  return std::make_unique<TFaxG3Coder>(Setup, Sink);
}
std::unique_ptr<TTIFFRowCoder> MakeFaxG4Coder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink) {
  return std::make_unique<TFaxG4Coder>(Setup, Sink);
}

}  // namespace ie
