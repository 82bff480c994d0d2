// ieconvert as a user meets it: the command-line conventions, pipes, the
// inputs it reads, bounded reads, and what happens to the output file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <imaging/version.h>

#include "apps/ieconvert_harness.h"
#include "jpeg/jpeg_oracle.h"

namespace ie {

namespace {

namespace fs = std::filesystem;
using clitest::TRun;

class IEConvertCliTest : public testing::Test {
 protected:
  void SetUp() override {
    clitest::WriteBytes(Path("rgb.ppm"), clitest::Ppm(40, 24));
    clitest::WriteBytes(Path("grey.pgm"), clitest::Pgm(30, 20));
  }
  std::string Path(const std::string& name) const { return fDir.File(name); }
  // Standard error goes to a folder of the test's own, so the test folder holds only what the runs left.
  TRun Run(const std::string& command) const { return clitest::RunShell(command, fErr.File("err")); }
  // Names in the test folder (the inputs and what the runs left).
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(Path("x")).parent_path()))
      names.insert(e.path().filename().string());
    return names;
  }

  tifftest::TTempDir fDir;
  tifftest::TTempDir fErr{"ieconvert-err"};
};

TEST_F(IEConvertCliTest, CommandLineConventions) {
  const std::string in = Path("rgb.ppm");
  struct TCase {
    const char* name;
    std::string args;
    int status;
    const char* message;  // a part of standard error
  };
  const TCase kCases[] = {
      {"--opt=value", in + " --output=" + Path("a.jpg") + " --quality=90", 0, ""},
      {"-- ends options", "-o " + Path("b.tif") + " -- " + in, 0, ""},
      {"option after inputs", in + " -o " + Path("c.tif") + " --compression lzw", 0, ""},
      {"repeated -o", in + " -o " + Path("d.tif") + " -o " + Path("e.tif"), 2, "ieconvert: -o given twice"},
      {"repeated value", in + " -o " + Path("d.tif") + " --compression lzw --compression=zip", 2,
       "ieconvert: --compression given twice"},
      {"unknown long", in + " -o " + Path("d.tif") + " --qualty 9", 2, "ieconvert: unknown option --qualty"},
      {"unknown short", in + " -x -o " + Path("d.tif"), 2, "ieconvert: unknown option -x"},
      {"missing value", in + " -o " + Path("d.tif") + " --quality", 2, "ieconvert: --quality: missing value"},
      {"bad value", in + " -o " + Path("d.tif") + " --compression=lzma", 2,
       "ieconvert: --compression: expected none|packbits"},
      {"no input", "-o " + Path("d.tif"), 2, "ieconvert: no input file given"},
      {"no output", in, 2, "ieconvert: no output file given"},
      {"unknown extension", in + " -o " + Path("d.bmp"), 2, "add --format tiff|jpeg"},
      {"format against name", in + " -o " + Path("d.tif") + " --format jpeg", 2, "names a TIFF file"},
      {"format for unknown name", in + " -o " + Path("d.img") + " --format tiff", 0, ""},
      {"two inputs into JPEG", in + " " + in + " -o " + Path("d.jpg"), 2, "JPEG output holds one page"},
      {"subsampling of a grey JPEG", Path("grey.pgm") + " -o " + Path("d.jpg") + " --subsampling 4:4:4", 2,
       "is grey and is written as a grey JPEG"},
      {"subsampling of rgb", in + " -o " + Path("d.jpg") + " --colorspace rgb --subsampling 4:4:4", 2,
       "--subsampling applies to --colorspace ycbcr or ycck, not rgb"},
      {"TIFF option into JPEG", in + " -o " + Path("d.jpg") + " --compression lzw", 2,
       "--compression applies to TIFF output"},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const TRun r = Run("ieconvert " + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_FALSE(fs::exists(Path("d.tif")));
      EXPECT_FALSE(fs::exists(Path("d.jpg")));
    }
  }
  EXPECT_EQ(clitest::Pages(Path("d.img")).size(), 1u);

  // --version and --help answer on standard output with status 0.
  TRun r = Run("ieconvert --version > " + Path("v.txt"));
  EXPECT_EQ(r.status, 0);
  const clitest::Bytes v = clitest::ReadBytes(Path("v.txt"));
  EXPECT_EQ(std::string(v.begin(), v.end()), std::string("ieconvert ") + IE_VERSION_STRING + "\n");
  r = Run("ieconvert -h > " + Path("h.txt"));
  EXPECT_EQ(r.status, 0);
  const clitest::Bytes h = clitest::ReadBytes(Path("h.txt"));
  EXPECT_NE(std::string(h.begin(), h.end()).find("--compression ccitt1d|g3|g3-2d|g4   needs a 1-bit page"),
            std::string::npos);
}

