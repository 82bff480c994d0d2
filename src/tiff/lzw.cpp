// LZW (TIFF 6.0, Section 13): one independent code stream per strip, codes
// written most significant bit first.
#include <array>
#include <cstdint>

#include "tiff/detail/coders.h"

namespace ie {

namespace {

constexpr int kClearCode = 256;
constexpr int kEndOfInformation = 257;
constexpr int kFirstFreeCode = 258;
// The table is never filled to 4096: the code that would take 4094 is
// replaced by a ClearCode, so every code fits 12 bits on both sides.
constexpr int kClearAt = 4094;
constexpr int kMinWidth = 9;
constexpr int kHashSlots = 5003;  // prime, about 1.3 × the largest table
constexpr std::size_t kOutBufferSize = 254;
constexpr std::uint32_t kEmpty = 0xFFFFFFFF;  // no key reaches 0xFFFFF

class TLZWCoder final : public TTIFFRowCoder {
 public:
  TLZWCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink) : fRowBytes(Setup.RowBytes), fSink(Sink) {}

  void BeginStrip() override {
    fBitBuffer = 0;
    fBitCount = 0;
    fOutCount = 0;
    fPrefix = -1;
    ResetTable();
    PutCode(kClearCode);
  }

  void EncodeRow(const std::uint8_t* Row) override {
    std::size_t i = 0;
    if (fPrefix < 0 && fRowBytes > 0) fPrefix = Row[i++];
    int prefix = fPrefix;
    for (; i < fRowBytes; ++i) {
      const int byte = Row[i];
      const std::uint32_t key = (static_cast<std::uint32_t>(prefix) << 8) | static_cast<std::uint32_t>(byte);
      // Shift-and-xor hash folded into the table: cheap enough to sit on
      // the byte loop's critical path, unlike a division.
      std::uint32_t slot = (static_cast<std::uint32_t>(byte) << 4) ^ static_cast<std::uint32_t>(prefix);
      if (slot >= kHashSlots) slot -= kHashSlots;
      std::uint32_t entry = fSlots[slot];
      if ((entry >> 12) == key) {
        prefix = static_cast<int>(entry & 0xFFF);
        continue;
      }
      if (entry != kEmpty) {
        const std::uint32_t step = slot == 0 ? 1 : kHashSlots - slot;
        do {
          slot = slot >= step ? slot - step : slot + kHashSlots - step;
          entry = fSlots[slot];
        } while (entry != kEmpty && (entry >> 12) != key);
        if (entry != kEmpty) {
          prefix = static_cast<int>(entry & 0xFFF);
          continue;
        }
      }
      PutCode(prefix);
      if (fNextCode == kClearAt) {
        PutCode(kClearCode);
        ResetTable();
      } else {
        fSlots[slot] = (key << 12) | static_cast<std::uint32_t>(fNextCode++);
        // A TIFF decoder adds its entries one code behind the encoder and
        // widens as soon as its next free code reaches 2^width - 1 (one code
        // early). Widening here after code 2^width - 1 has been assigned
        // makes both sides change width at the same code in the stream.
        if (fNextCode == (1 << fWidth)) ++fWidth;
      }
      prefix = byte;
    }
    fPrefix = prefix;
  }

  void FinishStrip() override {
    if (fPrefix >= 0) {
      PutCode(fPrefix);
      // The decoder adds a table entry for this last code too and may widen
      // its codes before it reads EndOfInformation: follow it, or EOI is
      // written one bit short at 511, 1023 and 2047.
      if (++fNextCode == (1 << fWidth) && fWidth < 12) ++fWidth;
    }
    PutCode(kEndOfInformation);
    if (fBitCount > 0) PutByte(static_cast<std::uint8_t>(fBitBuffer << (8 - fBitCount)));
    fBitCount = 0;
    if (fOutCount > 0) fSink.Put(fOut.data(), fOutCount);
    fOutCount = 0;
  }

 private:
  void ResetTable() {
    fSlots.fill(kEmpty);
    fNextCode = kFirstFreeCode;
    fWidth = kMinWidth;
  }

  void PutCode(int Code) {
    fBitBuffer = (fBitBuffer << fWidth) | static_cast<std::uint32_t>(Code);
    fBitCount += fWidth;
    while (fBitCount >= 8) {
      fBitCount -= 8;
      PutByte(static_cast<std::uint8_t>(fBitBuffer >> fBitCount));
    }
    fBitBuffer &= (1u << fBitCount) - 1;
  }

  void PutByte(std::uint8_t Byte) {
    fOut[fOutCount++] = Byte;
    if (fOutCount == kOutBufferSize) {
      fSink.Put(fOut.data(), fOutCount);
      fOutCount = 0;
    }
  }

  std::size_t fRowBytes;
  TTIFFStripSink& fSink;
  // Each slot holds (prefix code << 8 | byte) << 12 | code: 20 + 12 bits.
  std::array<std::uint32_t, kHashSlots> fSlots{};
  int fNextCode = kFirstFreeCode;
  int fWidth = kMinWidth;
  int fPrefix = -1;  // the pending code, -1 before the strip's first byte
  std::uint32_t fBitBuffer = 0;
  int fBitCount = 0;
  std::array<std::uint8_t, kOutBufferSize> fOut{};
  std::size_t fOutCount = 0;
};

}  // namespace

std::unique_ptr<TTIFFRowCoder> MakeLZWCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink) {
  return std::make_unique<TLZWCoder>(Setup, Sink);
}

}  // namespace ie
