// ieconvert keeps what an input says about its pages: orientation,
// resolution, profile and metadata; and the page selection and numbering
// of multi-page work. Outputs are judged by libtiff and libjpeg-turbo.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/ieconvert_harness.h"
#include "jpeg/jpeg_oracle.h"

namespace ie {

namespace {

using clitest::Bytes;
using clitest::TRun;

// A picture as rows of RGB triples, top row first.
struct TPicture {
  int w = 0, h = 0;
  Bytes rgb;
  std::array<std::uint8_t, 3> At(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// The upright picture: 4 x 3 blocks of 8 x 8 pixels, each block its own
// colour, so any turn or mirror moves some block to a wrong place.
TPicture Upright() {
  TPicture p{32, 24, {}};
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const int b = (y / 8) * 4 + x / 8;  // 0..11
      p.rgb.push_back(static_cast<std::uint8_t>(b % 3 == 0 ? 230 : b % 3 == 1 ? 120 : 20));
      p.rgb.push_back(static_cast<std::uint8_t>(b * 20));
      p.rgb.push_back(static_cast<std::uint8_t>(b < 6 ? 40 : 210));
    }
  return p;
}

// What a viewer shows for stored pixels S with EXIF/TIFF orientation O,
// built from the standard's words: 2 mirrors left-right, 3 turns half way,
// 4 mirrors top-bottom, 5 mirrors along the main diagonal, 6 needs a
// quarter turn clockwise, 7 mirrors along the other diagonal, 8 a quarter
// turn anticlockwise.
TPicture Shown(const TPicture& s, int o) {
  const bool swap = o >= 5;
  TPicture d{swap ? s.h : s.w, swap ? s.w : s.h, {}};
  for (int y = 0; y < d.h; ++y)
    for (int x = 0; x < d.w; ++x) {
      int sx = x, sy = y;
      switch (o) {
        case 2:
          sx = s.w - 1 - x;
          break;
        case 3:
          sx = s.w - 1 - x, sy = s.h - 1 - y;
          break;
        case 4:
          sy = s.h - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        case 6:
          sx = y, sy = s.h - 1 - x;
          break;  // the stored left column is the top row
        case 7:
          sx = s.w - 1 - y, sy = s.h - 1 - x;
          break;
        case 8:
          sx = s.w - 1 - y, sy = x;
          break;
        default:
          break;
      }
      const auto c = s.At(sx, sy);
      d.rgb.insert(d.rgb.end(), c.begin(), c.end());
    }
  return d;
}

// The stored pixels that orientation O shows as Picture (6 and 8 undo
// each other; the others undo themselves).
TPicture Stored(const TPicture& picture, int o) { return Shown(picture, o == 6 ? 8 : o == 8 ? 6 : o); }

// A big-endian EXIF block with IFD0 holding Orientation (and Make).
Bytes Exif(int orientation) {
  Bytes b = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2,
             // 271 Make, ASCII, 4 bytes inline
             0x01, 0x0F, 0, 2, 0, 0, 0, 4, 'C', 'a', 'm', 0,
             // 274 Orientation, SHORT, 1
             0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(orientation), 0, 0,
             // next IFD
             0, 0, 0, 0};
  return b;
}

void WriteTIFF(const std::string& path, const TPicture& p, int orientation) {
  tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "w"));
  TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, p.w);
  TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, p.h);
  TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t.get(), TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, p.h);
  for (int y = 0; y < p.h; ++y)
    TIFFWriteScanline(t.get(), const_cast<std::uint8_t*>(&p.rgb[static_cast<std::size_t>(y) * p.w * 3]), y,
                      0);
}