TEST_F(IEConvertCliTest, PipesAndStandardStreams) {
  const std::string in = Path("rgb.ppm");
  // Standard input, standard output, and process substitution (a pipe
  // that can be opened only once).
  TRun r = Run("cat " + in + " | ieconvert - -o - --format tiff --compression lzw > " + Path("p1.tif"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clitest::Pages(Path("p1.tif")).size(), 1u);
  r = Run("ieconvert <(cat " + in + ") -o " + Path("p2.tif"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clitest::Pages(Path("p2.tif")).size(), 1u);
  r = Run("ieconvert " + in + " -o - --format jpeg | cat > " + Path("p3.jpg"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto d = jpeg_oracle::Decode(clitest::ReadBytes(Path("p3.jpg")));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 40);
  // A TIFF from a pipe: every page.
  ASSERT_EQ(Run("ieconvert " + in + " " + Path("grey.pgm") + " -o " + Path("two.tif")).status, 0);
  r = Run("cat " + Path("two.tif") + " | ieconvert - -o - --format tiff | cat > " + Path("p4.tif"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clitest::Pages(Path("p4.tif")).size(), 2u);
  // Refusals.
  r = Run("ieconvert " + in + " -o - ");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("standard output needs --format tiff or --format jpeg"), std::string::npos) << r.err;
  r = Run("ieconvert " + in + " -o - --format tiff --insert-at 0 > /dev/null");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--insert-at: cannot insert into standard output"), std::string::npos) << r.err;
  r = Run("ieconvert - - -o " + Path("x.tif") + " < " + in);
  EXPECT_EQ(r.status, 2);
}

TEST_F(IEConvertCliTest, InputsReadThroughTheirLibrariesByContent) {
  // PNG in RGB, grey and RGBA; JPEG by libjpeg-turbo's cjpeg; a two-page
  // TIFF; all named without extensions, so only the content tells.
  clitest::Bytes rgb, grey, rgba;
  for (int i = 0; i < 16 * 8; ++i) {
    rgb.insert(rgb.end(), {static_cast<std::uint8_t>(i), 20, 200});
    grey.push_back(static_cast<std::uint8_t>(i * 2));
    rgba.insert(rgba.end(),
                {static_cast<std::uint8_t>(i), 20, 200, static_cast<std::uint8_t>(i % 2 ? 255 : 0)});
  }
  clitest::WriteBytes(Path("png-rgb"), clitest::Png(16, 8, 2, rgb));
  clitest::WriteBytes(Path("png-grey"), clitest::Png(16, 8, 0, grey));
  clitest::WriteBytes(Path("png-rgba"), clitest::Png(16, 8, 6, rgba));
  ASSERT_EQ(Run("cjpeg -quality 90 " + Path("rgb.ppm") + " > " + Path("jpeg-rgb")).status, 0);
  ASSERT_EQ(Run("cjpeg -grayscale " + Path("rgb.ppm") + " > " + Path("jpeg-grey")).status, 0);
  ASSERT_EQ(Run("ieconvert " + Path("rgb.ppm") + " " + Path("grey.pgm") + " -o " + Path("two.tif") +
                " --compression zip")
                .status,
            0);
  fs::rename(Path("two.tif"), Path("tiff-two"));
  struct TCase {
    const char* input;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pages;  // samples, photometric
  };
  const TCase kCases[] = {
      {"png-rgb", {{3, 2}}},  {"png-grey", {{1, 1}}},  {"png-rgba", {{4, 2}}},
      {"jpeg-rgb", {{3, 2}}}, {"jpeg-grey", {{1, 1}}}, {"tiff-two", {{3, 2}, {1, 1}}},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.input);
    const TRun r = Run("ieconvert " + Path(c.input) + " -o " + Path("out.tif") + " --compression lzw");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto pages = clitest::Pages(Path("out.tif"));
    ASSERT_EQ(pages.size(), c.pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].samples, c.pages[i].first);
      EXPECT_EQ(pages[i].photometric, c.pages[i].second);
      EXPECT_TRUE(pages[i].readable);
    }
  }
  // The pixels of lossless paths survive: grey and RGB PNG -> TIFF, and
  // every page of a TIFF -> TIFF with another compression.
  ASSERT_EQ(Run("ieconvert " + Path("png-grey") + " -o " + Path("g.tif")).status, 0);
  EXPECT_EQ(clitest::GreyLevels(Path("g.tif")), grey);
  ASSERT_EQ(Run("ieconvert " + Path("png-rgb") + " -o " + Path("c.tif") + " --compression lzw").status, 0);
  EXPECT_EQ(clitest::RGBLevels(Path("c.tif")), rgb);
  ASSERT_EQ(Run("ieconvert " + Path("tiff-two") + " -o " + Path("two-lzw.tif") + " --compression lzw").status,
            0);
  for (int page = 0; page < 2; ++page) {
    EXPECT_EQ(clitest::RGBLevels(Path("two-lzw.tif"), page), clitest::RGBLevels(Path("tiff-two"), page));
    EXPECT_FALSE(clitest::RGBLevels(Path("tiff-two"), page).empty());
  }
  // TIFF -> JPEG, and TIFF -> TIFF with another compression.
  ASSERT_EQ(Run("ieconvert " + Path("g.tif") + " -o " + Path("g.jpg")).status, 0);
  const auto d = jpeg_oracle::Decode(clitest::ReadBytes(Path("g.jpg")));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->components, 1);
  ASSERT_EQ(Run("ieconvert " + Path("tiff-two") + " -o " + Path("re.tif") + " --compression packbits").status,
            0);
  EXPECT_EQ(clitest::Pages(Path("re.tif")).size(), 2u);
  // A multi-page TIFF does not fit a JPEG file.
  TRun r = Run("ieconvert " + Path("tiff-two") + " -o " + Path("two.jpg"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("has several pages"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Path("two.jpg")));
  // A layout that is not read is named in one line.
  tifftest::TRawLayout lab;
  lab.Width = 4;
  lab.Height = 2;
  lab.BitsPerSample = 8;
  lab.SamplesPerPixel = 2;
  lab.Photometric = PHOTOMETRIC_SEPARATED;
  tifftest::WriteRawTIFF(Path("odd.tif"), lab, {clitest::Bytes(16, 7)});
  r = Run("ieconvert " + Path("odd.tif") + " -o " + Path("odd-out.tif"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("page 1: unsupported layout: 8-bit, 2 sample(s), separated"), std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // Damaged data of each kind is an error, never a partial picture.
  for (const char* name : {"png-rgb", "jpeg-rgb"}) {
    SCOPED_TRACE(name);
    const clitest::Bytes whole = clitest::ReadBytes(Path(name));
    clitest::WriteBytes(Path("cut"), std::string(whole.begin(), whole.begin() + whole.size() / 2));
    r = Run("ieconvert " + Path("cut") + " -o " + Path("cut.tif"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("ieconvert: " + Path("cut") + ": ")) << r.err;
    EXPECT_FALSE(fs::exists(Path("cut.tif")));
  }
}

TEST_F(IEConvertCliTest, InputsAreBoundedBeforeTheyAreRead) {
  // A float map that claims 65500 x 65500 and a PPM that claims more data
  // than it has are refused from their headers, before storage is reserved.
  clitest::WriteBytes(Path("huge.pfm"), "Pf\n65500 65500\n-1.0\n" + std::string(64, '\0'));
  clitest::WriteBytes(Path("short.ppm"), "P6\n30000 30000\n255\n" + std::string(64, '\0'));
  for (const char* name : {"huge.pfm", "short.ppm"}) {
    SCOPED_TRACE(name);
    const TRun r = Run("timeout 120 ieconvert " + Path(name) + " -o " + Path("o.tif"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(Path(name) + ": truncated"), std::string::npos) << r.err;
  }
  // An endless ICC profile stops at the cap, naming the file; directories
  // are named as such.
  const std::string in = Path("rgb.ppm");
  TRun r = Run("timeout 120 ieconvert " + in + " -o " + Path("o.jpg") + " --icc /dev/zero");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ieconvert: /dev/zero: ICC profile larger than 64 MiB\n");
  r = Run("ieconvert " + in + " -o " + Path("o.jpg") + " --icc /tmp");
  EXPECT_EQ(r.err, "ieconvert: /tmp: is a directory\n");
  r = Run("ieconvert /tmp -o " + Path("o.tif"));
  EXPECT_EQ(r.err, "ieconvert: /tmp: is a directory\n");
  fs::create_directory(Path("dir.tif"));
  r = Run("ieconvert " + in + " -o " + Path("dir.tif"));
  EXPECT_EQ(r.err, "ieconvert: " + Path("dir.tif") + ": is a directory\n");
  r = Run("ieconvert " + in + " -o " + Path("dir.tif") + " --insert-at 0");
  EXPECT_EQ(r.err, "ieconvert: " + Path("dir.tif") + ": is a directory\n");
  r = Run("ieconvert " + in + " -o " + Path("none.tif") + " --insert-at 0");
  EXPECT_EQ(r.err,
            "ieconvert: " + Path("none.tif") + ": cannot insert into it (No such file or directory)\n");
}

TEST_F(IEConvertCliTest, OutputFileKeepsLocksLinksAndModes) {
  const std::string in = Path("rgb.ppm");
  ASSERT_EQ(Run("ieconvert " + Path("grey.pgm") + " -o " + Path("old.tif")).status, 0);
  const clitest::Bytes old = clitest::ReadBytes(Path("old.tif"));

  // Another process's exclusive lock is respected: a clear error, the file
  // untouched, for a new file and for an insertion.
  {
    const int fd = open(Path("old.tif").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    for (const char* extra : {"", " --insert-at 0"}) {
      const TRun r = Run("ieconvert " + in + " -o " + Path("old.tif") + extra);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "ieconvert: " + Path("old.tif") + ": locked by another process; left unchanged\n");
      EXPECT_EQ(clitest::ReadBytes(Path("old.tif")), old);
    }
    close(fd);
  }
  // A symbolic link is followed; mode and hard links are kept (a file with
  // several is rewritten in place only when asked).
  fs::create_symlink("old.tif", Path("link.tif"));
  fs::create_hard_link(Path("old.tif"), Path("hard.tif"));
  ASSERT_EQ(chmod(Path("old.tif").c_str(), 0640), 0);
  TRun r = Run("ieconvert " + in + " -o " + Path("link.tif") + " --in-place");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(Path("link.tif")));
  EXPECT_EQ(fs::hard_link_count(Path("old.tif")), 2u);
  EXPECT_EQ(clitest::ReadBytes(Path("hard.tif")), clitest::ReadBytes(Path("old.tif")));
  EXPECT_EQ(clitest::Pages(Path("hard.tif"))[0].width, 40u);
  EXPECT_EQ(fs::status(Path("old.tif")).permissions(), fs::perms(0640));
  // A single-link file is replaced whole, keeping its mode.
  fs::remove(Path("hard.tif"));
  ASSERT_EQ(Run("ieconvert " + Path("grey.pgm") + " -o " + Path("old.tif")).status, 0);
  EXPECT_EQ(fs::status(Path("old.tif")).permissions(), fs::perms(0640));
  EXPECT_EQ(clitest::Pages(Path("old.tif"))[0].width, 30u);

  // Insertion works in place (same file), and a refused one leaves the
  // file byte for byte as it was.
  struct stat before {};
  ASSERT_EQ(stat(Path("old.tif").c_str(), &before), 0);
  ASSERT_EQ(Run("ieconvert " + in + " -o " + Path("old.tif") + " --insert-at 0").status, 0);
  struct stat after {};
  ASSERT_EQ(stat(Path("old.tif").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  auto pages = clitest::Pages(Path("old.tif"));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].width, 40u);
  EXPECT_EQ(pages[1].width, 30u);
  const clitest::Bytes two = clitest::ReadBytes(Path("old.tif"));
  clitest::WriteBytes(Path("bad.ppm"), "P6\n40 24\n255\nshort");
  r = Run("ieconvert " + in + " " + Path("bad.ppm") + " -o " + Path("old.tif") + " --insert-at 1");
  EXPECT_EQ(r.status, 1);
  // All pages or none: the first input's page did not go in either.
  EXPECT_EQ(clitest::ReadBytes(Path("old.tif")), two);
  r = Run("ieconvert " + Path("bad.ppm") + " -o " + Path("old.tif") + " --insert-at 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(clitest::ReadBytes(Path("old.tif")), two);
  // Inserting a file's pages into itself would read the new pages again.
  r = Run("ieconvert " + Path("link.tif") + " -o " + Path("old.tif") + " --insert-at 9");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is also the output"), std::string::npos) << r.err;
  EXPECT_EQ(clitest::ReadBytes(Path("old.tif")), two);
}

TEST_F(IEConvertCliTest, InsertionLinksThePageOnlyOnceItIsOnDisk) {
  // The order of the writes, as the system sees them: the new page's data
  // and IFD past the old end, made durable, and only then the 4-byte link
  // inside the old file.
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no usable strace";
  ASSERT_EQ(Run("ieconvert " + Path("grey.pgm") + " -o " + Path("m.tif")).status, 0);
  const auto oldSize = static_cast<long long>(fs::file_size(Path("m.tif")));
  // LeakSanitizer cannot run under ptrace.
  ASSERT_EQ(Run("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -o " + Path("trace.txt") +
                " -e trace=pwrite64,fdatasync ieconvert " + Path("rgb.ppm") + " -o " + Path("m.tif") +
                " --insert-at 0")
                .status,
            0);
  const clitest::Bytes trace = clitest::ReadBytes(Path("trace.txt"));
  std::istringstream lines(std::string(trace.begin(), trace.end()));
  std::vector<std::string> events;  // "append", "sync", "link"
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("fdatasync(")) {
      events.push_back("sync");
    } else if (line.starts_with("pwrite64(")) {
      const auto comma = line.rfind(',');
      const long long offset = std::stoll(line.substr(comma + 1));
      events.push_back(offset >= oldSize ? "append" : "link");
    }
  }
  const auto link = std::find(events.begin(), events.end(), "link");
  ASSERT_NE(link, events.end());
  // The chain link, and later the old page's PageNumber (now 1 of 2).
  EXPECT_EQ(std::count(events.begin(), events.end(), "link"), 2);
  ASSERT_NE(link, events.begin());
  EXPECT_EQ(*(link - 1), "sync");
  // The link ends its commit: the page numbers written afterwards (into
  // pages already linked) come after a sync of their own.
  ASSERT_NE(link + 1, events.end());
  EXPECT_EQ(*(link + 1), "sync");
  EXPECT_NE(std::find(events.begin(), link, "append"), link);
  EXPECT_EQ(clitest::Pages(Path("m.tif")).size(), 2u);
}

TEST_F(IEConvertCliTest, InterruptedRunLeavesNoTemporaryFile) {
  // The second input is a pipe that never ends: the run is stopped while
  // the first page is already in the output.
  clitest::WriteBytes(Path("a.ppm"), clitest::Ppm(300, 200));
  for (const char* how : {"INT", "TERM", "KILL"}) {
    SCOPED_TRACE(how);
    const std::set<std::string> before = Listing();
    const TRun r = Run(std::string("(ieconvert ") + Path("a.ppm") + " <(echo P6; sleep 5) -o " +
                       Path("out.tif") + " & p=$!; sleep 0.5; kill -" + how + " $p; wait $p; exit $?)");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(Listing(), before);
  }
}

}  // namespace

}  // namespace ie
