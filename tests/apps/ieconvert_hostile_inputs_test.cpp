// ieconvert against hostile inputs: pictures that declare far more than
// their data holds, damaged data that libtiff and libpng only warn about,
// endless junk from a pipe. Each case is made at test time; the child's
// peak memory is checked where it is the point (not under sanitizers, whose
// shadow memory would be counted).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apps/ieconvert_harness.h"
#include "tiff/tiff_oracle.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define IE_TEST_SANITIZED 1
#endif
#endif

namespace ie {

namespace {

using clitest::Bytes;

#ifdef IE_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// --- PNG -------------------------------------------------------------------

std::string Chunk(const char* type, const std::string& data) {
  return clitest::PngChunk(type, Bytes(data.begin(), data.end()));
}

std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string Deflate(const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(size);
  return z;
}

// A PNG of the given header with Chunks (whole chunks) between IHDR and IEND.
std::string Png(std::uint32_t w, std::uint32_t h, int depth, int colour, int interlace,
                const std::string& chunks) {
  const std::string ihdr =
      Be32(w) + Be32(h) +
      std::string{static_cast<char>(depth), static_cast<char>(colour), 0, 0, static_cast<char>(interlace)};
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + chunks + Chunk("IEND", "");
}

// A few rows' worth of zeros: far less than any of the large pictures needs.
std::string TinyIdat() { return Chunk("IDAT", Deflate(std::string(16, '\0'))); }

// A 16 x 16 grey picture as filtered rows.
std::string GreyRows() {
  std::string raw;
  for (int y = 0; y < 16; ++y) {
    raw += '\0';
    for (int x = 0; x < 16; ++x) raw += static_cast<char>(x * 16 + y);
  }
  return raw;
}

// Pixels (Bpp bytes each, W x H, rows top first) as PNG picture data, plain
// or Adam7-interlaced, every row with filter 0.
std::string PngData(const std::string& pixels, int w, int h, int bpp, bool interlaced) {
  struct TPass {
    int x0, y0, dx, dy;
  };
  static constexpr TPass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  static constexpr TPass kPlain[] = {{0, 0, 1, 1}};
  std::string raw;
  for (const TPass& p : interlaced ? std::span<const TPass>(kAdam7) : std::span<const TPass>(kPlain)) {
    if (p.x0 >= w) continue;  // a pass without columns has no rows either
    for (int y = p.y0; y < h; y += p.dy) {
      raw += '\0';
      for (int x = p.x0; x < w; x += p.dx)
        raw.append(pixels, static_cast<std::size_t>((y * w + x) * bpp), static_cast<std::size_t>(bpp));
    }
  }
  return raw;
}

// --- TIFF ------------------------------------------------------------------

constexpr std::uint32_t kData = 0xFFFF0000;  // a LONG kData + i: the offset of data block i

struct TTag {
  std::uint16_t tag, type;  // type 2 ASCII (Text, as is), 3 SHORT, 4 LONG
  std::vector<std::uint32_t> values;
  std::string text = {};
};

struct TTiffPage {
  std::vector<TTag> tags;
  std::vector<std::string> data;
};

// A little-endian classic TIFF of Pages, linked in order; IfdOffsets gets
// where each directory starts.
std::string Tiff(const std::vector<TTiffPage>& pages, std::vector<std::uint32_t>* ifdOffsets = nullptr) {
  std::string out("II*\0\0\0\0\0", 8);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  const auto le = [](std::uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  std::size_t linkAt = 4;
  for (const TTiffPage& page : pages) {
    std::vector<std::uint32_t> blocks;
    for (const std::string& d : page.data) {
      if (out.size() % 2 != 0) out += '\0';
      blocks.push_back(static_cast<std::uint32_t>(out.size()));
      out += d;
    }
    std::vector<TTag> tags = page.tags;
    std::sort(tags.begin(), tags.end(), [](const TTag& a, const TTag& b) { return a.tag < b.tag; });
    std::vector<std::string> fields;  // the 12-byte entries
    for (const TTag& t : tags) {
      std::string payload = t.text;
      for (std::uint32_t v : t.values)
        payload += le(v >= kData ? blocks.at(v - kData) : v, t.type == 3 ? 2 : 4);
      const auto count = static_cast<std::uint32_t>(t.type == 2 ? t.text.size() : t.values.size());
      std::string value = payload;
      if (payload.size() > 4) {
        if (out.size() % 2 != 0) out += '\0';
        value = le(static_cast<std::uint32_t>(out.size()), 4);
        out += payload;
      }
      value.resize(4, '\0');
      fields.push_back(le(t.tag, 2) + le(t.type, 2) + le(count, 4) + value);
    }
    if (out.size() % 2 != 0) out += '\0';
    put32(linkAt, static_cast<std::uint32_t>(out.size()));
    if (ifdOffsets != nullptr) ifdOffsets->push_back(static_cast<std::uint32_t>(out.size()));
    out += le(static_cast<std::uint32_t>(fields.size()), 2);
    for (const std::string& f : fields) out += f;
    linkAt = out.size();
    out += le(0, 4);
  }
  return out;
}

TTiffPage GreyPage(std::uint32_t w, std::uint32_t h, const std::string& data, std::uint32_t compression = 1) {
  return {{{256, 4, {w}},
           {257, 4, {h}},
           {258, 3, {8}},
           {259, 3, {compression}},
           {262, 3, {1}},
           {273, 4, {kData}},
           {277, 3, {1}},
           {278, 4, {h}},
           {279, 4, {static_cast<std::uint32_t>(data.size())}}},
          {data}};
}

std::string GreyRamp(std::uint32_t w, std::uint32_t h) {
  std::string s;
  for (std::uint32_t i = 0; i < w * h; ++i) s += static_cast<char>(i * 7);
  return s;
}

// 8-bit RGB 32000 x 32000 in tiles of Tile: every tile points at the same
// few bytes of Deflate data.
std::string TiledBomb(std::uint32_t tile) {
  const std::string z = Deflate(std::string(64, '\0'));
  const std::uint32_t n = (32000 / tile) * (32000 / tile);
  return Tiff({{{{256, 4, {32000}},
                 {257, 4, {32000}},
                 {258, 3, {8, 8, 8}},
                 {259, 3, {8}},
                 {262, 3, {2}},
                 {277, 3, {3}},
                 {322, 4, {tile}},
                 {323, 4, {tile}},
                 {324, 4, std::vector<std::uint32_t>(n, kData)},
                 {325, 4, std::vector<std::uint32_t>(n, static_cast<std::uint32_t>(z.size()))}},
                {z}}});
}

// Writes an RGB picture through libtiff with the given layout; Setup sets
// the tags beyond size and samples. Returns the file's bytes.
std::string LibtiffRGB(const std::string& path, std::uint32_t w, std::uint32_t h,
                       const std::function<void(TIFF*)>& setup, bool tiled, bool planar) {
  {
    tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "w"));
    TIFF* tif = t.get();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    setup(tif);
    const auto value = [](std::uint32_t x, std::uint32_t y, int s) {
      return static_cast<std::uint8_t>(s == 0 ? x * 3 + y : s == 1 ? (x ^ y) : y * 5);
    };
    if (tiled) {
      std::uint32_t tw = 0, th = 0;
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
      std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
      const int planes = planar ? 3 : 1, perPixel = planar ? 1 : 3;
      for (int plane = 0; plane < planes; ++plane)
        for (std::uint32_t ty = 0; ty < h; ty += th)
          for (std::uint32_t tx = 0; tx < w; tx += tw) {
            for (std::uint32_t y = 0; y < th; ++y)
              for (std::uint32_t x = 0; x < tw; ++x)
                for (int s = 0; s < perPixel; ++s)
                  tile[(y * tw + x) * static_cast<unsigned>(perPixel) + static_cast<unsigned>(s)] =
                      value(tx + x, ty + y, planar ? plane : s);
            TIFFWriteTile(tif, tile.data(), tx, ty, 0, static_cast<std::uint16_t>(plane));
          }
    } else {
      std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 3);
      for (int s = 0; s < (planar ? 3 : 1); ++s)
        for (std::uint32_t y = 0; y < h; ++y) {
          for (std::uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
              if (planar)
                row[x] = value(x, y, s);
              else
                row[x * 3 + static_cast<unsigned>(c)] = value(x, y, c);
          TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(s));
        }
    }
  }
  const Bytes b = clitest::ReadBytes(path);
  return {b.begin(), b.end()};
}