// A JPEG of P (quality 95, no chroma subsampling) with Markers (code, data).
Bytes EncodeJPEG(const TPicture& p, const std::vector<std::pair<int, Bytes>>& markers, int density = 0) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(p.w);
  c.image_height = static_cast<JDIMENSION>(p.h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (density > 0) {
    c.density_unit = 1;
    c.X_density = c.Y_density = static_cast<UINT16>(density);
  }
  jpeg_start_compress(&c, TRUE);
  for (const auto& [code, data] : markers)
    jpeg_write_marker(&c, code, data.data(), static_cast<unsigned>(data.size()));
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(&p.rgb[static_cast<std::size_t>(c.next_scanline) * p.w * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

Bytes ExifSegment(int orientation) {
  Bytes b = {'E', 'x', 'i', 'f', 0, 0};
  const Bytes e = Exif(orientation);
  b.insert(b.end(), e.begin(), e.end());
  return b;
}

std::string PngOf(const TPicture& p, const std::string& extra) {
  return clitest::Png(p.w, p.h, 2, p.rgb, extra);
}

void Save(const std::string& path, const Bytes& bytes) {
  clitest::WriteBytes(path, std::string(bytes.begin(), bytes.end()));
}

// One page of a TIFF as libtiff reads it: the stored RGB (no orientation
// applied) and the tags these tests look at.
struct TRead {
  TPicture picture;
  int orientation = 1;  // 1 also when the tag is absent
  float xres = 0, yres = 0;
  int unit = 0;
  int page = -1, pages = -1;
  std::uint16_t compression = 0, predictor = 1;
  std::uint32_t strips = 0;
  Bytes icc;
  std::string xmp, make;
  Bytes iptc;
};

TRead ReadTIFF(const std::string& path, int index = 0) {
  TRead r;
  tifftest::TLibtiffMessages quiet;
  tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "r"));
  if (!t || !TIFFSetDirectory(t.get(), static_cast<tdir_t>(index))) return r;
  std::uint32_t w = 0, h = 0;
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
  std::uint16_t o = 1, unit = 0, page = 0, pages = 0;
  if (TIFFGetField(t.get(), TIFFTAG_ORIENTATION, &o)) r.orientation = o;
  TIFFGetField(t.get(), TIFFTAG_XRESOLUTION, &r.xres);
  TIFFGetField(t.get(), TIFFTAG_YRESOLUTION, &r.yres);
  if (TIFFGetField(t.get(), TIFFTAG_RESOLUTIONUNIT, &unit)) r.unit = unit;
  if (TIFFGetField(t.get(), TIFFTAG_PAGENUMBER, &page, &pages)) r.page = page, r.pages = pages;
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_COMPRESSION, &r.compression);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_PREDICTOR, &r.predictor);
  r.strips = TIFFNumberOfStrips(t.get());
  std::uint32_t n = 0;
  void* data = nullptr;
  if (TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &n, &data))
    r.icc.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + n);
  if (TIFFGetField(t.get(), TIFFTAG_XMLPACKET, &n, &data)) r.xmp.assign(static_cast<char*>(data), n);
  if (TIFFGetField(t.get(), TIFFTAG_RICHTIFFIPTC, &n, &data)) {
    const TIFFField* f = TIFFFieldWithTag(t.get(), TIFFTAG_RICHTIFFIPTC);
    if (f != nullptr && TIFFFieldDataType(f) == TIFF_LONG) n *= 4;
    r.iptc.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + n);
  }
  char* make = nullptr;
  if (TIFFGetField(t.get(), TIFFTAG_MAKE, &make)) r.make = make;
  // The stored pixels: libtiff's RGBA rendering asked for the stored order.
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  if (!TIFFReadRGBAImageOriented(t.get(), w, h, raster.data(), r.orientation, 0)) return r;
  r.picture = {static_cast<int>(w), static_cast<int>(h), {}};
  for (std::uint32_t v : raster) {
    r.picture.rgb.push_back(static_cast<std::uint8_t>(TIFFGetR(v)));
    r.picture.rgb.push_back(static_cast<std::uint8_t>(TIFFGetG(v)));
    r.picture.rgb.push_back(static_cast<std::uint8_t>(TIFFGetB(v)));
  }
  return r;
}

// The largest difference of any sample; a size mismatch is 256.
int Distance(const TPicture& a, const TPicture& b) {
  if (a.w != b.w || a.h != b.h || a.rgb.size() != b.rgb.size()) return 256;
  int most = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) most = std::max(most, std::abs(a.rgb[i] - b.rgb[i]));
  return most;
}

class IEConvertMetadataTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return fDir.File(name); }
  // Standard error goes to a folder of the test's own: a name shared by the
  // suite's tests would mix their messages when they run in parallel.
  TRun Run(const std::string& command) const { return clitest::RunShell(command, fErr.File("err")); }

  tifftest::TTempDir fDir;
  tifftest::TTempDir fErr;
};

