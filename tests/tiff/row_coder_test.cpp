// The row coders, judged by libtiff's decoders, zlib's inflate and a strict
// LZW decoder, plus the known vectors of PackBits and LZW.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tiff/detail/fax_tables.h"
#include "tiff/detail/row_coder.h"
#include "tiff/strict_lzw.h"
#include "tiff/tiff_oracle.h"

namespace ie {

namespace {

using tifftest::Bytes;

// Collects every byte the coder writes. EncodeStrips moves Out away after each strip, so one sink
// serves all strips.
class TVectorSink final : public TTIFFStripSink {
 public:
  void Put(const std::uint8_t* Data, std::size_t Count) override {
    Out.insert(Out.end(), Data, Data + Count);
  }
  Bytes Out;
};

// Codes Height rows of RowBytes bytes each (taken from Pixels) into strips
// of RowsPerStrip rows.
std::vector<Bytes> EncodeStrips(int Compression, const TTIFFCoderSetup& Setup, const Bytes& Pixels,
                                int Height, int RowsPerStrip) {
  TVectorSink sink;
  auto coder = CreateTIFFRowCoder(Compression, Setup, sink);
  EXPECT_TRUE(coder);
  std::vector<Bytes> strips;
  // For example, Height 10 and RowsPerStrip 3 begin strips at rows 0, 3, 6 and 9. The check on y +
  // 1 == Height closes the one-row last strip.
  for (int y = 0; y < Height; ++y) {
    if (y % RowsPerStrip == 0) coder->BeginStrip();
    coder->EncodeRow(Pixels.data() + static_cast<std::size_t>(y) * Setup.RowBytes);
    if ((y + 1) % RowsPerStrip == 0 || y + 1 == Height) {
      coder->FinishStrip();
      strips.push_back(std::move(sink.Out));
      // clear puts the moved-from vector into a known empty state before the next strip appends to
      // it.
      sink.Out.clear();
    }
  }
  return strips;
}

// One row in one strip. Width is set to the byte count, which fits the byte-oriented coders these
// callers use.
Bytes Encode1(int Compression, const Bytes& Row) {
  TTIFFCoderSetup setup;
  setup.RowBytes = Row.size();
  setup.Width = static_cast<int>(Row.size());
  return EncodeStrips(Compression, setup, Row, 1, 1).front();
}

// Whole strips of the source rows, as libtiff returns them.
std::vector<Bytes> SplitStrips(const Bytes& Pixels, std::size_t RowBytes, int Height, int RowsPerStrip) {
  std::vector<Bytes> out;
  for (int y = 0; y < Height; y += RowsPerStrip) {
    const int rows = std::min(RowsPerStrip, Height - y);
    const auto* b = Pixels.data() + static_cast<std::size_t>(y) * RowBytes;
    // The last strip holds only the rows that remain, e.g. 3 rows when Height is 10 and
    // RowsPerStrip is 7.
    out.emplace_back(b, b + static_cast<std::size_t>(rows) * RowBytes);
  }
  return out;
}

// ---------------------------------------------------------------------------
// PackBits and LZW known vectors.

TEST(PackBits, KnownRows) {
  Bytes distinct130(130);
  for (std::size_t i = 0; i < distinct130.size(); ++i) distinct130[i] = static_cast<std::uint8_t>(i);
  // A PackBits literal run holds at most 128 bytes. Header 127 copies 128 literals, then header 1
  // copies the last two (128, 129).
  Bytes expect130{127};
  expect130.insert(expect130.end(), distinct130.begin(), distinct130.begin() + 128);
  expect130.insert(expect130.end(), {1, 128, 129});

  struct TCase {
    const char* Name;
    Bytes Row;
    Bytes Packed;
  };
  // Headers 0 to 127 copy n+1 literals, and bytes above 128 repeat the next byte 257-h times. So
  // 0x81 repeats 128 and 0xB9 repeats 72, giving 200 bytes. 0xFD repeats 4.
  const std::vector<TCase> cases = {
      {"200 equal bytes", Bytes(200, 9), {0x81, 9, 0xB9, 9}},
      {"1,2,3", {1, 2, 3}, {2, 1, 2, 3}},
      {"5,5,5 stays literal", {5, 5, 5}, {2, 5, 5, 5}},
      {"run of 4 after literal", {1, 7, 7, 7, 7}, {0, 1, 0xFD, 7}},
      {"130 distinct bytes", distinct130, expect130},
      {"single byte", {42}, {0, 42}},
      {"128 equal then 1",
       [] {
         Bytes b(129, 3);
         // 129 bytes: one full 128-byte run (0x81), then the lone 4 as a one-byte literal (header
         // 0).
         b.back() = 4;
         return b;
       }(),
       {0x81, 3, 0, 4}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Encode1(32773, c.Row), c.Packed);
  }
}

TEST(LZW, StripStartsWithClearAndEndsWithEndOfInformation) {
  // "ab": ClearCode 256, 'a' 97, 'b' 98, EOI 257, all 9 bits, zero padded.
  const Bytes out = Encode1(5, {'a', 'b'});
  // 10000000 00011000 01001100 01010000 0001+0000
  EXPECT_EQ(out, (Bytes{0x80, 0x18, 0x4C, 0x50, 0x10}));
  const auto decoded = tifftest::StrictLZWDecode(out);
  // An empty Error string means the strict decoder accepted the whole stream.
  EXPECT_EQ(decoded.Error, "");
  EXPECT_EQ(decoded.Data, (Bytes{'a', 'b'}));
}

// Strip lengths chosen so the string table ends right at each width change
// and around the clear at 4094, where a wrong final code width or a missing
// clear only shows after libtiff has stopped reading.
TEST(LZW, StrictDecoderAcceptsStripsEndingAtTableBoundaries) {
  const Bytes noise = tifftest::NoiseBytes(9000, 7);
  // Each length is coded as a single row in a single strip, then decoded strictly.
  const auto encode = [&](std::size_t len) {
    TTIFFCoderSetup setup;
    setup.RowBytes = len;
    return tifftest::StrictLZWDecode(
        EncodeStrips(5, setup, Bytes(noise.begin(), noise.begin() + len), 1, 1)[0]);
  };
  // Next free code at the end of a strip of Len bytes, or 99999 once a clear
  // has happened: monotone in Len, so a binary search finds each boundary.
  const auto reach = [&](std::size_t len) {
    const auto r = encode(len);
    // Every strip opens with one clear, so a count above one means a clear happened inside the
    // strip.
    return r.ClearCount > 1 ? 99999 : r.FinalNextCode;
  };
  constexpr std::array<int, 4> kBoundaries = {511, 1023, 2047, 4094};
  for (const int boundary : kBoundaries) {
    std::size_t lo = 1, hi = noise.size();
    // Finds the smallest length whose strip reaches the boundary, relying on reach growing with
    // length.
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (reach(mid) >= boundary)
        hi = mid;
      else
        lo = mid + 1;
    }
    // If lo reached the end, the noise never got that far and the window below would be
    // meaningless.
    ASSERT_LT(lo, noise.size()) << "noise too short for boundary " << boundary;
    bool crossed = false;
    // Every length within four bytes of the first crossing must decode exactly. crossed confirms
    // the window really straddles the boundary.
    for (std::size_t len = lo - 4; len <= lo + 4; ++len) {
      SCOPED_TRACE("boundary " + std::to_string(boundary) + ", length " + std::to_string(len));
      const auto r = encode(len);
      ASSERT_EQ(r.Error, "");
      ASSERT_EQ(r.Data, Bytes(noise.begin(), noise.begin() + len));
      crossed = crossed || r.ClearCount > 1 || r.FinalNextCode >= boundary;
    }
    EXPECT_TRUE(crossed);
  }
}

TEST(LZW, StrictDecoderAcceptsRepetitiveAndMultiStripData) {
  struct TCase {
    const char* Name;
    Bytes Data;
  };
  const std::vector<TCase> cases = {
      {"one byte repeated (KwKwK codes)", Bytes(70000, 'a')},
      {"four-letter alphabet, several clears", tifftest::NoiseBytes(60000, 3, 4)},
      {"full noise, several clears", tifftest::NoiseBytes(20000, 11)},
      {"single byte", {0}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // 100-byte rows, 37 rows per strip: strips restart their code streams.
    const std::size_t rowBytes = std::min<std::size_t>(100, c.Data.size());
    const int height = static_cast<int>(c.Data.size() / rowBytes);
    TTIFFCoderSetup setup;
    setup.RowBytes = rowBytes;
    // rps = height makes one strip. With 37, e.g. 600 rows make 17 strips, the last holding 8
    // rows.
    for (const int rps : {height, 37}) {
      const auto strips = EncodeStrips(5, setup, c.Data, height, rps);
      const auto expect = SplitStrips(c.Data, rowBytes, height, rps);
      ASSERT_EQ(strips.size(), expect.size());
      for (std::size_t s = 0; s < strips.size(); ++s) {
        const auto r = tifftest::StrictLZWDecode(strips[s]);
        ASSERT_EQ(r.Error, "") << "strip " << s;
        ASSERT_EQ(r.Data, expect[s]) << "strip " << s;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Deflate: zlib format, and the three levels in the header's FLEVEL bits.

TEST(Deflate, InflatesToTheRowsAndRecordsTheLevel) {
  const Bytes pixels = tifftest::NoiseBytes(300 * 40, 5, 16);
  // Pairs of ZipLevel and the FLEVEL value expected in the header. ZipLevel 7 must give the same
  // FLEVEL as 1.
  constexpr std::array<std::pair<int, int>, 4> kLevels = {{{0, 0}, {1, 2}, {2, 3}, {7, 2}}};
  for (const auto& [zip, flevel] : kLevels) {
    SCOPED_TRACE("TIFF_ZIPCompression " + std::to_string(zip));
    TTIFFCoderSetup setup;
    setup.RowBytes = 300;
    setup.ZipLevel = zip;
    const auto strips = EncodeStrips(32946, setup, pixels, 40, 40);
    ASSERT_EQ(strips.size(), 1u);
    const Bytes& z = strips[0];
    ASSERT_GE(z.size(), 2u);
    EXPECT_EQ(z[0], 0x78);  // deflate, 32 KiB window
    // FLEVEL is the top two bits of the second zlib header byte.
    EXPECT_EQ(z[1] >> 6, flevel);
    Bytes back(pixels.size());
    uLongf backLen = static_cast<uLongf>(back.size());
    // The output buffer is exactly the pixel size. Z_OK plus the length check means the stream
    // inflates to exactly the source.
    ASSERT_EQ(uncompress(back.data(), &backLen, z.data(), static_cast<uLong>(z.size())), Z_OK);
    EXPECT_EQ(backLen, pixels.size());
    EXPECT_EQ(back, pixels);
  }
}

// ---------------------------------------------------------------------------
// Byte-oriented coders read back by libtiff.

TEST(RowCoders, LibtiffReadsBackEveryByteCoding) {
  struct TImage {
    const char* Name;
    std::uint32_t Width, Height;
    std::uint16_t Samples;
    Bytes Pixels;
  };
  const auto ramp = [](std::size_t n) {
    Bytes b(n);
    // Each value repeats three times, so RGB pixels are greys i/3, wrapping at 256.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i / 3) & 0xFF);
    return b;
  };
  // Covers single pixels, a single column, a single row, noise, a ramp and a flat run.
  const std::vector<TImage> images = {
      {"1x1 grey", 1, 1, 1, {77}},
      {"1xN grey", 1, 57, 1, tifftest::NoiseBytes(57, 2)},
      {"Nx1 rgb", 301, 1, 3, tifftest::NoiseBytes(903, 3)},
      {"rgb noise", 123, 45, 3, tifftest::NoiseBytes(123 * 45 * 3, 4)},
      {"rgb ramp", 640, 30, 3, ramp(640 * 30 * 3)},
      {"grey flat", 1000, 20, 1, Bytes(20000, 0xFF)},
  };
  // TIFF compression codes: none, LZW, PackBits and Deflate.
  constexpr std::array<int, 4> kCodings = {1, 5, 32773, 32946};
  tifftest::TTempDir dir;
  for (const TImage& im : images)
    for (const int coding : kCodings)
      for (const std::uint32_t rps : {im.Height, 7u}) {
        if (coding == 32946 && rps != im.Height) continue;  // Deflate pages are one strip
        SCOPED_TRACE(std::string(im.Name) + ", compression " + std::to_string(coding) + ", rows per strip " +
                     std::to_string(rps));
        TTIFFCoderSetup setup;
        // One byte per sample, so a row is Width × Samples bytes.
        setup.RowBytes = im.Width * im.Samples;
        setup.Width = static_cast<int>(im.Width);
        const auto strips =
            EncodeStrips(coding, setup, im.Pixels, static_cast<int>(im.Height), static_cast<int>(rps));
        tifftest::TRawLayout l;
        l.Width = im.Width;
        l.Height = im.Height;
        l.SamplesPerPixel = im.Samples;
        l.Photometric = im.Samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        l.Compression = static_cast<std::uint16_t>(coding);
        l.RowsPerStrip = rps;
        // The same file is rewritten for every case.
        const std::string path = dir.File("bytes.tif");
        tifftest::WriteRawTIFF(path, l, strips);
        // A libtiff message during the read fails the case even when the bytes match.
        tifftest::TLibtiffMessages messages;
        EXPECT_EQ(tifftest::ReadStrips(path),
                  SplitStrips(im.Pixels, setup.RowBytes, static_cast<int>(im.Height), static_cast<int>(rps)));
        EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
      }
}

// ---------------------------------------------------------------------------
// Fax coders.

TEST(FaxTables, EachColourIsPrefixFree) {
  // Each colour's set is its terminating, make-up and shared extended make-up codes, plus EOL.
  // Mode codes are checked as their own set.
  std::vector<TFaxCode> white(kFaxWhiteTerminating.begin(), kFaxWhiteTerminating.end());
  white.insert(white.end(), kFaxWhiteMakeup.begin(), kFaxWhiteMakeup.end());
  std::vector<TFaxCode> black(kFaxBlackTerminating.begin(), kFaxBlackTerminating.end());
  black.insert(black.end(), kFaxBlackMakeup.begin(), kFaxBlackMakeup.end());
  std::vector<TFaxCode> modes(kFaxVertical.begin(), kFaxVertical.end());
  modes.insert(modes.end(), {kFaxPass, kFaxHorizontal, kFaxEOL});
  for (auto* set : {&white, &black})
    set->insert(set->end(), kFaxExtendedMakeup.begin(), kFaxExtendedMakeup.end());
  for (auto* set : {&white, &black, &modes}) {
    set->push_back(kFaxEOL);
    for (std::size_t i = 0; i < set->size(); ++i)
      for (std::size_t j = 0; j < set->size(); ++j) {
        // EOL is never tested as the shorter code, only as the longer one. This also covers modes,
        // which holds EOL twice.
        if (i == j || (*set)[i].Code == kFaxEOL.Code) continue;
        const TFaxCode a = (*set)[i], b = (*set)[j];
        if (a.Length > b.Length) continue;
        // Keeps b's first a.Length bits. For example, lengths 4 and 6 compare b >> 2 with a. Equal
        // lengths check that the codes differ.
        EXPECT_NE(b.Code >> (b.Length - a.Length), a.Code) << "code " << i << " is a prefix of code " << j;
      }
  }
}

// Rows of a 1-bit image, 0 = white, with junk in the pad bits.
struct TBilevel {
  std::string Name;
  int Width = 0;
  int Height = 0;
  Bytes Rows;
  std::size_t RowBytes() const { return static_cast<std::size_t>(Width + 7) / 8; }
  // Bits are MSB-first: x = 9 sets byte 1, mask 0x40. 1 means black.
  void Set(int x, int y) {
    Rows[static_cast<std::size_t>(y) * RowBytes() + static_cast<std::size_t>(x >> 3)] |=
        static_cast<std::uint8_t>(0x80 >> (x & 7));
  }
  Bytes Masked() const {
    Bytes m = Rows;
    // Keeps only the real pixels of each row's last byte. tail 3 gives 0xFF00 >> 3 = 0x1FE0, whose
    // low byte 0xE0 keeps the top three bits.
    const int tail = Width % 8;
    if (tail)
      for (int y = 0; y < Height; ++y)
        m[(static_cast<std::size_t>(y) + 1) * RowBytes() - 1] &= static_cast<std::uint8_t>(0xFF00 >> tail);
    return m;
  }
};

TBilevel MakeBilevel(std::string Name, int Width, int Height) {
  TBilevel b;
  b.Name = std::move(Name);
  b.Width = Width;
  b.Height = Height;
  b.Rows.assign(b.RowBytes() * static_cast<std::size_t>(Height), 0);
  // Width 9 gives 0xFF >> 1 = 0x7F, setting all seven pad bits of the row's last byte.
  if (Width % 8)  // junk beyond the last pixel that the coders must ignore
    for (int y = 0; y < Height; ++y)
      b.Rows[(static_cast<std::size_t>(y) + 1) * b.RowBytes() - 1] |= 0xFF >> (Width % 8);
  return b;
}

std::vector<TBilevel> FaxImages() {
  std::vector<TBilevel> v;
  // Every terminating and make-up length for both colours, and runs beyond
  // 2560 that need repeated 2560 make-up codes: row n holds white n, black n,
  // white n, and black up to the end of the row.
  {
    std::vector<int> lengths;
    for (int n = 0; n < 64; ++n) lengths.push_back(n);
    // Lengths 0–63 use terminating codes only. Multiples of 64 up to 2560 use a make-up code
    // alone, and m + 37 adds a terminating code.
    for (int m = 64; m <= 2560; m += 64) lengths.insert(lengths.end(), {m, m + 37});
    lengths.insert(lengths.end(), {2623, 2624, 2625, 5120, 5183, 5184, 5990});
    // The widest row, n = 5990, needs 3n pixels for its three runs. The extra 11 leave a final
    // black run.
    constexpr int kWidth = 3 * 5990 + 11;
    TBilevel b = MakeBilevel("all run lengths", kWidth, static_cast<int>(lengths.size()));
    for (int y = 0; y < b.Height; ++y) {
      const int n = lengths[static_cast<std::size_t>(y)];
      for (int x = n; x < 2 * n; ++x) b.Set(x, y);
      // Pixels in [n, 2n) and from 3n on are black, leaving white runs of n at the start and in
      // [2n, 3n). For n = 0 the whole row is black.
      for (int x = 3 * n; x < kWidth; ++x) b.Set(x, y);
    }
    v.push_back(b);
  }
  // Noise: horizontal and pass modes.
  for (const int w : {1, 7, 8, 9, 61, 200}) {
    TBilevel b = MakeBilevel("noise width " + std::to_string(w), w, 23);
    const Bytes n = tifftest::NoiseBytes(static_cast<std::size_t>(w) * 23, static_cast<std::uint32_t>(w), 5);
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < w; ++x)
        if (n[static_cast<std::size_t>(y * w + x)] == 0) b.Set(x, y);
    v.push_back(b);
  }
  // Slanted edges moving by -3..+3 per row: every vertical mode.
  {
    TBilevel b = MakeBilevel("slanted bars", 203, 60);
    int shift = 0;
    for (int y = 0; y < 60; ++y) {
      // The change per row cycles through -3 to +3 over seven rows.
      shift += (y % 7) - 3;
      for (int x = 0; x < 203; ++x)
        if (((x + shift + 300) / 11) % 2 == 1) b.Set(x, y);
    }
    v.push_back(b);
  }
  // Small blobs under which the next row is white: pass mode.
  {
    TBilevel b = MakeBilevel("dots", 97, 16);
    // Only even rows get dots, spaced 9 apart and offset by y % 5, so each odd row is white.
    for (int y = 0; y < 16; y += 2)
      for (int x = y % 5; x < 97; x += 9) b.Set(x, y);
    v.push_back(b);
  }
  // 1728 is a multiple of 8, so this image has no pad junk and no black at all.
  v.push_back(MakeBilevel("all white", 1728, 4));
  {
    TBilevel b = MakeBilevel("all black", 13, 5);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 13; ++x) b.Set(x, y);
    v.push_back(b);
  }
  return v;
}

TEST(FaxCoders, LibtiffDecodesEveryCodingFillOrderAndStripSize) {
  struct TCoding {
    const char* Name;
    int Compression;
    int T4Options;
  };
  // T4Options 1 sets the 2-D coding bit for Group 3.
  constexpr std::array<TCoding, 4> kCodings = {{
      {"modified Huffman", 2, 0},
      {"Group 3 1-D", 3, 0},
      {"Group 3 2-D", 3, 1},
      {"Group 4", 4, 0},
  }};
  tifftest::TTempDir dir;
  const std::string path = dir.File("fax.tif");
  for (const TBilevel& im : FaxImages())
    for (const TCoding& c : kCodings)
      for (const int fill : {1, 2})
        for (const int rps : {im.Height, 3}) {
          SCOPED_TRACE(im.Name + ", " + c.Name + ", fill order " + std::to_string(fill) +
                       ", rows per strip " + std::to_string(rps));
          TTIFFCoderSetup setup;
          setup.Width = im.Width;
          setup.RowBytes = im.RowBytes();
          setup.T4Options = c.T4Options;
          setup.FillOrder = fill;
          const auto strips = EncodeStrips(c.Compression, setup, im.Rows, im.Height, rps);
          tifftest::TRawLayout l;
          l.Width = static_cast<std::uint32_t>(im.Width);
          l.Height = static_cast<std::uint32_t>(im.Height);
          l.BitsPerSample = 1;
          l.Photometric = PHOTOMETRIC_MINISWHITE;
          l.Compression = static_cast<std::uint16_t>(c.Compression);
          l.RowsPerStrip = static_cast<std::uint32_t>(rps);
          l.FillOrder = static_cast<std::uint16_t>(fill);
          l.T4Options = static_cast<std::uint32_t>(c.T4Options);
          tifftest::WriteRawTIFF(path, l, strips);
          tifftest::TLibtiffMessages messages;
          const auto back = tifftest::ReadStrips(path);
          // The source pad bits carry junk the coders must ignore, so the expected and decoded
          // strips are compared masked.
          const auto expect = SplitStrips(im.Masked(), im.RowBytes(), im.Height, rps);
          ASSERT_EQ(back.size(), expect.size());
          for (std::size_t s = 0; s < back.size(); ++s) {
            TBilevel got = im;
            got.Rows = back[s];
            // Height comes from the strip size, so Masked touches only this strip's rows,
            // including a shorter last strip.
            got.Height = static_cast<int>(back[s].size() / im.RowBytes());
            ASSERT_EQ(got.Masked(), expect[s]) << "strip " << s;
          }
          EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
        }
}

// The fill order only mirrors the bits of each byte.
TEST(FaxCoders, FillOrderTwoMirrorsEachByte) {
  // Index 1 is the 1-pixel-wide noise image.
  const TBilevel im = FaxImages()[1];
  TTIFFCoderSetup setup;
  setup.Width = im.Width;
  setup.RowBytes = im.RowBytes();
  const Bytes msb = EncodeStrips(4, setup, im.Rows, im.Height, im.Height)[0];
  setup.FillOrder = 2;
  Bytes lsb = EncodeStrips(4, setup, im.Rows, im.Height, im.Height)[0];
  // Reverses the bits of each byte, bit i to bit 7-i: 0x01 becomes 0x80 and 0x06 becomes 0x60.
  for (auto& b : lsb) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
      if (b & (1 << i)) r |= static_cast<std::uint8_t>(0x80 >> i);
    b = r;
  }
  EXPECT_EQ(lsb, msb);
}

TEST(RowCoders, UnknownCompressionHasNoCoder) {
  TVectorSink sink;
  // Each code must be rejected by HasTIFFRowCoder and must get nullptr from CreateTIFFRowCoder.
  // The two calls must agree.
  for (const int c : {0, 6, 7, 32771, 34712}) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(HasTIFFRowCoder(c));
    EXPECT_EQ(CreateTIFFRowCoder(c, TTIFFCoderSetup{}, sink), nullptr);
  }
}

}  // namespace

}  // namespace ie
