// The TIFF writer's codings by name: the one table the writer, the load
// test, ieconvert and the fuzzers read, so a coding's option name, its
// Compression tag value and its kind are written down once.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <imaging/image/params.h>

namespace ie {

/// One coding of the TIFF writer.
struct TTIFFCoding {
  std::string_view Name;           ///< the option name ("lzw", "g3-2d", ...)
  TIOTIFFCompression Compression;  ///< the parameter value that asks for it
  std::uint16_t Tag;               ///< the value of the Compression tag (259) in the file
  bool Fax;                        ///< CCITT coding: bilevel pages only
  bool Lossy;                      ///< JPEG coding: decoded samples differ from the page's
};

/// Every coding, in the order the programs' --help lists them. "zip" and
/// "deflate" are two names of one coding.
inline constexpr std::array<TTIFFCoding, 11> kTIFFCodings{{
    {"none", ioTIFF_UNCOMPRESSED, 1, false, false},
    {"packbits", ioTIFF_PACKBITS, 32773, false, false},
    {"lzw", ioTIFF_LZW, 5, false, false},
    {"deflate", ioTIFF_DEFLATE, 32946, false, false},
    {"zip", ioTIFF_ZIP, 32946, false, false},
    {"ccitt1d", ioTIFF_CCITT1D, 2, true, false},
    {"g3", ioTIFF_G3FAX1D, 3, true, false},
    {"g3-2d", ioTIFF_G3FAX2D, 3, true, false},
    {"g4", ioTIFF_G4FAX, 4, true, false},
    {"jpeg", ioTIFF_JPEG, 7, false, true},
    {"ojpeg", ioTIFF_OLDJPEG, 6, false, true},
}};

/// The coding asked for by Compression; null for ioTIFF_UNKNOWN and any
/// value outside the enumeration.
constexpr const TTIFFCoding* FindTIFFCoding(TIOTIFFCompression Compression) {
  for (const TTIFFCoding& c : kTIFFCodings)
    if (c.Compression == Compression) return &c;
  return nullptr;
}

/// The coding called Name (exact, lower case); null when there is none.
constexpr const TTIFFCoding* FindTIFFCoding(std::string_view Name) {
  for (const TTIFFCoding& c : kTIFFCodings)
    if (c.Name == Name) return &c;
  return nullptr;
}

}  // namespace ie
