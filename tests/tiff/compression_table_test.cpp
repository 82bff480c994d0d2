// The codings table that the writer, the load test, ieconvert and the
// fuzzers share, against libtiff's own Compression values.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <set>
#include <string>
#include <string_view>

#include <imaging/tiff/compression.h>

namespace ie {
namespace {

// One expected row: the coding's name and enum value, libtiff's Compression value, and whether it
// is a fax or a lossy coding.
struct TExpectedCoding {
  std::string_view Name;
  TIOTIFFCompression Compression;
  int LibtiffTag;
  bool Fax;
  bool Lossy;
};

// Listed in the table's own order, since rows are compared by position. deflate and zip both map
// to COMPRESSION_DEFLATE but keep their own names and enum values.
constexpr TExpectedCoding kExpected[] = {
    {"none", ioTIFF_UNCOMPRESSED, COMPRESSION_NONE, false, false},
    {"packbits", ioTIFF_PACKBITS, COMPRESSION_PACKBITS, false, false},
    {"lzw", ioTIFF_LZW, COMPRESSION_LZW, false, false},
    {"deflate", ioTIFF_DEFLATE, COMPRESSION_DEFLATE, false, false},
    {"zip", ioTIFF_ZIP, COMPRESSION_DEFLATE, false, false},
    {"ccitt1d", ioTIFF_CCITT1D, COMPRESSION_CCITTRLE, true, false},
    {"g3", ioTIFF_G3FAX1D, COMPRESSION_CCITTFAX3, true, false},
    {"g3-2d", ioTIFF_G3FAX2D, COMPRESSION_CCITTFAX3, true, false},
    {"g4", ioTIFF_G4FAX, COMPRESSION_CCITTFAX4, true, false},
    {"jpeg", ioTIFF_JPEG, COMPRESSION_JPEG, false, true},
    {"ojpeg", ioTIFF_OLDJPEG, COMPRESSION_OJPEG, false, true},
};

TEST(CompressionTable, EveryCodingHasLibtiffsTagValueAndKindAndIsFoundByNameAndValue) {
  // Sizes are compared first, so the loop below can index both arrays and the table has no row
  // beyond these.
  ASSERT_EQ(kTIFFCodings.size(), std::size(kExpected));
  for (std::size_t i = 0; i < std::size(kExpected); ++i) {
    const TExpectedCoding& e = kExpected[i];
    SCOPED_TRACE(std::string(e.Name));
    const TTIFFCoding& c = kTIFFCodings[i];  // the --help order
    EXPECT_EQ(c.Name, e.Name);
    EXPECT_EQ(c.Compression, e.Compression);
    EXPECT_EQ(c.Tag, e.LibtiffTag);
    EXPECT_EQ(c.Fax, e.Fax);
    EXPECT_EQ(c.Lossy, e.Lossy);
    // Both lookups must return the address of this very row.
    EXPECT_EQ(FindTIFFCoding(e.Name), &c);
    EXPECT_EQ(FindTIFFCoding(e.Compression), &c);
  }
}

TEST(CompressionTable, UnknownNamesAndValuesFindNothing) {
  EXPECT_EQ(FindTIFFCoding(ioTIFF_UNKNOWN), nullptr);
  EXPECT_EQ(FindTIFFCoding(static_cast<TIOTIFFCompression>(99)), nullptr);
  // Name lookup is exact: a case change, a trailing space or an extra character finds nothing.
  for (const std::string_view name : {"", "LZW", "g3 ", "jpg", "deflate2"})
    EXPECT_EQ(FindTIFFCoding(name), nullptr) << name;
  std::set<std::string_view> names;
  // set::insert reports false for a name already seen, so a duplicate name fails here.
  for (const TTIFFCoding& c : kTIFFCodings) EXPECT_TRUE(names.insert(c.Name).second) << c.Name;
}

}  // namespace
}  // namespace ie
