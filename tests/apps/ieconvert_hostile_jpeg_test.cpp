// ieconvert against hostile and damaged JPEG inputs: corrupt data, files
// that end early, headers that declare pictures their data cannot make,
// scan bombs and endless junk from a pipe. Each input is made here, by
// libjpeg-turbo's encoder or by hand (a stream whose blocks all code in one
// bit), and run through the program; the outcome, the message and (outside
// the sanitizer builds) the program's peak memory are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "apps/ieconvert_harness.h"
#include "support/temp_dir.h"

namespace ie {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using Bytes = std::string;

// ---------------------------------------------------------------------------
// Hand-made JPEG streams. Every block codes in the fewest bits Huffman coding
// allows: a DC difference of 0 as the one-bit code '0' (and, in sequential
// files, the end of block as '0000'), so the data is exactly as small as a
// picture of that size can be. AC scans of progressive files code their
// blocks as runs of up to 32767 empty blocks (EOBRUN), a few bytes a scan.

void Segment(Bytes& out, int marker, const Bytes& body) {
  out += static_cast<char>(0xFF);
  out += static_cast<char>(marker);
  const std::size_t n = body.size() + 2;
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n & 0xFF);
  out += body;
}

Bytes Be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

class TBitWriter {
 public:
  void Put(unsigned value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      fAcc = static_cast<unsigned char>((fAcc << 1) | ((value >> i) & 1));
      if (++fBits == 8) Flush8();
    }
  }
  void Zeros(std::uint64_t bits) {
    while (fBits != 0 && bits > 0) {
      Put(0, 1);
      --bits;
    }
    fOut.append(bits / 8, '\0');
    for (bits %= 8; bits > 0; --bits) Put(0, 1);
  }
  Bytes Finish() {
    if (fBits != 0) Put((1u << (8 - fBits)) - 1, 8 - fBits);  // padded with 1s
    return fOut;
  }

 private:
  void Flush8() {
    fOut += static_cast<char>(fAcc);
    if (fAcc == 0xFF) fOut += '\0';  // stuffed
    fAcc = 0;
    fBits = 0;
  }
  Bytes fOut;
  unsigned char fAcc = 0;
  int fBits = 0;
};

struct THandMade {
  int width = 64, height = 64;
  int components = 1;  // 1 or 3 (3: the first at 2x2, YCbCr 4:2:0)
  bool progressive = false;
  bool arithmetic = false;   // SOF9/SOF10 with no data at all
  int acScans = 0;           // progressive: AC scans of the first component after the DC scan
  char acApproximation = 0;  // their Ah/Al byte (0: first scans; 0x10 a refinement of Al 1)
  char sequentialEnd = 63;   // Se of a sequential scan (63 as the standard wants)
  double dataFraction = 1;   // <1: the file is cut inside its first scan's data
  bool cutAfterScanHeader = false;
  bool endMarker = true;
};