// Every orientation of every input kind: upright by default with
// orientation 1 written, the stored pixels and their tag with
// --keep-orientation.
TEST_F(IEConvertMetadataTest, EveryOrientationOfEveryInputKind) {
  const TPicture upright = Upright();
  struct TKind {
    const char* name;
    int tolerance;  // JPEG is lossy
  };
  constexpr TKind kKinds[] = {{"tif", 0}, {"jpg", 12}, {"png", 0}, {"xmp.png", 0}};
  for (const TKind& kind : kKinds)
    for (int o = 1; o <= 8; ++o) {
      SCOPED_TRACE(std::string(kind.name) + " orientation " + std::to_string(o));
      const TPicture stored = Stored(upright, o);
      ASSERT_EQ(Distance(Shown(stored, o), upright), 0);
      const std::string in = Path(std::string("in.") + kind.name);
      const std::string kindName = kind.name;
      if (kindName == "tif") {
        WriteTIFF(in, stored, o);
      } else if (kindName == "jpg") {
        Save(in, EncodeJPEG(stored, {{JPEG_APP0 + 1, ExifSegment(o)}}));
      } else if (kindName == "png") {
        clitest::WriteBytes(in, PngOf(stored, clitest::PngChunk("eXIf", Exif(o))));
      } else {
        const std::string xmp =
            "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description tiff:Orientation=\"" +
            std::to_string(o) + "\"/></rdf:RDF></x:xmpmeta>";
        Bytes itxt(std::begin("XML:com.adobe.xmp"), std::end("XML:com.adobe.xmp"));  // with its NUL
        itxt.insert(itxt.end(), {0, 0, 0, 0});  // not compressed, no language, no translated keyword
        itxt.insert(itxt.end(), xmp.begin(), xmp.end());
        clitest::WriteBytes(in, PngOf(stored, clitest::PngChunk("iTXt", itxt)));
      }
      TRun r = Run("ieconvert " + in + " -o " + Path("up.tif"));
      ASSERT_EQ(r.status, 0) << r.err;
      const TRead up = ReadTIFF(Path("up.tif"));
      EXPECT_EQ(up.orientation, 1);
      EXPECT_LE(Distance(up.picture, upright), kind.tolerance);

      r = Run("ieconvert " + in + " -o " + Path("kept.tif") + " --keep-orientation");
      ASSERT_EQ(r.status, 0) << r.err;
      const TRead kept = ReadTIFF(Path("kept.tif"));
      EXPECT_EQ(kept.orientation, o);
      EXPECT_LE(Distance(kept.picture, stored), kind.tolerance);

      // JPEG output: upright, and an EXIF orientation (where there is one) of 1.
      r = Run("ieconvert " + in + " -o " + Path("up.jpg") + " --subsampling 4:4:4 --quality 95");
      ASSERT_EQ(r.status, 0) << r.err;
      const auto decoded = jpeg_oracle::Decode(clitest::ReadBytes(Path("up.jpg")), JCS_RGB);
      ASSERT_TRUE(decoded);
      EXPECT_LE(Distance(TPicture{decoded->width, decoded->height, decoded->pixels}, upright), 16);
    }
}

TEST_F(IEConvertMetadataTest, JPEGOutputKeepsTheEXIFBlockWithItsOrientationReset) {
  const TPicture stored = Stored(Upright(), 6);
  Save(Path("in.jpg"), EncodeJPEG(stored, {{JPEG_APP0 + 1, ExifSegment(6)}}));
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "applied");
    TRun r =
        Run("ieconvert " + Path("in.jpg") + " -o " + Path("out.jpg") + (keep ? " --keep-orientation" : ""));
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes out = clitest::ReadBytes(Path("out.jpg"));
    Bytes expected = ExifSegment(keep ? 6 : 1);
    const auto at = std::search(out.begin(), out.end(), expected.begin(), expected.end());
    EXPECT_NE(at, out.end());
  }
  // --strip drops the block; a kept orientation is still said.
  TRun r = Run("ieconvert " + Path("in.jpg") + " -o " + Path("s.jpg") + " --strip --keep-orientation");
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes out = clitest::ReadBytes(Path("s.jpg"));
  const std::string make = "Cam";
  EXPECT_EQ(std::search(out.begin(), out.end(), make.begin(), make.end()), out.end());
}

