// What the fuzz targets share: reading parameters off the input, and
// libtiff and libjpeg as independent readers of what the writers produced.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/libtiff_oracle.h"

namespace ie::fuzz {

using testsupport::Bytes;

/// A finding: print why and stop, so libFuzzer keeps the input.
[[noreturn]] inline void Fail(const std::string& Why) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", Why.c_str());
  std::abort();
}

inline void Check(bool Condition, const std::string& Why) {
  if (!Condition) Fail(Why);
}

/// Takes parameters off the front of the input; zeros when it runs out.
class TInput {
 public:
  TInput(const std::uint8_t* Data, std::size_t Size) : fData(Data), fSize(Size) {}
  std::uint8_t Byte() { return fPos < fSize ? fData[fPos++] : 0; }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
  bool Flag() { return (Byte() & 1) != 0; }
  /// Whether every byte has been taken.
  bool Done() const { return fPos >= fSize; }
  /// A value in Lo .. Hi.
  int Range(int Lo, int Hi) { return Lo + static_cast<int>(Word() % static_cast<unsigned>(Hi - Lo + 1)); }
  template <typename T, std::size_t N>
  T Pick(const T (&Choices)[N]) {
    return Choices[Byte() % N];
  }
  /// Everything not taken yet.
  Bytes Rest() {
    Bytes r(fData + fPos, fData + fSize);
    fPos = fSize;
    return r;
  }
  /// Byte i of the rest, cycled (pixels); a fixed pattern when it is empty.
  std::uint8_t Cycled(std::size_t i) const {
    const std::size_t left = fSize - fPos;
    return left ? fData[fPos + i % left] : static_cast<std::uint8_t>(i * 37 + 11);
  }

 private:
  const std::uint8_t* fData;
  std::size_t fSize;
  std::size_t fPos = 0;
};

// libtiff's complaints, a TIFF in memory and a decoded page come from the
// support the tests share; the fuzzers read pages strip by strip.
using testsupport::TDecodedPage;
using testsupport::TLibtiffMessages;
using testsupport::TMemoryTIFF;

/// Reads directory Page of an open TIFF, every strip through
/// TIFFReadEncodedStrip, and hands back its rows.
inline TDecodedPage DecodePage(TIFF* Tif, int Page) {
  return testsupport::DecodePage(Tif, Page, testsupport::TDecode::Strips);
}

}  // namespace ie::fuzz