Bytes HandMade(const THandMade& p) {
  Bytes out = "\xFF\xD8";
  Segment(out, 0xDB, Bytes(1, '\0') + Bytes(64, '\1'));  // quantisation table 0, all 1
  const int hs = p.components == 3 ? 2 : 1, vs = hs;
  Bytes sof = Bytes(1, '\x08') + Be16(static_cast<unsigned>(p.height)) +
              Be16(static_cast<unsigned>(p.width)) + static_cast<char>(p.components);
  for (int c = 0; c < p.components; ++c)
    sof += Bytes{static_cast<char>(c + 1), static_cast<char>(c == 0 ? (hs << 4 | vs) : 0x11), '\0'};
  const int sofMarker = p.arithmetic ? (p.progressive ? 0xCA : 0xC9) : (p.progressive ? 0xC2 : 0xC0);
  Segment(out, sofMarker, sof);
  if (!p.arithmetic) {
    // DC table 0: category 0 as '0'. AC table 0: EOB0..EOB14 as 4-bit codes
    // (in a sequential scan EOB0 is the end of block, '0000').
    Segment(out, 0xC4, Bytes(1, '\x00') + Bytes(1, '\1') + Bytes(15, '\0') + Bytes(1, '\0'));
    Bytes ac = Bytes(1, '\x10') + Bytes(3, '\0') + Bytes(1, '\x0F') + Bytes(12, '\0');
    for (int r = 0; r < 15; ++r) ac += static_cast<char>(r << 4);
    Segment(out, 0xC4, ac);
  }
  Bytes sos(1, static_cast<char>(p.components));
  for (int c = 0; c < p.components; ++c) sos += Bytes{static_cast<char>(c + 1), '\0'};
  sos += p.progressive ? Bytes{'\0', '\0', '\0'} : Bytes{'\0', p.sequentialEnd, '\0'};
  Segment(out, 0xDA, sos);
  if (p.cutAfterScanHeader) return out;
  const auto ceilDiv = [](std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; };
  const std::uint64_t mcus = ceilDiv(static_cast<std::uint64_t>(p.width), 8 * hs) *
                             ceilDiv(static_cast<std::uint64_t>(p.height), 8 * vs);
  const std::uint64_t blocks = p.components == 1 ? mcus : mcus * (hs * vs + 2);
  if (!p.arithmetic) {
    TBitWriter bits;
    bits.Zeros(blocks * (p.progressive ? 1 : 5));
    const Bytes data = bits.Finish();
    out += data.substr(0, static_cast<std::size_t>(static_cast<double>(data.size()) * p.dataFraction));
  }
  if (p.dataFraction < 1) return out;
  const std::uint64_t firstBlocks =
      ceilDiv(static_cast<std::uint64_t>(p.width), 8) * ceilDiv(static_cast<std::uint64_t>(p.height), 8);
  for (int s = 0; s < p.acScans; ++s) {
    Segment(out, 0xDA, Bytes{'\1', '\1', '\0', '\1', '\x3F', p.acApproximation});
    TBitWriter bits;
    for (std::uint64_t left = firstBlocks; left > 0;) {
      const auto run = static_cast<unsigned>(std::min<std::uint64_t>(left, 32767));
      int r = 0;
      while ((2u << r) <= run) ++r;
      bits.Put(static_cast<unsigned>(r), 4);
      if (r > 0) bits.Put(run - (1u << r), r);
      left -= run;
    }
    out += bits.Finish();
  }
  if (p.endMarker) out += "\xFF\xD9";
  return out;
}

// Jpeg with a marker segment inserted right after its SOI.
Bytes WithMarker(const Bytes& jpeg, int marker, const Bytes& body) {
  Bytes b = jpeg.substr(0, 2);
  Segment(b, marker, body);
  return b + jpeg.substr(2);
}