// A JPEG-in-TIFF page of one strip with 300 bytes zeroed in its middle.
std::string DamagedJpegInTiff(const std::string& path) {
  std::string file = LibtiffRGB(
      path, 256, 256,
      [](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 256);
      },
      false, false);
  tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "r"));
  toff_t* offsets = nullptr;
  toff_t* counts = nullptr;
  TIFFGetField(t.get(), TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(t.get(), TIFFTAG_STRIPBYTECOUNTS, &counts);
  const std::size_t middle = offsets[0] + counts[0] / 2;
  file.replace(middle, 300, 300, '\0');
  return file;
}

// --- running ---------------------------------------------------------------

struct TMeasured {
  int status = -1;
  std::string err;
  long peakKiB = 0;  // the largest process the command ran
  double cpuSeconds = 0;
};

// Runs Command (see clitest::RunShell) in a child of its own, so that the
// peak memory of its processes is theirs alone.
TMeasured RunMeasured(const std::string& command, const std::string& errFile) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const clitest::TRun r = clitest::RunShell(command, errFile);
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const std::string report =
        std::to_string(r.status) + " " + std::to_string(usage.ru_maxrss) + " " +
        std::to_string(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6) +
        "\n" + r.err;
    for (std::size_t done = 0; done < report.size();) {
      const ssize_t n = write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  TMeasured m;
  const std::size_t line = report.find('\n');
  if (line == std::string::npos) return m;
  std::sscanf(report.c_str(), "%d %ld %lf", &m.status, &m.peakKiB, &m.cpuSeconds);
  m.err = report.substr(line + 1);
  return m;
}

class IEConvertHostileInputsTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return fDir.File(name); }
  tifftest::TTempDir fDir;
};

// --- refused inputs ----------------------------------------------------------

struct THostileCase {
  const char* name;
  std::string (*make)(const std::string& path);  // the input's bytes (path: a scratch file)
  // The command; IN and OUT stand for the paths. Empty: "ieconvert IN -o OUT".
  const char* command;
  const char* reason[2];  // both in the one error line (null: none)
  int peakMiB;            // the child's ceiling; 0: not checked
};

std::string Bytes16RGBA20000(const std::string&) { return Png(20000, 20000, 16, 6, 1, TinyIdat()); }
std::string Bytes16RGBA30000(const std::string&) { return Png(30000, 30000, 16, 6, 1, TinyIdat()); }
std::string PngTooWide(const std::string&) { return Png(70000, 2, 8, 0, 0, TinyIdat()); }
std::string PngExtraData(const std::string&) {
  return Png(16, 16, 8, 0, 0, Chunk("IDAT", Deflate(GreyRows() + std::string(500, '\0'))));
}
std::string PngSecondIdat(const std::string&) {
  const std::string idat = Chunk("IDAT", Deflate(GreyRows()));
  return Png(16, 16, 8, 0, 0, idat + Chunk("tEXt", std::string("a\0b", 3)) + idat);
}
std::string PngBadProfileCrc(const std::string&) {
  std::string iccp = Chunk("iCCP", std::string("icc\0\0", 5) + Deflate(std::string(200, 'p')));
  iccp.replace(iccp.size() - 4, 4, 4, '\0');
  return Png(16, 16, 8, 0, 0, iccp + Chunk("IDAT", Deflate(GreyRows())));
}
std::string TiledOneTile(const std::string&) { return TiledBomb(32000); }
std::string TiledSharedTiles(const std::string&) { return TiledBomb(256); }
std::string RGBA16OneStrip(const std::string&) {
  const std::string z = Deflate(std::string(64, '\0'));
  return Tiff({{{{256, 4, {30000}},
                 {257, 4, {30000}},
                 {258, 3, {16, 16, 16, 16}},
                 {259, 3, {8}},
                 {262, 3, {2}},
                 {273, 4, {kData}},
                 {277, 3, {4}},
                 {278, 4, {30000}},
                 {279, 4, {static_cast<std::uint32_t>(z.size())}},
                 {338, 3, {2}}},
                {z}}});
}
std::string StripPastEnd(const std::string&) {
  TTiffPage page = GreyPage(64, 64, std::string(64 * 64, '\0'));
  page.tags[5].values = {10'000'000};
  return Tiff({page});
}
std::string TruncatedDeflate(const std::string&) {
  const std::string z = Deflate(GreyRamp(64, 256));
  return Tiff({GreyPage(64, 256, z.substr(0, z.size() / 3), 8)});
}
std::string LoopingChain(const std::string&) {
  std::vector<std::uint32_t> ifds;
  std::string file = Tiff({GreyPage(8, 8, GreyRamp(8, 8)), GreyPage(8, 8, GreyRamp(8, 8))}, &ifds);
  // The second page's link goes back to the first.
  const std::size_t link = ifds[1] + 2 + 12 * static_cast<std::uint8_t>(file[ifds[1]]);
  for (int i = 0; i < 4; ++i)
    file[link + static_cast<std::size_t>(i)] = static_cast<char>(ifds[0] >> (8 * i));
  return file;
}
std::string PaletteShortColourMap(const std::string&) {
  std::vector<std::uint32_t> map;
  for (int i = 0; i < 700; ++i) map.push_back(static_cast<std::uint32_t>(i % 256) * 257);
  TTiffPage page = GreyPage(8, 8, GreyRamp(8, 8));
  page.tags[4].values = {3};  // palette
  page.tags.push_back({320, 3, map});
  return Tiff({page});
}
std::string JpegInTiffDamaged(const std::string& path) { return DamagedJpegInTiff(path); }
std::string TiffHeaderOnly(const std::string&) { return std::string("II*\0\x08\0\0\0", 8); }
std::string Nothing(const std::string&) { return {}; }

