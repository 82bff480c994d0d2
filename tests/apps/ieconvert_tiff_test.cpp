// ieconvert writing TIFF: pages per input, insertion, refusals, and libtiff
// reading every compression it offers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tiff/tiff_oracle.h"

namespace ie {

namespace {

// Each test runs against a fixture whose fDir gives its own scratch directory; Path names every
// input, output and stderr file inside it.
class IEConvertTIFFTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return fDir.File(name); }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

  // Runs ieconvert from IE_BIN_DIR through the shell, with stderr sent to a file that is then read
  // into err. The result is the exit code, or -1 when the process did not end with a normal exit.
  // The arguments reach the shell unquoted, so they are split at spaces.
  int Run(const std::string& args, std::string& err) const {
    const std::string errFile = Path("stderr.txt");
    const std::string cmd = std::string(IE_BIN_DIR) + "/ieconvert " + args + " 2>" + errFile;
    const int status = std::system(cmd.c_str());
    std::ifstream in(errFile);
    err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Widths of every page as libtiff reads them; -1 entries for unreadable ones.
  std::vector<int> PageWidths(const std::string& name) const {
    std::vector<int> widths;
    tifftest::TTIFFHandle t(TIFFOpen(Path(name).c_str(), "r"));
    // A file libtiff cannot open gives an empty vector.
    if (!t) return widths;
    // TIFFOpen already stands on the first page. The do-while reads that page before advancing,
    // and it stops when TIFFReadDirectory finds no further page.
    do {
      std::uint32_t w = 0;
      TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
      widths.push_back(static_cast<int>(w));
    } while (TIFFReadDirectory(t.get()));
    return widths;
  }

  tifftest::TTempDir fDir;
};

// Builds a binary P6 image with maxval 255. Red is x*5 and green is y*9, both cut to a byte, and
// blue is always 77. For example, pixel (2,1) is 10, 9, 77.
std::string Ppm(int w, int h) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      s += {static_cast<char>(x * 5), static_cast<char>(y * 9), static_cast<char>(77)};
  return s;
}

std::string Pbm(int w, int h) {
  std::string s = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  // In a P4 image each row is packed at 1 bit per pixel and padded to whole bytes. A width of 45
  // gives (45+7)/8 = 6 bytes per row.
  const auto rb = static_cast<std::size_t>((w + 7) / 8);
  for (int y = 0; y < h; ++y)
    for (std::size_t i = 0; i < rb; ++i) s += static_cast<char>((y * 37 + static_cast<int>(i) * 11) & 0xFF);
  return s;
}

TEST_F(IEConvertTIFFTest, EveryCompressionReadsBackWithoutWarnings) {
  WriteFile("rgb.ppm", Ppm(45, 13));
  WriteFile("bw.pbm", Pbm(45, 13));
  const char* kCompressions[] = {"none",    "packbits", "lzw",   "deflate", "zip",
                                 "ccitt1d", "g3",       "g3-2d", "g4",      "jpeg"};
  for (const char* input : {"rgb.ppm", "bw.pbm"})
    for (const char* c : kCompressions) {
      SCOPED_TRACE(std::string(input) + " " + c);
      // The fax codings take 1-bit pages: the colour page is reduced to 1 bit.
      const bool fax = std::string(c).starts_with("g") || std::string(c) == "ccitt1d";
      const std::string depth = fax && std::string(input) == "rgb.ppm" ? " --bits 1" : "";
      std::string err;
      ASSERT_EQ(Run(Path(input) + " -o " + Path("out.tif") + " --compression " + c + depth, err), 0) << err;
      tifftest::TLibtiffMessages messages;
      tifftest::TTIFFHandle t(TIFFOpen(Path("out.tif").c_str(), "r"));
      ASSERT_TRUE(t);
      std::vector<std::uint32_t> rgba(45 * 13);
      EXPECT_TRUE(TIFFReadRGBAImage(t.get(), 45, 13, rgba.data(), 0));
      // gtest builds the streamed text only when the expectation fails, so front() is never called
      // on an empty list.
      EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
    }
}