// A picture with detail everywhere, coded by libjpeg-turbo (quality 90,
// 4:2:0), so that its data is spread over the whole file.
Bytes EncodedPhoto(int w, int h) {
  std::vector<JSAMPLE> rgb(static_cast<std::size_t>(w) * h * 3);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t pixel = i / 3, x = pixel % static_cast<std::size_t>(w),
                      y = pixel / static_cast<std::size_t>(w);
    rgb[i] = static_cast<JSAMPLE>((x * (i % 3 + 1) + y * 3 + (seed >> 27)) & 0xFF);
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &rgb[static_cast<std::size_t>(c.next_scanline) * w * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

// The photo with Count bytes zeroed in the middle of its scan.
Bytes Zeroed(Bytes jpeg, std::size_t count) {
  const std::size_t middle = jpeg.size() / 2;
  std::fill_n(jpeg.begin() + static_cast<std::ptrdiff_t>(middle), count, '\0');
  return jpeg;
}

// ---------------------------------------------------------------------------
// Running ieconvert as a child process, its standard input a file or a pipe
// fed by the test, with its peak memory.

struct TOutcome {
  int status = -1;
  std::string err;
  long peakKiB = 0;
  double cpuSeconds = 0;
};

// Chunks for a pipe: Next fills Chunk and returns false at the end.
using TFeed = std::function<bool(std::string& Chunk)>;

// Runs ieconvert with Args, its standard input fed by Feed (or empty), its
// standard error into ErrFile.
TOutcome RunIEConvert(const std::vector<std::string>& args, const TFeed& feed, const std::string& errFile) {
  int pipeFds[2] = {-1, -1};
  if (feed && pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (feed) close(pipeFds[1]);
    dup2(feed ? pipeFds[0] : open("/dev/null", O_RDONLY), 0);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    const std::string program = std::string(IE_BIN_DIR) + "/ieconvert";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (feed) {
    close(pipeFds[0]);
    // A reader that stops early closes the pipe: the write fails (EPIPE).
    const auto old = signal(SIGPIPE, SIG_IGN);
    std::string chunk;
    std::uint64_t written = 0;
    // The bound only keeps a reader that never stops from hanging the test.
    while (written < (std::uint64_t{512} << 20) && feed(chunk)) {
      std::size_t done = 0;
      while (done < chunk.size()) {
        const ssize_t n = write(pipeFds[1], chunk.data() + done, chunk.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (done < chunk.size()) break;
      written += done;
    }
    close(pipeFds[1]);
    signal(SIGPIPE, old);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  TOutcome o;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.peakKiB = usage.ru_maxrss;
  o.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ifstream e(errFile);
  o.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
  std::remove(errFile.c_str());
  return o;
}

// Feeds Head once, then Repeat for ever.
TFeed Endless(const Bytes& head, const Bytes& repeat) {
  return [head, repeat, first = true](std::string& chunk) mutable {
    chunk = first ? head : repeat;
    first = false;
    return true;
  };
}

TFeed Once(const Bytes& bytes) {
  return [bytes, done = false](std::string& chunk) mutable {
    if (done) return false;
    chunk = bytes;
    done = true;
    return true;
  };
}

class IEConvertHostileJpegTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return fDir.File(name); }
  void Write(const std::string& name, const Bytes& bytes) const { clitest::WriteBytes(Path(name), bytes); }
  TOutcome Convert(const std::string& input, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {Path(input), "-o", Path("out.tif")});
    return RunIEConvert(args, nullptr, fErr.File("err"));
  }
  TOutcome ConvertPipe(const TFeed& feed) const {
    return RunIEConvert({"-", "-o", Path("out.tif")}, feed, fErr.File("err"));
  }
  bool OutputLeft() const { return std::filesystem::exists(Path("out.tif")); }

  testsupport::TTempDir fDir{"ieconvert_hostile_jpeg"};
  testsupport::TTempDir fErr{"ieconvert_hostile_jpeg_err"};
};

// One failure line: "ieconvert: NAME: ..." and nothing else.
void ExpectOneLine(const TOutcome& o, const std::string& name, const std::string& words) {
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_NE(o.err.find("ieconvert: " + name + ": "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(words), std::string::npos) << o.err;
}

// ---------------------------------------------------------------------------

TEST_F(IEConvertHostileJpegTest, CorruptDataFailsWithLibjpegsWordsAsDjpegReportsThem) {
  const Bytes photo = EncodedPhoto(1200, 1600);
  ASSERT_GT(photo.size(), 100000u);
  Write("good.jpg", photo);
  Write("zeroed.jpg", Zeroed(photo, 2000));
  const TOutcome good = Convert("good.jpg");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.err, "");
  std::filesystem::remove(Path("out.tif"));

  const TOutcome bad = Convert("zeroed.jpg");
  ExpectOneLine(bad, Path("zeroed.jpg"), "Corrupt JPEG data");
  EXPECT_FALSE(OutputLeft());
  // djpeg, where installed, prints libjpeg's first warning for the same file.
  if (access("/usr/bin/djpeg", X_OK) == 0) {
    const std::string djpegErr = fErr.File("djpeg");
    const std::string cmd =
        "/usr/bin/djpeg -outfile /dev/null '" + Path("zeroed.jpg") + "' 2>'" + djpegErr + "'";
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2);  // djpeg's "warnings were given"
    std::string first;
    std::ifstream in(djpegErr);
    std::getline(in, first);
    ASSERT_NE(first, "");
    EXPECT_NE(bad.err.find(first), std::string::npos) << "djpeg: " << first << "\nieconvert: " << bad.err;
  }
}

// Inputs that fail, each with its generator, the words of its one line and
// the most memory the run may take (outside the sanitizer builds). The
// ceilings are generous: without the bounds these runs took gigabytes.
struct THostileCase {
  const char* name;
  std::function<Bytes()> make;
  const char* words;
  long maxKiB;
  std::vector<std::string> options = {};
};

TEST_F(IEConvertHostileJpegTest, HostileFilesFailWithOneLineWithinBoundedMemory) {
  const std::vector<THostileCase> cases = {
      // A header that declares 65500 x 65500 and stops after its scan header.
      {"bomb-65500.jpg",
       [] { return HandMade({.width = 65500, .height = 65500, .cutAfterScanHeader = true}); },
       "Premature end of JPEG file: a picture of 65500 x 65500 takes at least", 64 << 10},
      // The same in colour, with half the data a picture that large takes.
      {"bomb-colour.jpg",
       [] { return HandMade({.width = 12000, .height = 12000, .components = 3, .dataFraction = 0.1}); },
       "Premature end of JPEG file: a picture of 12000 x 12000", 64 << 10},
      // Progressive, 30000 x 30000, 1 KiB of data: libjpeg would allocate
      // 1.7 GiB of coefficients and touch them with its DC scan.
      {"progressive-30000.jpg",
       [] {
         return HandMade({.width = 30000, .height = 30000, .progressive = true, .dataFraction = 0.0006});
       },
       "Premature end of JPEG file: a picture of 30000 x 30000", 64 << 10},
      // Arithmetic coding fills missing data with zeros without a warning.
      {"arithmetic-20000.jpg", [] { return HandMade({.width = 20000, .height = 20000, .arithmetic = true}); },
       "Premature end of JPEG file: a picture of 20000 x 20000", 64 << 10},
      {"arithmetic-progressive.jpg",
       [] { return HandMade({.width = 20000, .height = 20000, .progressive = true, .arithmetic = true}); },
       "Premature end of JPEG file: a picture of 20000 x 20000", 64 << 10},
      // Enough data to start, cut in its first scan: the decoder stops there
      // instead of making up the rest of the rows.
      {"sequential-cut.jpg", [] { return HandMade({.width = 20000, .height = 20000, .dataFraction = 0.25}); },
       "Premature end of JPEG file (at row ", 200 << 10},
      {"progressive-cut.jpg",
       [] { return HandMade({.width = 2000, .height = 2000, .progressive = true, .dataFraction = 0.5}); },
       "Premature end of JPEG file (in scan 1)", 64 << 10},
      // A progressive picture whose coefficients (8 GiB) exceed the picture
      // limit even though its data is all there.
      {"coefficients-65500.jpg",
       [] { return HandMade({.width = 65500, .height = 65500, .progressive = true}); },
       "a progressive JPEG of 65500 x 65500 needs 8185 MiB of memory to decode, more than the 4096 MiB "
       "allowed",
       64 << 10},
      // 1500 scans of a small picture: the scan cap.
      {"scans-1500.jpg",
       [] { return HandMade({.width = 64, .height = 64, .progressive = true, .acScans = 1500}); },
       "more than 1000 scans (--max-scans N allows more)", 64 << 10},
      {"scans-1500-capped.jpg",
       [] { return HandMade({.width = 64, .height = 64, .progressive = true, .acScans = 1500}); },
       "more than 1200 scans",
       64 << 10,
       {"--max-scans", "1200"}},
      // 900 scans over a 4096 x 4096 picture, each a few bytes: under the
      // cap, but they decode far more blocks than the data justifies.
      {"scan-work.jpg",
       [] { return HandMade({.width = 4096, .height = 4096, .progressive = true, .acScans = 900}); },
       "far more than such data holds", 96 << 10},
      // Warnings about inconsistent data, which libjpeg decodes through.
      {"not-sequential.jpg", [] { return HandMade({.sequentialEnd = 0}); },
       "Invalid SOS parameters for sequential JPEG", 64 << 10},
      {"bogus-progression.jpg",
       [] { return HandMade({.progressive = true, .acScans = 1, .acApproximation = 0x10}); },
       "Inconsistent progression sequence for component 0 coefficient 1", 64 << 10},
      // An ICC profile in chunks that do not add up: the page would lose it.
      {"bad-icc.jpg",
       [] {
         return WithMarker(HandMade({}), 0xE2,
                           Bytes("ICC_PROFILE\0", 12) + Bytes{'\2', '\1'} + Bytes(128, 'p'));
       },
       "Corrupt JPEG data: bad ICC marker", 64 << 10},
      // A file that lacks only its end marker: libjpeg warns that it ended
      // early, as it does when rows are missing.
      {"no-end-marker.jpg", [] { return HandMade({.width = 64, .height = 48, .endMarker = false}); },
       "Premature end of JPEG file (at row ", 64 << 10},
      // A file cut inside a later scan.
      {"progressive-no-end.jpg",
       [] {
         Bytes b = HandMade({.width = 640, .height = 480, .progressive = true, .acScans = 3});
         return b.substr(0, b.size() - 4);
       },
       "Premature end of JPEG file (in scan 4)", 64 << 10},
  };
  for (const THostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.name, c.make());
    const TOutcome o = Convert(c.name, c.options);
    clitest::ReportHostileCase(c.name, o.status, o.peakKiB, o.cpuSeconds, o.err);
    ExpectOneLine(o, Path(c.name), c.words);
    EXPECT_FALSE(OutputLeft());
    if (!kSanitized) {
      EXPECT_LT(o.peakKiB, c.maxKiB) << o.cpuSeconds << " s of CPU";
    }
    std::filesystem::remove(Path(c.name));
  }
}

TEST_F(IEConvertHostileJpegTest, EndlessInputFromAPipeStops) {
  const Bytes comment = "\xFF\xD8\xFF\xFE" + Be16(4) + "ab";
  Bytes app1 = "\xFF\xE1" + Be16(0xFFFF) + Bytes(0xFFFD, 'x');
  Bytes complete = HandMade({.width = 64, .height = 64, .endMarker = false});
  const struct {
    const char* name;
    TFeed feed;
    const char* words;
    long maxKiB;
  } cases[] = {
      // Junk where a marker should be, in the header and after the picture.
      {"zeros in the header", Endless(comment, Bytes(65536, '\0')),
       "Corrupt JPEG data: over 1 MiB of bytes that are no JPEG marker", 64 << 10},
      {"zeros after the picture", Endless(complete, Bytes(65536, '\0')),
       "Corrupt JPEG data: over 1 MiB of bytes that are no JPEG marker", 64 << 10},
      // 0xFF fill bytes are allowed before a marker, without end.
      {"fill bytes in the header", Endless(comment, Bytes(65536, '\xFF')), "no picture in the first 64 MiB",
       64 << 10},
      {"fill bytes after the picture", Endless(complete, Bytes(65536, '\xFF')),
       "Corrupt JPEG data: scan 1 runs on past what a picture of its size can hold", 64 << 10},
      // APP1 markers, kept for the metadata, without end.
      {"endless APP1 markers", Endless(Bytes("\xFF\xD8"), app1), "no picture in the first 64 MiB", 128 << 10},
      // A header that declares 65500 x 65500 and then ends, from a pipe.
      {"bomb through a pipe", Once(HandMade({.width = 65500, .height = 65500, .cutAfterScanHeader = true})),
       "Premature end of JPEG file: a picture of 65500 x 65500", 64 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TOutcome o = ConvertPipe(c.feed);
    clitest::ReportHostileCase(c.name, o.status, o.peakKiB, o.cpuSeconds, o.err);
    ExpectOneLine(o, "standard input", c.words);
    EXPECT_FALSE(OutputLeft());
    if (!kSanitized) {
      EXPECT_LT(o.peakKiB, c.maxKiB);
    }
  }
}

TEST_F(IEConvertHostileJpegTest, LargePicturesWhoseDataIsThereAreRead) {
  // 6000 x 6000 progressive: 69 MiB of coefficients and a 34 MiB page, over
  // the amount decoded without looking ahead, and the 70 KiB of data such a
  // picture takes at least; from a file and from a pipe.
  const Bytes progressive = HandMade({.width = 6000, .height = 6000, .progressive = true, .acScans = 2});
  Write("p.jpg", progressive);
  const TOutcome file = Convert("p.jpg");
  EXPECT_EQ(file.status, 0) << file.err;
  const auto pages = clitest::Pages(Path("out.tif"));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].width, 6000u);
  EXPECT_EQ(pages[0].height, 6000u);
  std::filesystem::remove(Path("out.tif"));
  const TOutcome piped = ConvertPipe(Once(progressive));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(clitest::Pages(Path("out.tif")), pages);
  // The same picture's grey level: the one-bit blocks code DC 0, mid-grey.
  const auto levels = clitest::GreyLevels(Path("out.tif"));
  ASSERT_EQ(levels.size(), 6000u * 6000u);
  EXPECT_TRUE(std::all_of(levels.begin(), levels.end(), [](std::uint8_t v) { return v == 128; }));
}