constexpr THostileCase kHostile[] = {
    // Pictures that declare far more than their data holds cost what the
    // data justifies.
    {"interlaced 16-bit RGBA PNG of 20000 x 20000, 68 bytes",
     Bytes16RGBA20000,
     "",
     {"damaged PNG", "Not enough image data"},
     64},
    {"interlaced 16-bit RGBA PNG of 30000 x 30000, 68 bytes",
     Bytes16RGBA30000,
     "",
     {"damaged PNG", "Not enough image data"},
     64},
    {"tiled TIFF of 32000 x 32000 in one tile",
     TiledOneTile,
     "",
     {"page 1: cannot read rows 0 to", nullptr},
     64},
    {"tiled TIFF of 32000 x 32000, every tile the same few bytes",
     TiledSharedTiles,
     "",
     {"page 1: cannot read the tile at column 0, row 0", "Decoding error"},
     64},
    {"16-bit RGBA TIFF of 30000 x 30000 in one strip",
     RGBA16OneStrip,
     "",
     {"page 1: cannot read rows 0 to", nullptr},
     64},
    {"a TIFF header and 100 MB of zeros from a pipe",
     TiffHeaderOnly,
     "cat IN /dev/zero | head -c 100000000 | ieconvert - -o OUT",
     {"standard input", nullptr},
     64},
    // Endless junk from a pipe ends at a bound (300 MB stand for endless,
    // so that a reader without the bound fails the test instead of hanging).
    {"endless comment lines in a PGM header from a pipe",
     Nothing,
     "(printf \"P5\\n\"; yes \"# junk\") | head -c 300000000 | ieconvert - -o OUT",
     {"standard input: malformed header", "64 KiB of white space and comments"},
     64},
    {"endless blanks in a PGM header from a pipe",
     Nothing,
     "(printf \"P5\\n\"; yes \" \") | head -c 300000000 | ieconvert - -o OUT",
     {"standard input: malformed header", "64 KiB of white space and comments"},
     64},
    {"endless blanks after a PAM TUPLTYPE from a pipe",
     Nothing,
     "(printf \"P7\\nTUPLTYPE\"; yes \" \" | tr -d \"\\n\") | head -c 300000000 | ieconvert - -o OUT",
     {"standard input: malformed header", "64 KiB of white space and comments"},
     64},
    // Messages that name the real reason.
    {"PNG wider than 65500",
     PngTooWide,
     "",
     {"image size 70000 x 2 too large", "at most 65500 on a side"},
     0},
    {"TIFF strip past the end of the file",
     StripPastEnd,
     "",
     {"page 1: cannot read row 0 in strip 0 (Read error; got 0 bytes, expected 4096)", nullptr},
     0},
    {"TIFF Deflate strip cut short",
     TruncatedDeflate,
     "",
     {"page 1: cannot read row ", "in strip 0 (ZLib error"},
     0},
    // Warnings that mean lost data fail the page.
    {"PNG data past the end of the picture", PngExtraData, "", {"damaged PNG", "Too much image data"}, 0},
    {"PNG picture data after an ancillary chunk that follows the picture",
     PngSecondIdat,
     "",
     {"damaged PNG", "Too many IDATs"},
     0},
    {"PNG ICC profile chunk with a bad CRC",
     PngBadProfileCrc,
     "",
     {"damaged PNG (iCCP: CRC error)", nullptr},
     0},
    {"TIFF page chain that loops back",
     LoopingChain,
     "",
     {"damaged page chain after page 2", "IFD looping to directory 0"},
     0},
    {"TIFF palette page with a colour map of the wrong size",
     PaletteShortColourMap,
     "",
     {"page 1: damaged directory", "Incorrect count for \"ColorMap\"; tag ignored"},
     0},
    {"JPEG-in-TIFF strip damaged in its middle",
     JpegInTiffDamaged,
     "",
     {"page 1: damaged data in row ", "Corrupt JPEG data"},
     0},
};

