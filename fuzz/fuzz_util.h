// What the fuzz targets share: reading parameters off the input, and
// libtiff and libjpeg as independent readers of what the writers produced.
#pragma once

#include <tiffio.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ie::fuzz {

using Bytes = std::vector<std::uint8_t>;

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

/// libtiff's warnings and errors while alive (its handlers are global; the
/// fuzzers run one input at a time).
class TLibtiffMessages {
 public:
  TLibtiffMessages() {
    Instance() = this;
    fOldWarning = TIFFSetWarningHandler(&Handler);
    fOldError = TIFFSetErrorHandler(&Handler);
  }
  ~TLibtiffMessages() {
    TIFFSetWarningHandler(fOldWarning);
    TIFFSetErrorHandler(fOldError);
    Instance() = nullptr;
  }
  TLibtiffMessages(const TLibtiffMessages&) = delete;
  TLibtiffMessages& operator=(const TLibtiffMessages&) = delete;

  std::vector<std::string> Messages;
  std::string First() const { return Messages.empty() ? std::string() : Messages.front(); }

 private:
  static TLibtiffMessages*& Instance() {
    static TLibtiffMessages* instance = nullptr;
    return instance;
  }
  static void Handler(const char* module, const char* fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (Instance()) Instance()->Messages.push_back(std::string(module ? module : "") + ": " + text);
  }
  TIFFErrorHandler fOldWarning;
  TIFFErrorHandler fOldError;
};

/// A TIFF in memory, opened through libtiff's client interface.
class TMemoryTIFF {
 public:
  /// Mode "r", or "rh" to read the header only (a damaged first IFD).
  TMemoryTIFF(const Bytes& File, const char* Mode) : fFile(File) {
    fTif = TIFFClientOpen("memory", Mode, reinterpret_cast<thandle_t>(this), &ReadProc, &WriteProc, &SeekProc,
                          &CloseProc, &SizeProc, &MapProc, &UnmapProc);
  }
  ~TMemoryTIFF() {
    if (fTif) TIFFClose(fTif);
  }
  TMemoryTIFF(const TMemoryTIFF&) = delete;
  TMemoryTIFF& operator=(const TMemoryTIFF&) = delete;
  TIFF* get() const { return fTif; }
  explicit operator bool() const { return fTif != nullptr; }

 private:
  static TMemoryTIFF& Self(thandle_t h) { return *reinterpret_cast<TMemoryTIFF*>(h); }
  static tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t size) {
    TMemoryTIFF& m = Self(h);
    if (m.fPos >= m.fFile.size() || size <= 0) return 0;
    const std::size_t n = std::min(static_cast<std::size_t>(size), m.fFile.size() - m.fPos);
    std::memcpy(buf, m.fFile.data() + m.fPos, n);
    m.fPos += n;
    return static_cast<tmsize_t>(n);
  }
  static tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return 0; }
  static toff_t SeekProc(thandle_t h, toff_t off, int whence) {
    TMemoryTIFF& m = Self(h);
    const std::uint64_t base = whence == SEEK_CUR ? m.fPos : whence == SEEK_END ? m.fFile.size() : 0;
    m.fPos = static_cast<std::size_t>(base + off);
    return m.fPos;
  }
  static int CloseProc(thandle_t) { return 0; }
  static toff_t SizeProc(thandle_t h) { return Self(h).fFile.size(); }
  static int MapProc(thandle_t, void**, toff_t*) { return 0; }
  static void UnmapProc(thandle_t, void*, toff_t) {}

  const Bytes& fFile;
  std::size_t fPos = 0;
  TIFF* fTif = nullptr;
};

/// One page as libtiff decodes it.
struct TDecodedPage {
  bool Ok = false;
  std::uint32_t Width = 0, Height = 0;
  std::uint16_t Bits = 0, Samples = 0, Photometric = 0, Compression = 0;
  std::vector<Bytes> Rows;
};

/// Reads directory Page of an open TIFF, every strip through
/// TIFFReadEncodedStrip, and hands back its rows.
inline TDecodedPage DecodePage(TIFF* Tif, int Page) {
  TDecodedPage p;
  if (!TIFFSetDirectory(Tif, static_cast<tdir_t>(Page))) return p;
  TIFFGetField(Tif, TIFFTAG_IMAGEWIDTH, &p.Width);
  TIFFGetField(Tif, TIFFTAG_IMAGELENGTH, &p.Height);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_BITSPERSAMPLE, &p.Bits);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_SAMPLESPERPIXEL, &p.Samples);
  TIFFGetField(Tif, TIFFTAG_PHOTOMETRIC, &p.Photometric);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_COMPRESSION, &p.Compression);
  if (p.Compression == COMPRESSION_OJPEG) {
    // libtiff's old-style decoder serves the RGBA interface (one or three
    // samples); the rows stay empty.
    std::vector<std::uint32_t> rgba(static_cast<std::size_t>(p.Width) * p.Height);
    p.Ok = p.Samples != 4 &&
           TIFFReadRGBAImageOriented(Tif, p.Width, p.Height, rgba.data(), ORIENTATION_TOPLEFT, 0);
    return p;
  }
  if (p.Compression == COMPRESSION_JPEG && p.Photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(Tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  const tmsize_t rowBytes = TIFFScanlineSize(Tif);
  std::uint32_t rowsPerStrip = p.Height;
  TIFFGetFieldDefaulted(Tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if (rowBytes <= 0 || rowsPerStrip == 0) return p;
  const tmsize_t stripSize = TIFFStripSize(Tif);
  Bytes strip(static_cast<std::size_t>(stripSize));
  for (std::uint32_t s = 0; s < TIFFNumberOfStrips(Tif); ++s) {
    const tmsize_t n = TIFFReadEncodedStrip(Tif, s, strip.data(), stripSize);
    if (n < 0) return p;
    for (tmsize_t at = 0; at + rowBytes <= n && p.Rows.size() < p.Height; at += rowBytes)
      p.Rows.emplace_back(strip.begin() + at, strip.begin() + at + rowBytes);
  }
  p.Ok = p.Rows.size() == p.Height;
  return p;
}

}  // namespace ie::fuzz