TEST_F(IEConvertHostileJpegTest, ScansUpToTheCapAreRead) {
  const Bytes scans = HandMade({.width = 64, .height = 64, .progressive = true, .acScans = 999});
  Write("scans-1000.jpg", scans);
  const TOutcome atCap = Convert("scans-1000.jpg");
  EXPECT_EQ(atCap.status, 0) << atCap.err;
  Write("scans-1500.jpg", HandMade({.width = 64, .height = 64, .progressive = true, .acScans = 1499}));
  const TOutcome raised = Convert("scans-1500.jpg", {"--max-scans", "1500"});
  EXPECT_EQ(raised.status, 0) << raised.err;
  for (const char* bad : {"0", "-5", "x", "1000001"}) {
    SCOPED_TRACE(bad);
    const TOutcome o = Convert("scans-1000.jpg", {"--max-scans", bad});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("--max-scans"), std::string::npos) << o.err;
  }
}

// What libjpeg warns about that leaves the pixels as meant: an unknown JFIF
// revision, an unknown Adobe colour transform. These read with status 0 and
// say nothing.
TEST_F(IEConvertHostileJpegTest, BenignWarningsStaySilent) {
  const Bytes plain = HandMade({.width = 64, .height = 48});
  const auto withMarker = [&](int marker, const Bytes& body) { return WithMarker(plain, marker, body); };
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"plain.jpg", plain},
      {"jfif-3.jpg", withMarker(0xE0, Bytes("JFIF\0", 5) + Bytes{'\3', '\0', '\0'} + Be16(1) + Be16(1) +
                                          Bytes{'\0', '\0'})},
      {"adobe-7.jpg", withMarker(0xEE, Bytes("Adobe") + Be16(100) + Be16(0) + Be16(0) + Bytes(1, '\7'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.name, c.bytes);
    const TOutcome o = Convert(c.name);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(clitest::Pages(Path("out.tif")).size(), 1u);
    std::filesystem::remove(Path("out.tif"));
  }
}

TEST_F(IEConvertHostileJpegTest, HelpNamesTheScanCap) {
  const clitest::TRun help = clitest::RunShell("ieconvert --help >" + Path("help.txt"), fErr.File("err"));
  EXPECT_EQ(help.status, 0);
  const auto text = clitest::ReadBytes(Path("help.txt"));
  EXPECT_NE(std::string(text.begin(), text.end()).find("--max-scans N"), std::string::npos);
}

}  // namespace

}  // namespace ie