TEST_F(IEConvertHostileInputsTest, RefusedWithOneLineNamingTheInputAndTheReasonWithinBoundedMemory) {
  for (const THostileCase& c : kHostile) {
    SCOPED_TRACE(c.name);
    const std::string in = Path("in"), out = Path("out.tif");
    clitest::WriteBytes(in, c.make(Path("scratch.tif")));
    std::string command = *c.command != '\0' ? c.command : "ieconvert IN -o OUT";
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"IN", in}, {"OUT", out}})
      if (const std::size_t at = command.find(from); at != std::string::npos)
        command.replace(at, from.size(), to);
    const TMeasured r = RunMeasured(command, Path("stderr.txt"));
    clitest::ReportHostileCase(c.name, r.status, r.peakKiB, r.cpuSeconds, r.err);
    EXPECT_EQ(r.status, 1) << r.err;
    const bool pipe = command.find("ieconvert - ") != std::string::npos;
    EXPECT_EQ(r.err.rfind("ieconvert: " + (pipe ? std::string("standard input") : in) + ": ", 0), 0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const char* reason : c.reason) {
      if (reason != nullptr) {
        EXPECT_NE(r.err.find(reason), std::string::npos) << "wanted: " << reason << "\n" << r.err;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    if (c.peakMiB > 0 && !kSanitized) {
      EXPECT_LE(r.peakKiB, c.peakMiB * 1024) << r.err;
    }
    std::filesystem::remove(out);
  }
}

// --- accepted inputs ---------------------------------------------------------