// The resolution of each input kind reaches the output page; 300 dpi where
// the input has none; --dpi wins.
TEST_F(IEConvertMetadataTest, ResolutionOfEachInputKind) {
  const TPicture p = Upright();
  // pHYs: 23622 pixels per metre is 600 dpi.
  clitest::WriteBytes(Path("a.png"),
                      PngOf(p, clitest::PngChunk("pHYs", {0, 0, 0x5C, 0x46, 0, 0, 0x5C, 0x46, 1})));
  Save(Path("b.jpg"), EncodeJPEG(p, {}, 200));
  {
    WriteTIFF(Path("c.tif"), p, 1);
    tifftest::TTIFFHandle t(TIFFOpen(Path("c.tif").c_str(), "r+"));
    TIFFSetField(t.get(), TIFFTAG_XRESOLUTION, 80.0f);  // per centimetre: 203.2 dpi
    TIFFSetField(t.get(), TIFFTAG_YRESOLUTION, 40.0f);
    TIFFSetField(t.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    TIFFRewriteDirectory(t.get());
  }
  clitest::WriteBytes(Path("d.ppm"), clitest::Ppm(8, 8));
  struct TCase {
    const char* input;
    const char* options;
    float x, y;
  };
  constexpr TCase kCases[] = {{"a.png", "", 600, 600},       {"b.jpg", "", 200, 200},
                              {"c.tif", "", 203, 102},       {"d.ppm", "", 300, 300},
                              {"a.png", "--dpi 72", 72, 72}, {"c.tif", "--dpi 100,50", 100, 50}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(std::string(c.input) + " " + c.options);
    TRun r = Run("ieconvert " + Path(c.input) + " -o " + Path("o.tif") + " " + c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    const TRead page = ReadTIFF(Path("o.tif"));
    EXPECT_EQ(page.xres, c.x);
    EXPECT_EQ(page.yres, c.y);
    EXPECT_EQ(page.unit, RESUNIT_INCH);
    r = Run("ieconvert " + Path(c.input) + " -o " + Path("o.jpg") + " " + c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto decoded = jpeg_oracle::Decode(clitest::ReadBytes(Path("o.jpg")));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->densityUnit, 1);
    EXPECT_EQ(decoded->xDensity, static_cast<int>(c.x));
    EXPECT_EQ(decoded->yDensity, static_cast<int>(c.y));
  }
  // A page turned a quarter turn swaps its resolutions.
  Save(Path("e.jpg"), EncodeJPEG(p, {{JPEG_APP0 + 1, ExifSegment(6)}}));
  WriteTIFF(Path("f.tif"), p, 6);
  {
    tifftest::TTIFFHandle t(TIFFOpen(Path("f.tif").c_str(), "r+"));
    TIFFSetField(t.get(), TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(t.get(), TIFFTAG_YRESOLUTION, 100.0f);
    TIFFSetField(t.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFRewriteDirectory(t.get());
  }
  TRun r = Run("ieconvert " + Path("f.tif") + " -o " + Path("f-up.tif"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadTIFF(Path("f-up.tif")).xres, 100);
  EXPECT_EQ(ReadTIFF(Path("f-up.tif")).yres, 200);
}

// A small ICC profile: a header libpng and our reader accept (its size,
// display class, RGB data, XYZ connection space under D50, "acsp") and no
// tags; Seed
// makes two of them differ.
Bytes Profile(std::uint32_t seed) {
  Bytes icc(200, 0);
  icc[3] = 200;
  const auto put = [&](std::size_t at, const char* text) {
    std::copy(text, text + 4, icc.begin() + static_cast<std::ptrdiff_t>(at));
  };
  icc[8] = 2, icc[9] = 0x10;
  put(12, "mntr");
  put(16, "RGB ");
  put(20, "XYZ ");
  put(36, "acsp");
  // The D50 illuminant of the connection space, as the format requires.
  const std::uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  std::copy(std::begin(d50), std::end(d50), icc.begin() + 68);
  // Bytes that do not compress: libpng wants more than 92 bytes of iCCP chunk.
  std::uint32_t state = seed;
  for (std::size_t i = 132; i < icc.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    icc[i] = static_cast<std::uint8_t>(state >> 24);
  }
  return icc;
}

// IPTC: a record 2:120 caption.
Bytes Iptc() { return {0x1C, 2, 120, 0, 5, 'h', 'e', 'l', 'l', 'o'}; }

TEST_F(IEConvertMetadataTest, ProfilesAndMetadataReachTIFFAndJPEGOutputs) {
  const TPicture p = Upright();
  const Bytes icc = Profile(7);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>carried</x:xmpmeta>";
  // JPEG: ICC in APP2, EXIF in APP1, XMP in APP1, IPTC in APP13.
  Bytes app2 = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  app2.insert(app2.end(), icc.begin(), icc.end());
  Bytes app1x(std::begin("http://ns.adobe.com/xap/1.0/"), std::end("http://ns.adobe.com/xap/1.0/"));
  app1x.insert(app1x.end(), xmp.begin(), xmp.end());
  Bytes app13(std::begin("Photoshop 3.0"), std::end("Photoshop 3.0"));
  const Bytes iptc = Iptc();
  Bytes resource = {'8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(iptc.size())};
  resource.insert(resource.end(), iptc.begin(), iptc.end());
  app13.insert(app13.end(), resource.begin(), resource.end());
  Save(Path("in.jpg"), EncodeJPEG(p, {{JPEG_APP0 + 1, ExifSegment(1)},
                                      {JPEG_APP0 + 1, app1x},
                                      {JPEG_APP0 + 2, app2},
                                      {JPEG_APP0 + 13, app13}}));
  // PNG: iCCP (zlib-compressed) and eXIf.
  {
    uLongf size = compressBound(icc.size());
    Bytes z(size);
    compress(z.data(), &size, icc.data(), icc.size());
    Bytes iccp = {'p', 0, 0};
    iccp.insert(iccp.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(size));
    clitest::WriteBytes(Path("in.png"),
                        PngOf(p, clitest::PngChunk("iCCP", iccp) + clitest::PngChunk("eXIf", Exif(1))));
  }
  // TIFF: the tags.
  WriteTIFF(Path("in.tif"), p, 1);
  {
    tifftest::TTIFFHandle t(TIFFOpen(Path("in.tif").c_str(), "r+"));
    TIFFSetField(t.get(), TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc.size()), icc.data());
    TIFFSetField(t.get(), TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(xmp.size()), xmp.data());
    TIFFSetField(t.get(), TIFFTAG_RICHTIFFIPTC, static_cast<std::uint32_t>(iptc.size()), iptc.data());
    TIFFRewriteDirectory(t.get());
  }
  // A TIFF with an EXIF IFD: the JPEG's page written by ieconvert.
  {
    const TRun r = Run("ieconvert " + Path("in.jpg") + " -o " + Path("exif.tif"));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  struct TCase {
    const char* input;
    bool exif, xmp, iptc;
  };
  constexpr TCase kCases[] = {{"in.jpg", true, true, true},
                              {"in.png", true, false, false},
                              {"in.tif", false, true, true},
                              {"exif.tif", true, true, true}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.input);
    TRun r = Run("ieconvert " + Path(c.input) + " -o " + Path("o.tif"));
    ASSERT_EQ(r.status, 0) << r.err;
    TRead page = ReadTIFF(Path("o.tif"));
    EXPECT_EQ(page.icc, icc);
    if (c.exif) {
      EXPECT_EQ(page.make, "Cam");
    }
    if (c.xmp) {
      EXPECT_EQ(page.xmp, xmp);
    }
    if (c.iptc) {
      EXPECT_EQ(Bytes(page.iptc.begin(), page.iptc.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(page.iptc.size(), iptc.size()))),
                iptc);
    }

    // --icc replaces the profile; --strip drops all of it.
    const Bytes other = Profile(9);
    Save(Path("other.icc"), other);
    r = Run("ieconvert " + Path(c.input) + " -o " + Path("o.tif") + " --icc " + Path("other.icc"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadTIFF(Path("o.tif")).icc, other);
    r = Run("ieconvert " + Path(c.input) + " -o " + Path("o.tif") + " --strip");
    ASSERT_EQ(r.status, 0) << r.err;
    page = ReadTIFF(Path("o.tif"));
    EXPECT_TRUE(page.icc.empty());
    EXPECT_TRUE(page.xmp.empty());
    EXPECT_TRUE(page.iptc.empty());
    EXPECT_TRUE(page.make.empty());

    // JPEG output: the profile through libjpeg's own reader, the blocks by their bytes.
    r = Run("ieconvert " + Path(c.input) + " -o " + Path("o.jpg"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes jpeg = clitest::ReadBytes(Path("o.jpg"));
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    JOCTET* profile = nullptr;
    unsigned length = 0;
    ASSERT_TRUE(jpeg_read_icc_profile(&d, &profile, &length));
    EXPECT_EQ(Bytes(profile, profile + length), icc);
    std::free(profile);
    jpeg_destroy_decompress(&d);
    const auto has = [&](const Bytes& what) {
      return std::search(jpeg.begin(), jpeg.end(), what.begin(), what.end()) != jpeg.end();
    };
    if (c.exif) {
      EXPECT_TRUE(has({'E', 'x', 'i', 'f', 0, 0}));
      EXPECT_TRUE(has({'C', 'a', 'm', 0}));
    }
    if (c.xmp) {
      EXPECT_TRUE(has(Bytes(xmp.begin(), xmp.end())));
    }
    if (c.iptc) {
      EXPECT_TRUE(has(resource));
    }
  }
}

// A TIFF of Count pages of 8 x 8, page i filled with grey i * 20.
void WritePages(const std::string& path, int count, std::uint16_t compression = COMPRESSION_NONE) {
  tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "w"));
  for (int i = 0; i < count; ++i) {
    TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, 8);
    TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, compression == COMPRESSION_CCITTFAX4 ? 1 : 8);
    TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC,
                 compression == COMPRESSION_CCITTFAX4 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t.get(), TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, 8);
    std::uint8_t row[8];
    std::fill(std::begin(row), std::end(row), static_cast<std::uint8_t>(i * 20));
    for (int y = 0; y < 8; ++y) TIFFWriteScanline(t.get(), row, y, 0);
    TIFFWriteDirectory(t.get());
  }
}

TEST_F(IEConvertMetadataTest, PageSelectionAndNumbering) {
  WritePages(Path("m.tif"), 5);
  struct TCase {
    const char* selection;
    std::vector<int> pages;
  };
  const TCase kCases[] = {{"[1]", {1}},
                          {"[1-3]", {1, 2, 3}},
                          {"[4,0,2]", {4, 0, 2}},
                          {"[3-1]", {3, 2, 1}},
                          {"", {0, 1, 2, 3, 4}}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.selection);
    TRun r = Run("ieconvert '" + Path("m.tif") + c.selection + "' -o " + Path("o.tif"));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto pages = clitest::Pages(Path("o.tif"));
    ASSERT_EQ(pages.size(), c.pages.size());
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      EXPECT_EQ(clitest::GreyLevels(Path("o.tif"), static_cast<int>(i))[0], c.pages[i] * 20);
      const TRead page = ReadTIFF(Path("o.tif"), static_cast<int>(i));
      EXPECT_EQ(page.page, static_cast<int>(i));
      EXPECT_EQ(page.pages, static_cast<int>(c.pages.size()));
    }
  }
  // Several inputs and an insertion are numbered as one file.
  clitest::WriteBytes(Path("a.ppm"), clitest::Ppm(8, 8));
  TRun r = Run("ieconvert " + Path("a.ppm") + " '" + Path("m.tif") + "[0,1]' -o " + Path("o.tif"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run("ieconvert " + Path("a.ppm") + " -o " + Path("o.tif") + " --insert-at 1");
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ReadTIFF(Path("o.tif"), i).page, i);
    EXPECT_EQ(ReadTIFF(Path("o.tif"), i).pages, 4);
  }
  // A name that really ends in brackets is that file.
  clitest::WriteBytes(Path("scan[2].ppm"), clitest::Ppm(8, 8));
  WritePages(Path("x[1]"), 1);
  r = Run("ieconvert '" + Path("scan[2].ppm") + "' '" + Path("x[1]") + "' -o " + Path("o.tif"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clitest::Pages(Path("o.tif")).size(), 2u);
  // One page of a multi-page file into a JPEG.
  r = Run("ieconvert '" + Path("m.tif") + "[3]' -o " + Path("p.jpg"));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(IEConvertMetadataTest, PageSelectionRefusals) {
  WritePages(Path("m.tif"), 3);
  clitest::WriteBytes(Path("a.ppm"), clitest::Ppm(8, 8));
  struct TCase {
    std::string args;
    int status;
    const char* message;
  };
  const TCase kCases[] = {
      {"'" + Path("m.tif") + "[3]'", 1, "no page 3 (3 pages, numbered 0 to 2)"},
      {"'" + Path("m.tif") + "[0,7]'", 1, "no page 7"},
      {"'" + Path("a.ppm") + "[1]'", 1, "no page 1 (one page, number 0)"},
      {"'" + Path("m.tif") + "[1-x]'", 2, "bad page list [1-x]"},
      {"'" + Path("missing.tif") + "[1]'", 1, "missing.tif[1]: cannot open"},
      {Path("m.tif") + " --page 1/3", 2, "--page: "},
      {"'" + Path("m.tif") + "[0,1]' --page 1/3", 2, "--page: several pages"},
      {Path("a.ppm") + " " + Path("a.ppm") + " --page 1/2", 2, "--page: several pages"},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.args);
    const TRun r = Run("ieconvert " + c.args + " -o " + Path("o.tif"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Path("o.tif")));
  }
  // One page taken may carry --page.
  const TRun r = Run("ieconvert '" + Path("m.tif") + "[2]' -o " + Path("o.tif") + " --page 2/3");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadTIFF(Path("o.tif")).page, 2);
  EXPECT_EQ(ReadTIFF(Path("o.tif")).pages, 3);
}

