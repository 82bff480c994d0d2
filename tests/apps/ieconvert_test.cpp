// ieconvert run as a program: what a user sees.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jpeg/jpeg_oracle.h"
#include "support/temp_dir.h"

namespace ie {

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder, and every file it writes or inspects is named through
// Path inside that folder.
class IEConvertTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (fDir / name).string(); }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

  // Runs ieconvert with Args; returns the exit code, stderr in Err.
  int Run(const std::string& args, std::string& err) const {
    // Stderr goes to a file in the test folder and is removed once read, so a later check that the
    // folder is empty is not upset by it.
    const std::string errFile = Path("stderr.txt");
    const std::string cmd = std::string(IE_BIN_DIR) + "/ieconvert " + args + " 2>" + errFile;
    const int status = std::system(cmd.c_str());
    std::ifstream in(errFile);
    err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove(errFile);
    // A run ended by a signal gives -1, which never equals the expected codes 0, 1 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testsupport::TTempDir fTemp{"ieconvert_test"};
  // fDir is initialized from fTemp, so fTemp must stay declared above it.
  const fs::path fDir = fTemp.Path();
};

// Each pixel is R = 255, G = 0, and B ramps from 0 at x = 0 to 255 at x = W - 1, so W must be at
// least 2.
std::string Ppm(int W, int H, int maxval) {
  std::string s = "P6\n# made by the test\n" + std::to_string(W) + " " + std::to_string(H) + "\n" +
                  std::to_string(maxval) + "\n";
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int v : {255, 0, (x * 255) / (W - 1)}) {
        // Example: maxval 65535 and v = 128 give 128 * 65535 / 255 = 32896, written as bytes 0x80
        // 0x80.
        const int scaled = v * maxval / 255;
        // Above 255, samples take two bytes, high byte first.
        if (maxval > 255) s += static_cast<char>(scaled >> 8);
        s += static_cast<char>(scaled & 0xFF);
      }
  return s;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(IEConvertTest, WritesJpegThatLibjpegDecodes) {
  struct Case {
    const char* name;
    std::string input;
    std::string options;
    int components;
  };
  // Two RGBA pixels of four samples each; the case expects 3 components, so the alpha sample does
  // not reach the JPEG.
  const std::string pam = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
                          std::string("\xFF\x00\x00\x00\xFF\x00\x00\xFF", 8);
  const Case kCases[] = {
      {"ppm8", Ppm(33, 17, 255), "--quality 95 --dpi 72,96", 3},
      {"ppm16", Ppm(33, 17, 65535), "--colorspace rgb --dct float", 3},
      {"pgm", "P5 4 2 255\n" + std::string(8, '\x40'), "--progressive --optimize --dct ifast", 1},
      {"pam", pam, "--smooth 5", 3},
      {"cmyk from rgb", Ppm(16, 8, 255), "--colorspace cmyk", 4},
      {"ycck from rgb", Ppm(16, 8, 255), "--colorspace ycck --subsampling 4:2:2", 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile("in", c.input);
    std::string err;
    // Every case writes the same "in" and "out.jpg", and each overwrites the previous one.
    ASSERT_EQ(Run(Path("in") + " -o " + Path("out.jpg") + " " + c.options, err), 0) << err;
    // A successful run prints nothing on stderr.
    EXPECT_TRUE(err.empty());
    const auto d = jpeg_oracle::Decode(ReadBytes(Path("out.jpg")));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->components, c.components);
  }
}

TEST_F(IEConvertTest, BadInputIsOneLineExitOneAndNoOutput) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: the input file does not exist
    const char* fault;
  };
  const Case kCases[] = {
      {"missing file", "", "cannot open"},
      {"wrong magic", "GIF89a....", "not an image ieconvert reads"},
      {"truncated", Ppm(20, 10, 255).substr(0, 300), "truncated"},
      {"absurd size", "P6\n99999999999 5\n255\n", "out of range"},
      {"too large", "P6\n70000 70000\n255\n", "too large"},
      {"bad maxval", "P5 2 2 70000\n", "maxval"},
      {"pam without end", "P7\nWIDTH 2\nHEIGHT 2\n", "ENDHDR"},
      {"zero width", "P5 0 3 255\n", "empty image"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Since "in" is removed at the end of every case, a case with no bytes really has no input
    // file.
    if (!c.bytes.empty()) WriteFile("in", c.bytes);
    std::string err;
    EXPECT_EQ(Run(Path("in") + " -o " + Path("out.jpg"), err), 1);
    EXPECT_NE(err.find(c.fault), std::string::npos) << err;
    // Exactly one newline means the error is a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(Path("out.jpg")));
    fs::remove(Path("in"));
  }
  // Nothing else was left in the folder (no temporary output).
  EXPECT_TRUE(fs::is_empty(fDir));
}

TEST_F(IEConvertTest, UnwritableOutputLeavesNothing) {
  WriteFile("in.ppm", Ppm(8, 8, 255));
  std::string err;
  EXPECT_EQ(Run(Path("in.ppm") + " -o " + Path("no/such/dir/out.jpg"), err), 1);
  EXPECT_NE(err.find("cannot create"), std::string::npos) << err;
  // A bad option value is a usage error with exit 2, and it must not create the output either.
  EXPECT_EQ(Run(Path("in.ppm") + " -o " + Path("out.jpg") + " --quality 0", err), 2);
  EXPECT_FALSE(fs::exists(Path("out.jpg")));
}

}  // namespace

}  // namespace ie
