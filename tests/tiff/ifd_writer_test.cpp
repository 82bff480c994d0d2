/*
 * Checks the TIFF directory builder from the bottom up: first FloatToRational's approximations and
 * limits, then where each Write method puts its value. A value either goes packed into the entry's
 * four-byte value field or is written to the stream at a word-aligned offset that the field then
 * holds. Further tests cover empty values, the tag filter, sorting by tag number and a stream that
 * accepts nothing. Last, a three by two RGB page is built by hand: its out-of-line values and
 * pixels are written before WriteIFD emits the entries, and the file is checked with the tiffdump
 * tool and by reading it through libtiff.
 */
#include <imaging/tiff/ifd_writer.h>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>

#include <imaging/streams/memory_stream.h>
#include "support/temp_dir.h"

namespace ie {

namespace fs = std::filesystem;

namespace {

// Each case gives the numerator and denominator expected at tolerance 5e-9. Tiny values come out
// as plus or minus 1 over 999999999, and 1e20 as 999999999 over 1.
TEST(FloatToRationalTest, ApproximatesLikeTheTable) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    std::int32_t num, den;
  } const cases[] = {
      // value           numerator      denominator
      {300, 300, 1},
      {0, 0, 1},
      {0.5, 1, 2},
      {72.5, 145, 2},
      {2.0 / 3.0, 2, 3},
      {0.1, 1, 10},
      {1.0 / 3.0, 1, 3},
      {1e-20, 1, 999999999},
      {-1e-20, -1, 999999999},
      {-300, -300, 1},
      {-0.25, -1, 4},
      {kNaN, -999999999, 1},  // NaN is not >= 0: the negative sign
      {1e20, 999999999, 1},
      {-1e20, -999999999, 1},
      {3e9, 2147483647, 1},  // whole but beyond 32 bits: saturated, not wrapped
      {3e9 + 0.5, 2147483647, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value);
    // Seeded with 7, so a case that left them untouched would fail.
    std::int32_t num = 7, den = 7;
    FloatToRational(num, den, 5e-9, c.value);
    EXPECT_EQ(num, c.num);
    EXPECT_EQ(den, c.den);
  }
}

TEST(FloatToRationalTest, IrrationalsComeWithinToleranceOrAtTheLimit) {
  // These values have no exact small fraction, so the quotient must land within 1e-8 of the value,
  // with a positive denominator.
  for (const double v : {M_PI, std::sqrt(2.0), 1234.5678, 0.000123456, 1e-9}) {
    SCOPED_TRACE(v);
    std::int32_t num, den;
    FloatToRational(num, den, 5e-9, v);
    EXPECT_GT(den, 0);
    EXPECT_NEAR(static_cast<double>(num) / den, v, 1e-8);
  }
}