// Without --compression a TIFF page keeps its coding; other inputs are
// written uncompressed as before.
TEST_F(IEConvertMetadataTest, TIFFPagesKeepTheirCoding) {
  struct TCase {
    std::uint16_t in;
    const char* options;
    std::uint16_t out;
  };
  constexpr TCase kCases[] = {
      {COMPRESSION_NONE, "", COMPRESSION_NONE},
      {COMPRESSION_LZW, "", COMPRESSION_LZW},
      {COMPRESSION_ADOBE_DEFLATE, "", COMPRESSION_DEFLATE},  // the code the writer gives zip
      {COMPRESSION_PACKBITS, "", COMPRESSION_PACKBITS},
      {COMPRESSION_JPEG, "", COMPRESSION_JPEG},
      {COMPRESSION_CCITTFAX4, "", COMPRESSION_CCITTFAX4},
      // A fax page asked to become 8-bit cannot stay fax-coded: zip.
      {COMPRESSION_CCITTFAX4, "--bits 8 --samples 1", COMPRESSION_DEFLATE},
      {COMPRESSION_JPEG, "--bits 16 --samples 1", COMPRESSION_DEFLATE},
      {COMPRESSION_LZW, "--compression none", COMPRESSION_NONE},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.in) + " " + c.options);
    WritePages(Path("in.tif"), 2, c.in);
    const TRun r = Run("ieconvert " + Path("in.tif") + " -o " + Path("o.tif") + " " + c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& page : clitest::Pages(Path("o.tif"))) {
      EXPECT_EQ(page.compression, c.out);
      EXPECT_TRUE(page.readable);
    }
  }
  clitest::WriteBytes(Path("a.ppm"), clitest::Ppm(8, 8));
  const TRun r = Run("ieconvert " + Path("a.ppm") + " -o " + Path("o.tif"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clitest::Pages(Path("o.tif")).front().compression, COMPRESSION_NONE);
}

