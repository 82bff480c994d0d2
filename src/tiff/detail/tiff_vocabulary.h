// The TIFF writer's vocabulary: tag numbers, Compression tag values and the
// little-endian byte order every file it writes uses (TIFF 6.0; EXIF 2.3 for
// the EXIF pointers). The codings by name are in <imaging/tiff/compression.h>.
#pragma once

#include <cstdint>

#include <imaging/tiff/compression.h>

namespace ie {

namespace tifftag {
inline constexpr std::uint16_t NewSubfileType = 254;
inline constexpr std::uint16_t ImageWidth = 256;
inline constexpr std::uint16_t ImageLength = 257;
inline constexpr std::uint16_t BitsPerSample = 258;
inline constexpr std::uint16_t Compression = 259;
inline constexpr std::uint16_t PhotometricInterpretation = 262;
inline constexpr std::uint16_t FillOrder = 266;
inline constexpr std::uint16_t DocumentName = 269;
inline constexpr std::uint16_t ImageDescription = 270;
inline constexpr std::uint16_t StripOffsets = 273;
inline constexpr std::uint16_t Orientation = 274;
inline constexpr std::uint16_t SamplesPerPixel = 277;
inline constexpr std::uint16_t RowsPerStrip = 278;
inline constexpr std::uint16_t StripByteCounts = 279;
inline constexpr std::uint16_t XResolution = 282;
inline constexpr std::uint16_t YResolution = 283;
inline constexpr std::uint16_t PlanarConfiguration = 284;
inline constexpr std::uint16_t PageName = 285;
inline constexpr std::uint16_t XPosition = 286;
inline constexpr std::uint16_t YPosition = 287;
inline constexpr std::uint16_t T4Options = 292;
inline constexpr std::uint16_t T6Options = 293;
inline constexpr std::uint16_t ResolutionUnit = 296;
inline constexpr std::uint16_t PageNumber = 297;
inline constexpr std::uint16_t Predictor = 317;
inline constexpr std::uint16_t ColorMap = 320;
inline constexpr std::uint16_t CleanFaxData = 327;
inline constexpr std::uint16_t ExtraSamples = 338;
inline constexpr std::uint16_t SampleFormat = 339;
inline constexpr std::uint16_t JPEGProc = 512;
inline constexpr std::uint16_t JPEGInterchangeFormat = 513;
inline constexpr std::uint16_t JPEGInterchangeFormatLength = 514;
inline constexpr std::uint16_t YCbCrSubSampling = 530;
inline constexpr std::uint16_t XMP = 700;
inline constexpr std::uint16_t ImagingAnnotations = 32932;
inline constexpr std::uint16_t IPTC = 33723;
inline constexpr std::uint16_t PhotoshopImageResources = 34377;
inline constexpr std::uint16_t ExifIFD = 34665;
inline constexpr std::uint16_t ICCProfile = 34675;
inline constexpr std::uint16_t GPSIFD = 34853;
inline constexpr std::uint16_t MakerNote = 37500;
inline constexpr std::uint16_t PhotoshopImageSourceData = 37724;
inline constexpr std::uint16_t InteropIFD = 40965;
}  // namespace tifftag

/// Compression tag values (the same numbers as TTIFFCoding::Tag).
namespace tiffcoding {
inline constexpr int None = 1;
inline constexpr int ModifiedHuffman = 2;  ///< CCITT one-dimensional, no EOLs
inline constexpr int Group3 = 3;
inline constexpr int Group4 = 4;
inline constexpr int LZW = 5;
inline constexpr int OldJPEG = 6;
inline constexpr int JPEG = 7;
inline constexpr int PackBits = 32773;
inline constexpr int Deflate = 32946;

constexpr bool IsFax(int Tag) { return Tag == ModifiedHuffman || Tag == Group3 || Tag == Group4; }
constexpr bool IsJPEG(int Tag) { return Tag == OldJPEG || Tag == JPEG; }
}  // namespace tiffcoding

/// Stores v at p, little-endian.
inline void PutLE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

/// Stores v at p, little-endian.
inline void PutLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

/// The little-endian value at p.
inline std::uint16_t GetLE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

/// The little-endian value at p.
inline std::uint32_t GetLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

}  // namespace ie
