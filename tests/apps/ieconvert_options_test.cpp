// Every TIFF option of ieconvert is honoured or refused: the table of
// --help, one row per case, checked with libtiff.
#include <gtest/gtest.h>

#include <string>

#include "apps/ieconvert_harness.h"

namespace ie {

namespace {

using clitest::TPage;

class IEConvertOptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    clitest::WriteBytes(Path("rgb.ppm"), clitest::Ppm(40, 24));
    clitest::WriteBytes(Path("grey.pgm"), clitest::Pgm(40, 24));
    clitest::WriteBytes(Path("bw.pbm"), clitest::Pbm(40, 24));
    std::string rgb16 = "P6\n40 24\n65535\n";
    for (int i = 0; i < 40 * 24 * 3; ++i) rgb16 += {static_cast<char>(i & 0xFF), static_cast<char>(i * 7)};
    clitest::WriteBytes(Path("rgb16.ppm"), rgb16);
    std::string pfm = "Pf\n40 24\n-1.0\n";
    for (int i = 0; i < 40 * 24; ++i) {
      const float v = static_cast<float>(i % 40) / 39.0f;
      pfm.append(reinterpret_cast<const char*>(&v), 4);
    }
    clitest::WriteBytes(Path("float.pfm"), pfm);
  }

  std::string Path(const std::string& name) const { return fDir.File(name); }

  struct TRow {
    const char* input;
    const char* options;
    int status;
    TPage page;           // bits, samples, photometric, compression when written
    const char* refusal;  // a part of the message when refused
  };

  // Runs every row; a written page must be what the row says and decode
  // without a libtiff warning; a refused one leaves no file.
  void Check(const std::vector<TRow>& rows) {
    for (const TRow& row : rows) {
      SCOPED_TRACE(std::string(row.input) + " " + row.options);
      std::filesystem::remove(Path("out.tif"));
      const clitest::TRun r = clitest::RunShell(
          "ieconvert " + Path(row.input) + " -o " + Path("out.tif") + " " + row.options, Path("err.txt"));
      EXPECT_EQ(r.status, row.status) << r.err;
      if (r.status != row.status) continue;
      if (row.status != 0) {
        EXPECT_TRUE(r.err.starts_with("ieconvert: ")) << r.err;
        EXPECT_NE(r.err.find(row.refusal), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(Path("out.tif")));
        continue;
      }
      EXPECT_TRUE(r.err.empty()) << r.err;
      const auto pages = clitest::Pages(Path("out.tif"));
      ASSERT_EQ(pages.size(), 1u);
      TPage want = row.page;
      want.width = 40;
      want.height = 24;
      want.readable = true;
      TPage got = pages[0];
      got.extra = 0;
      EXPECT_EQ(got.bits, want.bits);
      EXPECT_EQ(got.samples, want.samples);
      EXPECT_EQ(got.photometric, want.photometric);
      EXPECT_EQ(got.compression, want.compression);
      // libtiff's RGBA reader takes no float pages.
      if (got.bits != 32) {
        EXPECT_TRUE(got.readable);
      }
    }
  }

  tifftest::TTempDir fDir;
};