// Widths identify the pages. Inserting at 0 prepends, and an index past the end (99 on three
// pages) appends. n.tif holds b, all four pages of m.tif, then a, which gives {20,30,10,20,40,10}.
// Inserting that at 2 into {30,10,20,40} gives the ten widths below.
TEST_F(IEConvertTIFFTest, OnePagePerInputAndInsertion) {
  WriteFile("a.ppm", Ppm(10, 4));
  WriteFile("b.ppm", Ppm(20, 4));
  WriteFile("c.pbm", Pbm(30, 4));
  WriteFile("d.ppm", Ppm(40, 4));
  std::string err;
  ASSERT_EQ(Run(Path("a.ppm") + " " + Path("b.ppm") + " -o " + Path("m.tif") + " --compression lzw", err), 0)
      << err;
  EXPECT_EQ(PageWidths("m.tif"), (std::vector<int>{10, 20}));
  ASSERT_EQ(Run(Path("c.pbm") + " -o " + Path("m.tif") + " --insert-at 0 --compression g4", err), 0) << err;
  EXPECT_EQ(PageWidths("m.tif"), (std::vector<int>{30, 10, 20}));
  ASSERT_EQ(
      Run(Path("d.ppm") + " -o " + Path("m.tif") + " --insert-at 99 --page 3/4 --description fourth", err), 0)
      << err;
  EXPECT_EQ(PageWidths("m.tif"), (std::vector<int>{30, 10, 20, 40}));
  // Several pages inserted in the middle keep their order.
  ASSERT_EQ(Run(Path("b.ppm") + " " + Path("m.tif") + " " + Path("a.ppm") + " -o " + Path("n.tif"), err), 0)
      << err;
  ASSERT_EQ(Run(Path("n.tif") + " -o " + Path("m.tif") + " --insert-at 2", err), 0) << err;
  EXPECT_EQ(PageWidths("m.tif"), (std::vector<int>{30, 10, 20, 30, 10, 20, 40, 10, 20, 40}));
}

// A bad target exits with 1 and leaves its bytes unchanged, and a missing target is not created. A
// non-TIFF output name used with --compression, or an unknown compression, exits with 2.
TEST_F(IEConvertTIFFTest, RefusalsLeaveFilesAlone) {
  WriteFile("a.ppm", Ppm(10, 4));
  const std::string bigEndian("MM\0*\0\0\0\x08\0\0\0\0\0\0", 14);
  WriteFile("be.tif", bigEndian);
  std::string err;
  EXPECT_EQ(Run(Path("a.ppm") + " -o " + Path("be.tif") + " --insert-at 1", err), 1);
  EXPECT_NE(err.find("not a little-endian TIFF"), std::string::npos) << err;
  std::ifstream in(Path("be.tif"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bigEndian);
  EXPECT_EQ(Run(Path("a.ppm") + " -o " + Path("missing.tif") + " --insert-at 0", err), 1);
  EXPECT_FALSE(std::filesystem::exists(Path("missing.tif")));
  EXPECT_EQ(Run(Path("a.ppm") + " -o " + Path("x.jpg") + " --compression lzw", err), 2);
  EXPECT_EQ(Run(Path("a.ppm") + " -o " + Path("x.tif") + " --compression lzma", err), 2);
  EXPECT_FALSE(std::filesystem::exists(Path("x.tif")));
}

TEST_F(IEConvertTIFFTest, GreyFloatMapBecomesAFloatPage) {
  // In this header, "Pf" is one grey channel, 3x2 is the size, and the negative scale marks
  // little-endian samples.
  std::string pfm = "Pf\n3 2\n-1.0\n";
  const float values[6] = {0.5f, 0.25f, 1.0f, 0.0f, 0.75f, 0.125f};  // bottom row first
  pfm.append(reinterpret_cast<const char*>(values), sizeof values);
  WriteFile("f.pfm", pfm);
  std::string err;
  ASSERT_EQ(Run(Path("f.pfm") + " -o " + Path("f.tif") + " --compression zip", err), 0) << err;
  tifftest::TTIFFHandle t(TIFFOpen(Path("f.tif").c_str(), "r"));
  ASSERT_TRUE(t);
  std::uint16_t format = 0, bits = 0;
  TIFFGetField(t.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(t.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
  EXPECT_EQ(bits, 32);
  float top[3] = {};
  // PFM stores rows bottom first, so TIFF row 0 must hold values[3..5]: 0.0, 0.75, 0.125.
  ASSERT_EQ(TIFFReadScanline(t.get(), top, 0, 0), 1);
  EXPECT_EQ(top[0], 0.0f);
  EXPECT_EQ(top[1], 0.75f);
  EXPECT_EQ(top[2], 0.125f);
}

}  // namespace

}  // namespace ie