// Warnings that lose nothing stay silent, and the picture converts.
TEST_F(IEConvertHostileInputsTest, BenignWarningsConvertSilently) {
  struct TCase {
    const char* name;
    std::string bytes;
  };
  TTiffPage tagged = GreyPage(8, 8, GreyRamp(8, 8));
  tagged.tags.push_back({65000, 4, {7}});         // a private tag libtiff does not know
  tagged.tags.push_back({305, 2, {}, "editor"});  // Software without its closing NUL
  std::string text = Chunk("tEXt", std::string("Comment\0hello", 13));
  text.replace(text.size() - 4, 4, 4, '\0');  // a bad CRC in a chunk ieconvert does not use
  // A second density chunk: libpng warns and keeps the first.
  const std::string density = Chunk("pHYs", Be32(11811) + Be32(11811) + '\1');
  const TCase cases[] = {
      {"TIFF with an unknown private tag and unterminated text", Tiff({tagged})},
      {"PNG with a bad CRC in a tEXt chunk", Png(16, 16, 8, 0, 0, text + Chunk("IDAT", Deflate(GreyRows())))},
      {"PNG with its density chunk twice",
       Png(16, 16, 8, 0, 0, density + density + Chunk("IDAT", Deflate(GreyRows())))},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    clitest::WriteBytes(Path("in"), c.bytes);
    const clitest::TRun r =
        clitest::RunShell("ieconvert " + Path("in") + " -o " + Path("out.tif"), Path("err"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(clitest::GreyLevels(Path("out.tif")).size(), c.bytes[0] == 'I' ? 64u : 256u);
  }
}

// A colour map of 8-bit levels (every entry below 256) is read as libtiff
// renders it, on the 8-bit palette pages read directly as on the 4-bit ones
// libtiff renders (whose warning about it is benign).
TEST_F(IEConvertHostileInputsTest, ColourMapOfEightBitLevelsReadsAsLibtiffRendersIt) {
  for (const std::uint32_t bits : {8u, 4u}) {
    SCOPED_TRACE(std::to_string(bits) + "-bit palette");
    const std::uint32_t entries = 1u << bits;
    std::vector<std::uint32_t> map;
    for (int channel = 0; channel < 3; ++channel)
      for (std::uint32_t i = 0; i < entries; ++i)
        map.push_back(channel == 0   ? i * 255 / (entries - 1)
                      : channel == 1 ? 255 - i * 255 / (entries - 1)
                                     : 100);
    std::string data;
    for (int i = 0; i < 64; ++i) data += static_cast<char>(bits == 8 ? i * 4 : (i % 16) * 17);
    if (bits == 4) data.resize(32);
    TTiffPage page = GreyPage(8, 8, data);
    page.tags[2].values = {bits};
    page.tags[4].values = {3};  // palette
    page.tags.push_back({320, 3, map});
    clitest::WriteBytes(Path("in.tif"), Tiff({page}));
    const clitest::TRun r = clitest::RunShell(
        "ieconvert " + Path("in.tif") + " --compression none -o " + Path("out.tif"), Path("err"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Bytes expected = clitest::RGBLevels(Path("in.tif"));
    ASSERT_EQ(expected.size(), 8u * 8 * 3);
    EXPECT_EQ(clitest::RGBLevels(Path("out.tif")), expected);
  }
}

// Interlaced pictures with alpha are read pass by pass into the page: the
// same pixels as the picture stored plainly.
TEST_F(IEConvertHostileInputsTest, InterlacedPngWithAlphaGivesThePlainPicture) {
  struct TCase {
    const char* name;
    int colour, depth, channels;
  };
  const TCase cases[] = {{"8-bit RGBA", 6, 8, 4},
                         {"16-bit RGBA", 6, 16, 4},
                         {"8-bit grey + alpha", 4, 8, 2},
                         {"16-bit grey + alpha", 4, 16, 2}};
  constexpr int w = 37, h = 29;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int bpp = c.channels * c.depth / 8;
    std::string pixels;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int b = 0; b < bpp; ++b) pixels += static_cast<char>(x * 7 + y * 13 + b * 29);
    for (const bool interlaced : {false, true}) {
      const std::string png = Png(w, h, c.depth, c.colour, interlaced ? 1 : 0,
                                  Chunk("IDAT", Deflate(PngData(pixels, w, h, bpp, interlaced))));
      clitest::WriteBytes(Path("in.png"), png);
      const std::string out = Path(interlaced ? "interlaced.tif" : "plain.tif");
      const clitest::TRun r =
          clitest::RunShell("ieconvert " + Path("in.png") + " --compression none -o " + out, Path("err"));
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const Bytes plain = clitest::RGBLevels(Path("plain.tif"));
    ASSERT_EQ(plain.size(), static_cast<std::size_t>(w * h * 3));
    EXPECT_EQ(clitest::RGBLevels(Path("interlaced.tif")), plain);
    EXPECT_EQ(clitest::Pages(Path("interlaced.tif")), clitest::Pages(Path("plain.tif")));
  }
}

// The 16-bit samples of a one-page grey TIFF as libtiff decodes them, from
// tiles or strips, top row first.
std::vector<std::uint16_t> Grey16Samples(const std::string& path) {
  tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "r"));
  std::vector<std::uint16_t> samples;
  if (!t) return samples;
  std::uint32_t w = 0, h = 0, tw = 0, th = 0;
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
  samples.resize(std::size_t{w} * h);
  if (TIFFIsTiled(t.get())) {
    TIFFGetField(t.get(), TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t.get(), TIFFTAG_TILELENGTH, &th);
    std::vector<std::uint16_t> tile(std::size_t{tw} * th);
    for (std::uint32_t ty = 0; ty < h; ty += th)
      for (std::uint32_t tx = 0; tx < w; tx += tw) {
        if (TIFFReadTile(t.get(), tile.data(), tx, ty, 0, 0) < 0) return {};
        for (std::uint32_t y = ty; y < std::min(h, ty + th); ++y)
          for (std::uint32_t x = tx; x < std::min(w, tx + tw); ++x)
            samples[std::size_t{y} * w + x] = tile[std::size_t{y - ty} * tw + (x - tx)];
      }
  } else {
    for (std::uint32_t y = 0; y < h; ++y)
      if (TIFFReadScanline(t.get(), samples.data() + std::size_t{y} * w, y, 0) < 0) return {};
  }
  return samples;
}

// Tiles of the layouts read directly go into the page one at a time: the
// page keeps its format (not libtiff's 8-bit RGBA rendering) and the
// pixels libtiff renders, also at right and bottom edges that cut tiles.
// (libtiff's RGBA rendering misplaces the right-edge tiles of a 16-bit grey
// page, which the rendering used here before copied: those samples are
// compared as libtiff decodes them.)
TEST_F(IEConvertHostileInputsTest, TiledPagesKeepTheirFormat) {
  struct TCase {
    const char* name;
    std::uint16_t bits, samples, photometric, extra;  // extra: an ExtraSamples value, 0 for none
    std::uint16_t outBits, outSamples;
  };
  const TCase cases[] = {
      {"1-bit min-is-white", 1, 1, PHOTOMETRIC_MINISWHITE, 0, 1, 1},
      {"8-bit grey", 8, 1, PHOTOMETRIC_MINISBLACK, 0, 8, 1},
      {"16-bit grey", 16, 1, PHOTOMETRIC_MINISBLACK, 0, 16, 1},
      {"8-bit RGB", 8, 3, PHOTOMETRIC_RGB, 0, 8, 3},
      {"16-bit RGB", 16, 3, PHOTOMETRIC_RGB, 0, 16, 3},
      {"8-bit RGB with alpha", 8, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA, 8, 4},
      {"8-bit CMYK", 8, 4, PHOTOMETRIC_SEPARATED, 0, 8, 4},
  };
  constexpr std::uint32_t w = 100, h = 70, tile = 32;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      tifftest::TTIFFHandle t(TIFFOpen(Path("in.tif").c_str(), "w"));
      TIFF* tif = t.get();
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
      TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
      if (c.extra != 0) {
        const std::uint16_t extra[] = {c.extra};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
      }
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(TIFFTileSize(tif)));
      std::uint32_t index = 0;
      for (std::uint32_t ty = 0; ty < h; ty += tile)
        for (std::uint32_t tx = 0; tx < w; tx += tile, ++index) {
          for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<std::uint8_t>(i * 37 + index * 101 + (i >> 7));
          ASSERT_GE(TIFFWriteTile(tif, buffer.data(), tx, ty, 0, 0), 0);
        }
    }
    const clitest::TRun r = clitest::RunShell(
        "ieconvert " + Path("in.tif") + " --compression none -o " + Path("out.tif"), Path("err"));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto pages = clitest::Pages(Path("out.tif"));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].bits, c.outBits);
    EXPECT_EQ(pages[0].samples, c.outSamples);
    if (c.bits == 16 && c.samples == 1) {
      const std::vector<std::uint16_t> expected = Grey16Samples(Path("in.tif"));
      ASSERT_EQ(expected.size(), std::size_t{w} * h);
      EXPECT_TRUE(Grey16Samples(Path("out.tif")) == expected);
    } else {
      const Bytes expected = clitest::RGBLevels(Path("in.tif"));
      ASSERT_EQ(expected.size(), std::size_t{w} * h * 3);
      EXPECT_EQ(clitest::RGBLevels(Path("out.tif")), expected);
    }
  }
}

