// libtiff as the independent reader of what the TIFF writers produce, and
// small helpers shared by the TIFF tests.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ie {

namespace tifftest {

using Bytes = std::vector<std::uint8_t>;

/// Collects libtiff's warnings and errors while alive; a clean read leaves
/// Messages empty. One per test at a time (libtiff's handlers are global).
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

 private:
  static TLibtiffMessages*& Instance() {
    static TLibtiffMessages* instance = nullptr;
    return instance;
  }
  static void Handler(const char* module, const char* fmt, va_list ap) {
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (Instance()) Instance()->Messages.push_back(std::string(module ? module : "") + ": " + text);
  }
  TIFFErrorHandler fOldWarning;
  TIFFErrorHandler fOldError;
};

/// A fresh directory under the test temp dir, removed with its content.
class TTempDir {
 public:
  TTempDir() {
    std::string pattern = (std::filesystem::path(testing::TempDir()) / "tifftest-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    fPath = pattern;
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  std::string File(const std::string& name) const { return (fPath / name).string(); }

 private:
  std::filesystem::path fPath;
};

struct TTIFFCloser {
  void operator()(TIFF* t) const {
    if (t) TIFFClose(t);
  }
};
using TTIFFHandle = std::unique_ptr<TIFF, TTIFFCloser>;

/// The tags a raw-strip file needs for libtiff to decode our strips.
struct TRawLayout {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint16_t BitsPerSample = 8;
  std::uint16_t SamplesPerPixel = 1;
  std::uint16_t Compression = 1;
  std::uint16_t Photometric = PHOTOMETRIC_MINISBLACK;
  std::uint32_t RowsPerStrip = 0;
  std::uint16_t FillOrder = 1;
  std::uint32_t T4Options = 0;
  std::uint16_t Predictor = 1;
};

/// Writes strips coded by us into a TIFF through TIFFWriteRawStrip.
inline void WriteRawTIFF(const std::string& path, const TRawLayout& l, const std::vector<Bytes>& strips) {
  const TLibtiffMessages quiet;  // libtiff warns that 32946 is the legacy Deflate code
  TTIFFHandle t(TIFFOpen(path.c_str(), "w"));
  ASSERT_TRUE(t);
  TIFF* tif = t.get();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.Width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.Height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.BitsPerSample);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.SamplesPerPixel);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, l.Compression);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.Photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.RowsPerStrip);
  TIFFSetField(tif, TIFFTAG_FILLORDER, l.FillOrder);
  if (l.Compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, l.T4Options);
  if (l.Predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, l.Predictor);
  for (std::size_t i = 0; i < strips.size(); ++i) {
    ASSERT_EQ(
        TIFFWriteRawStrip(tif, static_cast<std::uint32_t>(i), const_cast<std::uint8_t*>(strips[i].data()),
                          static_cast<tmsize_t>(strips[i].size())),
        static_cast<tmsize_t>(strips[i].size()));
  }
}

/// Every strip of the first page decoded by libtiff (strips as written:
/// libtiff's chopping of large uncompressed strips is turned off).
inline std::vector<Bytes> ReadStrips(const std::string& path) {
  std::vector<Bytes> strips;
  TTIFFHandle t(TIFFOpen(path.c_str(), "rc"));
  if (!t) return strips;
  const tmsize_t size = TIFFStripSize(t.get());
  for (std::uint32_t s = 0; s < TIFFNumberOfStrips(t.get()); ++s) {
    Bytes buf(static_cast<std::size_t>(size));
    const tmsize_t n = TIFFReadEncodedStrip(t.get(), s, buf.data(), size);
    if (n < 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    strips.push_back(std::move(buf));
  }
  return strips;
}

/// Deterministic pseudo-random bytes (xorshift), so failures reproduce.
inline Bytes NoiseBytes(std::size_t n, std::uint32_t seed, unsigned alphabet = 256) {
  Bytes b(n);
  std::uint32_t x = seed ? seed : 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>((x >> 8) % alphabet);
  }
  return b;
}

}  // namespace tifftest

}  // namespace ie