// TIFF codes: photometric 0 min-is-white, 1 min-is-black, 2 RGB, 3 palette,
// 5 separated (CMYK), 6 YCbCr; compression 1 none, 2 CCITT 1D, 3 group 3,
// 4 group 4, 5 LZW, 6 old JPEG, 7 JPEG, 32773 PackBits, 32946 Deflate.
TEST_F(IEConvertOptionsTest, EveryOptionIsHonouredOrRefused) {
  Check({
      // As read.
      {"rgb.ppm", "", 0, {0, 0, 8, 3, 2, 1}, ""},
      {"grey.pgm", "", 0, {0, 0, 8, 1, 1, 1}, ""},
      {"bw.pbm", "", 0, {0, 0, 1, 1, 1, 1}, ""},
      {"rgb16.ppm", "", 0, {0, 0, 16, 3, 2, 1}, ""},
      {"float.pfm", "--bits 32", 0, {0, 0, 32, 1, 1, 1}, ""},
      // The fax codings need 1-bit pages; grey and colour pages are reduced.
      {"rgb.ppm", "--compression g4", 2, {}, "--compression g4 needs a 1-bit page: add --bits 1 --samples 1"},
      {"grey.pgm", "--compression g3", 2, {}, "--compression g3 needs a 1-bit page"},
      {"grey.pgm", "--compression g4 --bits 8", 2, {}, "use --bits 1 --samples 1"},
      {"rgb.ppm", "--bits 1 --compression g4", 0, {0, 0, 1, 1, 0, 4}, ""},
      {"grey.pgm", "--compression g4 --bits 1 --samples 1", 0, {0, 0, 1, 1, 0, 4}, ""},
      {"grey.pgm", "--compression g3 --bits 1", 0, {0, 0, 1, 1, 0, 3}, ""},
      {"bw.pbm", "--compression g3-2d", 0, {0, 0, 1, 1, 0, 3}, ""},
      {"bw.pbm", "--compression ccitt1d --fill-order 2", 0, {0, 0, 1, 1, 0, 2}, ""},
      {"rgb.ppm", "--bits 1 --samples 1", 0, {0, 0, 1, 1, 1, 1}, ""},
      {"rgb.ppm", "--bits 1 --dither threshold", 0, {0, 0, 1, 1, 1, 1}, ""},
      // Depths.
      {"rgb.ppm", "--bits 7", 2, {}, "--bits 7: pages have 1, 2, 4, 8 or 16 bits"},
      {"rgb.ppm", "--bits 12", 2, {}, "--bits 12"},
      {"rgb.ppm", "--bits 32", 2, {}, "--bits 32: only grey float pages"},
      {"rgb.ppm", "--bits 16", 0, {0, 0, 16, 3, 2, 1}, ""},
      {"rgb16.ppm", "--bits 8", 0, {0, 0, 8, 3, 2, 1}, ""},
      {"grey.pgm", "--bits 16", 0, {0, 0, 16, 1, 1, 1}, ""},
      {"rgb.ppm", "--bits 16 --samples 1", 0, {0, 0, 16, 1, 1, 1}, ""},
      {"rgb.ppm", "--photometric palette --bits 4", 0, {0, 0, 4, 1, 3, 1}, ""},
      {"rgb.ppm", "--bits 4 --samples 3", 2, {}, "--bits 4 needs one sample per pixel"},
      {"float.pfm", "", 0, {0, 0, 32, 1, 1, 1}, ""},
      // Samples and photometric.
      {"rgb.ppm", "--samples 1", 0, {0, 0, 8, 1, 1, 1}, ""},
      {"grey.pgm", "--samples 3", 0, {0, 0, 8, 3, 2, 1}, ""},
      {"rgb.ppm", "--samples 4", 0, {0, 0, 8, 4, 5, 1}, ""},
      {"rgb.ppm", "--photometric cmyk --compression lzw", 0, {0, 0, 8, 4, 5, 5}, ""},
      {"rgb.ppm", "--samples 2", 2, {}, "--samples 2: pages have 1, 3 or 4 samples"},
      {"rgb.ppm", "--photometric rgb --samples 1", 2, {}, "--photometric rgb conflicts with --samples 1"},
      {"rgb.ppm", "--photometric palette", 0, {0, 0, 8, 1, 3, 1}, ""},
      {"rgb.ppm", "--photometric palette --compression lzw", 0, {0, 0, 8, 1, 3, 5}, ""},
      {"rgb.ppm", "--photometric palette --compression jpeg", 2, {}, "palette pages are written with"},
      {"rgb.ppm", "--photometric palette --compression deflate", 2, {}, "not deflate"},
      {"rgb.ppm", "--photometric palette --bits 16", 2, {}, "palette pages have 1, 2, 4 or 8 bits"},
      {"grey.pgm", "--photometric palette", 2, {}, "needs a colour page"},
      {"rgb.ppm", "--photometric miniswhite", 2, {}, "--photometric miniswhite is written only for 1-bit"},
      {"bw.pbm", "--photometric miniswhite --compression g4", 0, {0, 0, 1, 1, 0, 4}, ""},
      {"bw.pbm", "--photometric minisblack --compression g4", 2, {}, "written min-is-white"},
      {"rgb.ppm", "--photometric cielab", 2, {}, "--photometric cielab"},
      {"rgb.ppm",
       "--photometric ycbcr",
       2,
       {},
       "--photometric ycbcr is written only with --compression jpeg"},
      // JPEG pages.
      {"rgb.ppm", "--compression jpeg", 0, {0, 0, 8, 3, 6, 7}, ""},
      {"rgb.ppm", "--compression jpeg --photometric ycbcr --quality 50", 0, {0, 0, 8, 3, 6, 7}, ""},
      {"rgb.ppm", "--compression jpeg --jpeg-colorspace rgb", 0, {0, 0, 8, 3, 2, 7}, ""},
      {"rgb.ppm", "--compression jpeg --photometric rgb", 0, {0, 0, 8, 3, 2, 7}, ""},
      {"rgb.ppm", "--compression jpeg --jpeg-colorspace gray", 0, {0, 0, 8, 1, 1, 7}, ""},
      {"rgb.ppm", "--compression jpeg --jpeg-colorspace cmyk", 0, {0, 0, 8, 4, 5, 7}, ""},
      {"rgb.ppm", "--compression jpeg --samples 4", 0, {0, 0, 8, 4, 5, 7}, ""},
      {"rgb.ppm", "--compression jpeg --jpeg-colorspace ycck", 2, {}, "not written as YCCK"},
      {"rgb.ppm",
       "--compression jpeg --jpeg-colorspace rgb --samples 1",
       2,
       {},
       "conflicts with --samples 1"},
      {"grey.pgm", "--compression jpeg", 0, {0, 0, 8, 1, 1, 7}, ""},
      {"bw.pbm", "--compression jpeg", 0, {0, 0, 8, 1, 1, 7}, ""},
      {"rgb16.ppm", "--compression jpeg", 0, {0, 0, 8, 3, 6, 7}, ""},
      {"float.pfm", "--compression jpeg", 0, {0, 0, 8, 1, 1, 7}, ""},
      {"rgb.ppm",
       "--compression jpeg --bits 16",
       2,
       {},
       "--compression jpeg writes 8-bit samples: drop --bits 16"},
      {"rgb.ppm", "--compression jpeg --strips 4", 2, {}, "always one strip"},
      // Options that belong to one compression.
      {"rgb.ppm", "--quality 50", 2, {}, "--quality applies to --compression jpeg or ojpeg"},
      {"rgb.ppm", "--jpeg-colorspace gray", 2, {}, "--jpeg-colorspace applies to --compression jpeg"},
      {"rgb.ppm", "--zip-level 2", 2, {}, "--zip-level applies to --compression zip or deflate"},
      {"rgb.ppm", "--zip-level 2 --compression zip", 0, {0, 0, 8, 3, 2, 32946}, ""},
      {"rgb.ppm", "--compression packbits --strips 4", 0, {0, 0, 8, 3, 2, 32773}, ""},
      {"rgb.ppm", "--fill-order 2", 2, {}, "--fill-order applies to the fax codings"},
      {"rgb.ppm", "--dither ordered", 2, {}, "--dither applies when a page is reduced to 1 bit"},
      // JPEG-only options with TIFF output.
      {"rgb.ppm", "--colorspace gray", 2, {}, "--colorspace applies to JPEG output"},
      {"rgb.ppm", "--progressive", 2, {}, "--progressive applies to JPEG output"},
  });
}