// Layouts libtiff renders as RGBA are read in bands of rows (doubling ones
// inside a tall strip or tile): the picture is libtiff's own rendering.
TEST_F(IEConvertHostileInputsTest, PagesRenderedAsRGBAInBandsMatchLibtiff) {
  struct TCase {
    const char* name;
    bool tiled, planar;
    std::uint32_t rows;  // rows per strip or tile length
  };
  // 8192 pixels wide: the first band is 512 rows.
  const TCase cases[] = {{"planar, one Deflate strip of 600 rows", false, true, 600},
                         {"planar, tiles of 16 x 16", true, true, 16},
                         {"contiguous, tiles of 4096 x 4096 (past the tile allowance)", true, false, 4096}};
  constexpr std::uint32_t w = 8192, h = 600;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    LibtiffRGB(
        Path("in.tif"), w, h,
        [&](TIFF* tif) {
          TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
          if (c.tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, c.rows);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, c.rows);
          } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rows);
          }
        },
        c.tiled, c.planar);
    const clitest::TRun r = clitest::RunShell(
        "ieconvert " + Path("in.tif") + " --compression lzw -o " + Path("out.tif"), Path("err"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes expected = clitest::RGBLevels(Path("in.tif"));
    ASSERT_EQ(expected.size(), std::size_t{w} * h * 3);
    EXPECT_TRUE(clitest::RGBLevels(Path("out.tif")) == expected);
  }
}

// A TIFF from a pipe larger than the share kept in memory goes through a
// temporary file, whole.
TEST_F(IEConvertHostileInputsTest, TiffFromAPipeBeyondTheMemoryShareConverts) {
  constexpr std::uint32_t w = 5000, h = 4000;  // 20 MB of rows
  clitest::WriteBytes(Path("in.tif"), Tiff({GreyPage(w, h, GreyRamp(w, h))}));
  const clitest::TRun r = clitest::RunShell(
      "cat " + Path("in.tif") + " | ieconvert - --compression lzw -o " + Path("out.tif"), Path("err"));
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes expected = clitest::GreyLevels(Path("in.tif"));
  ASSERT_EQ(expected.size(), std::size_t{w} * h);
  EXPECT_TRUE(clitest::GreyLevels(Path("out.tif")) == expected);
}

}  // namespace

}  // namespace ie