// Each case starts on an odd stream position, so out-of-line values show
// their alignment byte.
TEST(IFDWriterTest, WriteFamilyPlacesValuesInlineOrAlignedOutOfLine) {
  // When bytes follow, the value field holds the offset 2 where they start: the seed byte is at 0
  // and one alignment byte at 1. Otherwise it holds the value itself, packed low byte first, so
  // "ab" is 0x6261.
  struct Case {
    const char* name;
    std::function<void(TIETIFFIFDWriter&, TStream&, TIEAbortFlag&)> write;
    std::uint16_t type;
    std::int32_t count;
    std::uint32_t inlineValue;        // when no bytes follow
    std::vector<std::uint8_t> bytes;  // out-of-line bytes, written at position 2
  } const cases[] = {
      {"long", [](auto& w, auto&, auto&) { w.WriteSingleLong(1, 0x12345678); }, tftLONG, 1, 0x12345678, {}},
      {"short", [](auto& w, auto&, auto&) { w.WriteSingleShort(1, 0xBEEF); }, tftSHORT, 1, 0xBEEF, {}},
      {"byte", [](auto& w, auto&, auto&) { w.WriteSingleByte(1, 0x7F); }, tftBYTE, 1, 0x7F, {}},
      {"undefined",
       [](auto& w, auto&, auto&) { w.WriteSingleUndefined(1, 0x30323230); },
       tftUNDEFINED,
       1,
       0x30323230,
       {}},
      {"mini string", [](auto& w, auto&, auto&) { w.WriteMiniString(1, "ab"); }, tftASCII, 2, 0x6261, {}},
      {"mini byte string",
       [](auto& w, auto&, auto&) { w.WriteMiniByteString(1, "0220"); },
       tftBYTE,
       4,
       0x30323230,
       {}},
      {"empty mini string", [](auto& w, auto&, auto&) { w.WriteMiniString(1, ""); }, tftASCII, 0, 0, {}},
      {"string of 4",
       [](auto& w, auto& s, auto& a) { w.WriteString(s, 1, "abcd", a); },
       tftASCII,
       4,
       0x64636261,
       {}},
      {"string of 5",
       [](auto& w, auto& s, auto& a) { w.WriteString(s, 1, "abcde", a); },
       tftASCII,
       6,
       2,
       {'a', 'b', 'c', 'd', 'e', 0}},
      {"wide string of 1",
       [](auto& w, auto& s, auto& a) { w.WriteWideString(s, 1, u"\u20AC", a); },
       tftBYTE,
       4,
       0x20AC,
       {}},
      {"wide string of 2",
       [](auto& w, auto& s, auto& a) { w.WriteWideString(s, 1, u"A\u20AC", a); },
       tftBYTE,
       6,
       2,
       {'A', 0, 0xAC, 0x20, 0, 0}},
      {"rational",
       [](auto& w, auto& s, auto& a) { w.WriteSingleRational(s, 1, 72.5, a); },
       tftRATIONAL,
       1,
       2,
       {145, 0, 0, 0, 2, 0, 0, 0}},
      {"rationals",
       [](auto& w, auto& s, auto& a) {
         // -2.0 becomes -2 over 1, its numerator stored low byte first as 0xFFFFFFFE after 1 over
         // 2 for 0.5.
         w.WriteMultiRational(s, 1, std::array{0.5, -2.0}, a);
       },
       tftRATIONAL,
       2,
       2,
       {1, 0, 0, 0, 2, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}},
      {"one short",
       [](auto& w, auto& s, auto& a) { w.WriteMultiShort(s, 1, std::array<std::uint16_t, 1>{1}, a); },
       tftSHORT,
       1,
       1,
       {}},
      {"two shorts",
       [](auto& w, auto& s, auto& a) {
         // Two shorts fill the four-byte field, 5 in the low half and 6 in the high; three shorts
         // need six bytes and go out of line.
         w.WriteMultiShort(s, 1, std::array<std::uint16_t, 2>{5, 6}, a);
       },
       tftSHORT,
       2,
       0x00060005,
       {}},
      {"three shorts",
       [](auto& w, auto& s, auto& a) {
         w.WriteMultiShort(s, 1, std::array<std::uint16_t, 3>{8, 8, 8}, a);
       },
       tftSHORT,
       3,
       2,
       {8, 0, 8, 0, 8, 0}},
      {"longs",
       [](auto& w, auto& s, auto& a) {
         // The explicit count 2 writes only the first two of the three longs, 8 bytes, which no
         // longer fit inline.
         w.WriteMultiLongEx(s, 1, std::array<std::uint32_t, 3>{1, 0x01020304, 9}, 2, a);
       },
       tftLONG,
       2,
       2,
       {1, 0, 0, 0, 4, 3, 2, 1}},
      {"3 bytes",
       [](auto& w, auto& s, auto& a) {
         // Three bytes fit inline, packed from the low end as 0x030201; five go out of line.
         w.WriteArrayOfByte(s, 1, tftUNDEFINED, std::array<std::uint8_t, 3>{1, 2, 3}, a);
       },
       tftUNDEFINED,
       3,
       0x030201,
       {}},
      {"5 bytes",
       [](auto& w, auto& s, auto& a) {
         w.WriteArrayOfByte(s, 1, tftBYTE, std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}, a);
       },
       tftBYTE,
       5,
       2,
       {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s;
    // One byte first, so the stream stands at the odd position 1 and any out-of-line value must be
    // preceded by a zero pad byte.
    s.WriteBuffer("\x55", 1);
    TIEAbortFlag aborting{false};
    TIETIFFIFDWriter w;
    c.write(w, s, aborting);
    EXPECT_FALSE(aborting);
    ASSERT_EQ(w.Count(), 1);
    const PTIFFTAG t = w.GetTag(0);
    EXPECT_EQ(t->IdTag, 1);
    EXPECT_EQ(t->DataType, c.type);
    // The count is in units of the type. "abcd" counts 4 and stays inline with no terminator,
    // while "abcde" counts 6 including one. A UTF-16 string counts its bytes, including a two-byte
    // terminator.
    EXPECT_EQ(t->DataNum, c.count);
    EXPECT_EQ(t->DataPos, c.inlineValue);
    if (c.bytes.empty()) {
      EXPECT_EQ(s.Size(), 1) << "an inline value wrote to the stream";
    } else {
      ASSERT_EQ(s.Size(), static_cast<std::int64_t>(2 + c.bytes.size()));
      EXPECT_EQ(s.Data()[1], 0) << "alignment byte";
      EXPECT_EQ(std::vector<std::uint8_t>(s.Data().begin() + 2, s.Data().end()), c.bytes);
    }
  }
}

TEST(IFDWriterTest, EmptyValuesAndFilteredTagsAddNothing) {
  TMemoryStream s;
  TIEAbortFlag aborting{false};
  TIETIFFIFDWriter w;
  const TIETagFilter only282 = {282};
  // An empty string, wide string or byte array adds no entry and writes nothing, not even an
  // alignment byte.
  w.WriteString(s, 305, "", aborting);
  w.WriteWideString(s, 40091, u"", aborting);
  w.WriteArrayOfByte(s, 700, tftBYTE, {}, aborting);
  // With a filter of only 282, every other tag is skipped whatever its type or value; 282 itself
  // is accepted below.
  w.WriteSingleRational(s, 283, 300, aborting, &only282);
  w.WriteSingleShort(296, 2, &only282);
  w.WriteSingleUndefined(41728, 3, &only282);
  EXPECT_EQ(w.Count(), 0);
  EXPECT_EQ(s.Size(), 0);
  w.WriteSingleRational(s, 282, 300, aborting, &only282);
  EXPECT_EQ(w.Count(), 1);
}

TEST(IFDWriterTest, ReorderTagsSortsByUnsignedTagNumber) {
  // Added in descending order, with 33723 and 34675 above 32767, so a signed comparison would put
  // them first.
  const std::uint16_t added[] = {34675, 296, 283, 282, 279, 278, 277,  273,
                                 262,   259, 258, 257, 256, 254, 33723};
  TIETIFFIFDWriter w;
  for (const auto tag : added) w.WriteSingleShort(tag, 0);
  w.ReorderTags();
  const std::uint16_t expected[] = {254, 256, 257, 258, 259, 262,   273,  277,
                                    278, 279, 282, 283, 296, 33723, 34675};
  ASSERT_EQ(w.Count(), 15);
  for (int i = 0; i < w.Count(); ++i) EXPECT_EQ(w.GetTag(i)->IdTag, expected[i]) << "at " << i;
  // Asking past the last entry gives nullptr.
  EXPECT_EQ(w.GetTag(15), nullptr);
}

// Accepts nothing.
class TFullStream : public TMemoryStream {
 public:
  // Every write reports zero bytes taken, which is a short write for any non-empty buffer.
  std::int64_t Write(const void*, std::int64_t) override { return 0; }
};

TEST(IFDWriterTest, AStreamThatTakesNothingRaisesAbortingButEntriesAreAdded) {
  TFullStream s;
  TIEAbortFlag aborting{false};
  TIETIFFIFDWriter w;
  // An inline short never touches the stream, so it cannot raise aborting.
  w.WriteSingleShort(256, 1);
  EXPECT_FALSE(aborting);
  // A 15-character string must go out of line. The refused write sets aborting, yet the entry is
  // still added, as is the three-short entry after it.
  w.WriteString(s, 305, "a longer string", aborting);
  EXPECT_TRUE(aborting);
  w.WriteMultiShort(s, 258, std::array<std::uint16_t, 3>{8, 8, 8}, aborting);
  EXPECT_EQ(w.Count(), 3);
  std::uint8_t b = 1;
  aborting = false;
  // A zero-byte write counts as complete, even on a stream that takes nothing.
  WriteOrAbort(s, aborting, &b, 0);
  EXPECT_FALSE(aborting) << "writing nothing is no short write";
}

// Runs command through the shell and returns everything it printed on standard output, or an empty
// string when popen fails.
std::string RunCommand(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

// A 3 x 2 RGB image in one strip, built with the builder alone and read back
// by libtiff.
TEST(IFDWriterTest, HandBuiltTiffReadsBackWithLibtiff) {
  const testsupport::TTempDir dir("ie_ifd_writer");
  const fs::path file = dir.Path() / "page.tif";

  TMemoryStream s;
  TIEAbortFlag aborting{false};
  // Little-endian header: II, the magic 42, and an IFD offset of 0 that is patched at position 4
  // once WriteIFD has placed the directory.
  s.WriteBuffer("II*\0\0\0\0\0", 8);
  const std::uint8_t pixels[18] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};
  TIETIFFIFDWriter w;
  // Software's 11 bytes, terminator included, fill positions 8 to 18 and leave the stream at 19.
  // AlignStreamToWord then pads, so the pixels start on the even offset used as StripOffsets.
  w.WriteString(s, 305, "test suite", aborting);  // before the data: ends on an odd position
  const std::uint32_t stripPos = static_cast<std::uint32_t>(AlignStreamToWord(s, aborting));
  WriteOrAbort(s, aborting, pixels, sizeof pixels);
  w.WriteSingleShort(256, 3);
  w.WriteSingleShort(257, 2);
  w.WriteMultiShort(s, 258, std::array<std::uint16_t, 3>{8, 8, 8}, aborting);
  w.WriteSingleShort(259, 1);
  w.WriteSingleShort(262, 2);
  w.WriteSingleLong(273, stripPos);
  w.WriteSingleShort(277, 3);
  w.WriteSingleLong(278, 2);
  w.WriteSingleLong(279, sizeof pixels);
  w.WriteSingleRational(s, 283, 72.5, aborting);
  w.WriteSingleRational(s, 282, 300, aborting);
  w.WriteSingleShort(296, 2);
  w.WriteString(s, 270, "abc", aborting);
  // With 0 passed here, the dump must show next 0 and libtiff must find no second directory.
  const auto ifd = static_cast<std::uint32_t>(w.WriteIFD(s, 0, aborting));
  EXPECT_EQ(ifd % 2, 0u);
  // Directory size: a 2-byte entry count, 14 entries of 12 bytes and the 4-byte next offset, so
  // the directory ends the stream.
  EXPECT_EQ(s.Size(), ifd + 2 + 12 * 14 + 4);
  s.SetPosition(4);
  s.WriteBuffer(&ifd, 4);  // little-endian host
  ASSERT_FALSE(aborting);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(s.Data().data()), s.Size());

  // tiffdump lists entries in file order. The tags were added starting with 305 and with 283
  // before 282, so the ascending order expected below shows WriteIFD sorted them. 2>&1 brings
  // tiffdump's errors into the text shown on failure.
  const std::string dump = RunCommand("tiffdump '" + file.string() + "' 2>&1");
  const std::string expected[] = {
      "ImageWidth (256) SHORT (3) 1<3>",
      "ImageLength (257) SHORT (3) 1<2>",
      "BitsPerSample (258) SHORT (3) 3<8 8 8>",
      "Compression (259) SHORT (3) 1<1>",
      "Photometric (262) SHORT (3) 1<2>",
      "ImageDescription (270) ASCII (2) 3<abc>",
      "StripOffsets (273) LONG (4) 1<" + std::to_string(stripPos) + ">",
      "SamplesPerPixel (277) SHORT (3) 1<3>",
      "RowsPerStrip (278) LONG (4) 1<2>",
      "StripByteCounts (279) LONG (4) 1<18>",
      "XResolution (282) RATIONAL (5) 1<300>",
      "YResolution (283) RATIONAL (5) 1<72.5>",
      "ResolutionUnit (296) SHORT (3) 1<2>",
      "Software (305) ASCII (2) 11<test suite\\0>",
  };
  std::istringstream lines(dump);
  std::vector<std::string> entries;
  // Keeps only entry lines, which have both a closing type parenthesis and a value in angle
  // brackets.
  for (std::string line; std::getline(lines, line);)
    if (line.find(") ") != std::string::npos && line.find('<') != std::string::npos) entries.push_back(line);
  EXPECT_NE(dump.find("Directory 0: offset " + std::to_string(ifd)), std::string::npos) << dump;
  EXPECT_NE(dump.find("next 0"), std::string::npos) << dump;
  ASSERT_EQ(entries.size(), std::size(expected)) << dump;
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], expected[i]);

  // Silences libtiff's warnings for the read below.
  TIFFSetWarningHandler(nullptr);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(file.c_str(), "r"), TIFFClose);
  ASSERT_TRUE(tif);
  std::uint32_t width = 0, height = 0;
  float xres = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  // YResolution's 145 over 2 must read back as 72.5.
  TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &xres);
  EXPECT_EQ(width, 3u);
  EXPECT_EQ(height, 2u);
  EXPECT_FLOAT_EQ(xres, 72.5f);
  std::uint8_t row[9];
  for (std::uint32_t y = 0; y < 2; ++y) {
    // TIFFReadScanline returns 1 on success; each row is 3 pixels of 3 bytes.
    ASSERT_EQ(TIFFReadScanline(tif.get(), row, y, 0), 1);
    EXPECT_EQ(0, std::memcmp(row, pixels + 9 * y, 9)) << "row " << y;
  }
  // A next offset of 0 leaves no second directory to read.
  EXPECT_FALSE(TIFFReadDirectory(tif.get()));
  tif.reset();
}

}  // namespace

}  // namespace ie