// Plain (text) Netpbm in 8 and 16 bits, comments wherever the format has
// white space; each gives the same page as its binary twin.
TEST_F(IEConvertMetadataTest, PlainNetpbmReadsAsItsBinaryTwin) {
  struct TCase {
    const char* name;
    std::string plain, binary;
  };
  const TCase kCases[] = {
      {"P1", "P1\n# a comment\n5 2\n10100\n0 1 # inside\n0 1 1\n", std::string("P4\n5 2\n\xA0\x58", 10)},
      {"P2", "P2 3 2 # size\n255\n0 128\n255 # row end\n7 8 9\n",
       std::string("P5\n3 2\n255\n\x00\x80\xFF\x07\x08\x09", 17)},
      {"P2-16", "P2\n2 1\n65535\n# wide\n4660 65535\n", std::string("P5\n2 1\n65535\n\x12\x34\xFF\xFF", 17)},
      {"P3", "P3\n2 1 255\n255 0 0 # red\n0 0 255\n",
       std::string("P6\n2 1 255\n\xFF\x00\x00\x00\x00\xFF", 17)},
      {"P3-16", "P3\n1 1 65535\n65535 256 0\n", std::string("P6\n1 1 65535\n\xFF\xFF\x01\x00\x00\x00", 19)},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    clitest::WriteBytes(Path("plain.pnm"), c.plain);
    clitest::WriteBytes(Path("binary.pnm"), c.binary);
    TRun r = Run("ieconvert " + Path("plain.pnm") + " -o " + Path("plain.tif"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run("ieconvert " + Path("binary.pnm") + " -o " + Path("binary.tif"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(clitest::Pages(Path("plain.tif")), clitest::Pages(Path("binary.tif")));
    EXPECT_EQ(clitest::RGBLevels(Path("plain.tif")), clitest::RGBLevels(Path("binary.tif")));
  }
  // Damage is named.
  clitest::WriteBytes(Path("bad.pgm"), "P2\n2 2\n255\n1 2 3\n");
  TRun r = Run("ieconvert " + Path("bad.pgm") + " -o " + Path("bad.tif"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
  clitest::WriteBytes(Path("bad.pgm"), "P2\n1 1\n15\n16\n");
  r = Run("ieconvert " + Path("bad.pgm") + " -o " + Path("bad.tif"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("above maxval"), std::string::npos) << r.err;
}

// 12- and 32-bit grey pages become 16-bit ones, 16-bit CMYK pages 8-bit
// ones, the largest value staying the largest.
TEST_F(IEConvertMetadataTest, WideTIFFPagesAreScaled) {
  struct TCase {
    int bits, samples;
    std::vector<std::uint32_t> values;  // one row
    std::uint16_t outBits;
    std::vector<std::uint32_t> expected;
  };
  const TCase kCases[] = {
      {12, 1, {0, 4095, 2048, 1}, 16, {0, 65535, 32776, 16}},
      {32, 1, {0, 0xFFFFFFFFu, 0x80000000u, 0x00010000u}, 16, {0, 65535, 32768, 1}},
      {16, 4, {0, 65535, 32768, 257}, 8, {0, 255, 128, 1}},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit, " + std::to_string(c.samples) + " samples");
    const int width = static_cast<int>(c.values.size()) / c.samples;
    {
      tifftest::TTIFFHandle t(TIFFOpen(Path("in.tif").c_str(), "w"));
      TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, width);
      TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, 1);
      TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, c.bits);
      TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, c.samples);
      TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC,
                   c.samples == 4 ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_MINISBLACK);
      TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(t.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
      Bytes row;
      if (c.bits == 12) {
        for (std::size_t i = 0; i < c.values.size(); i += 2) {
          row.push_back(static_cast<std::uint8_t>(c.values[i] >> 4));
          row.push_back(static_cast<std::uint8_t>(((c.values[i] & 15) << 4) | (c.values[i + 1] >> 8)));
          row.push_back(static_cast<std::uint8_t>(c.values[i + 1] & 0xFF));
        }
      } else {
        for (std::uint32_t v : c.values)
          for (int b = 0; b < c.bits / 8; ++b) row.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
      }
      ASSERT_EQ(TIFFWriteScanline(t.get(), row.data(), 0, 0), 1);
    }
    const TRun r = Run("ieconvert " + Path("in.tif") + " -o " + Path("o.tif"));
    ASSERT_EQ(r.status, 0) << r.err;
    tifftest::TTIFFHandle t(TIFFOpen(Path("o.tif").c_str(), "r"));
    ASSERT_TRUE(t);
    std::uint16_t bits = 0, compression = 0;
    TIFFGetField(t.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t.get(), TIFFTAG_COMPRESSION, &compression);
    EXPECT_EQ(bits, c.outBits);
    EXPECT_EQ(compression, COMPRESSION_LZW);
    Bytes row(static_cast<std::size_t>(TIFFScanlineSize(t.get())));
    ASSERT_EQ(TIFFReadScanline(t.get(), row.data(), 0, 0), 1);
    std::vector<std::uint32_t> got;
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      got.push_back(bits == 16 ? reinterpret_cast<const std::uint16_t*>(row.data())[i] : row[i]);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace

}  // namespace ie