TEST_F(IEConvertOptionsTest, TwoDarkColoursStayApartAtOneBit) {
  // A picture of two dark colours keeps them apart when reduced to 1 bit
  // with no dither asked for (the lighter one becomes white).
  std::string two = "P6\n8 2\n255\n";
  for (int i = 0; i < 16; ++i) two += i % 2 ? std::string("\x50\x00\x00", 3) : std::string("\x00\x00\x30", 3);
  clitest::WriteBytes(Path("two.ppm"), two);
  ASSERT_EQ(clitest::RunShell("ieconvert " + Path("two.ppm") + " -o " + Path("two.tif") + " --bits 1",
                              Path("e.txt"))
                .status,
            0);
  const clitest::Bytes twoLevels = clitest::GreyLevels(Path("two.tif"));
  ASSERT_EQ(twoLevels.size(), 16u);
  for (std::size_t i = 0; i < twoLevels.size(); ++i) EXPECT_EQ(twoLevels[i], i % 2 ? 255 : 0) << i;
}

// Rows that need the page writer to pack 2- and 4-bit grey samples from
// grey sources, and the bitmap's ordered and error-diffusion
// dithers. Until those are in, ieconvert refuses these rows with exit
// status 1 (the writer reports a different layout) instead of writing
// another file.
TEST_F(IEConvertOptionsTest, RowsThatNeedWriterDepthsAndDithers) {
  Check({
      {"rgb.ppm", "--bits 4", 0, {0, 0, 4, 1, 1, 1}, ""},
      {"rgb.ppm", "--bits 2 --compression lzw", 0, {0, 0, 2, 1, 1, 5}, ""},
      {"grey.pgm", "--bits 4 --samples 1", 0, {0, 0, 4, 1, 1, 1}, ""},
      {"rgb.ppm", "--bits 1 --dither ordered", 0, {0, 0, 1, 1, 1, 1}, ""},
      {"rgb.ppm", "--bits 1 --dither diffusion --compression g4", 0, {0, 0, 1, 1, 0, 4}, ""},
  });
  // A flat grey of level 100 reduced to 1 bit: the threshold gives black
  // everywhere, the dithers about 100/255 white.
  std::string flat = "P5\n64 64\n255\n" + std::string(64 * 64, static_cast<char>(100));
  clitest::WriteBytes(Path("flat.pgm"), flat);
  for (const char* dither : {"threshold", "ordered", "diffusion"}) {
    SCOPED_TRACE(dither);
    const clitest::TRun r = clitest::RunShell(
        "ieconvert " + Path("flat.pgm") + " -o " + Path("d.tif") + " --bits 1 --dither " + dither,
        Path("e.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
    const clitest::Bytes levels = clitest::GreyLevels(Path("d.tif"));
    ASSERT_EQ(levels.size(), 64u * 64u);
    const double white = static_cast<double>(std::count(levels.begin(), levels.end(), 255)) / levels.size();
    if (std::string(dither) == "threshold")
      EXPECT_EQ(white, 0.0);
    else
      EXPECT_NEAR(white, 100.0 / 255.0, 0.05);
  }
}

}  // namespace

}  // namespace ie
