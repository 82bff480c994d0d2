/*
 * Tests the image parameter record and its helper containers: marker lists, IPTC item lists and
 * ICC profiles. The record tests cover defaults, and fields whose setters keep a mirror field in
 * step. They also cover bit depth derived from a pixel format and file type, deep copies, and
 * which values SetDefaultParams keeps. What it keeps depends on whether the record is attached to
 * a bitmap, to a component, or to nothing.
 */
#include <imaging/image/params.h>

#include <imaging/image/bitmap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ie {

namespace {

// An unattached record starts at 300 dpi, mirrored as EXIF resolution 300.0, with page number and
// count -1. It has no ICC profile or annotation until asked for one.
TEST(TIOParamsTest, FreshRecordHasTheDefaults) {
  const TIOParams p;
  EXPECT_EQ(p.TIFF_Compression(), ioTIFF_UNCOMPRESSED);
  EXPECT_EQ(p.TIFF_JPEGQuality(), 80);
  EXPECT_EQ(p.JPEG_Quality(), 80);
  EXPECT_EQ(p.TIFF_JPEGColorSpace(), ioJPEG_YCbCr);
  EXPECT_EQ(p.JPEG_ColorSpace(), ioJPEG_YCbCr);
  EXPECT_EQ(p.JPEG_DCTMethod(), ioJPEG_ISLOW);
  EXPECT_EQ(p.JPEG_CromaSubsampling(), ioJPEG_HIGH);
  EXPECT_EQ(p.BitsPerSample(), 8);
  EXPECT_EQ(p.SamplesPerPixel(), 3);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 300.0);
  EXPECT_EQ(p.TIFF_PageNumber(), -1);
  EXPECT_EQ(p.TIFF_PageCount(), -1);
  EXPECT_EQ(p.TIFF_FillOrder(), 1);
  EXPECT_EQ(p.TIFF_StripCount(), 0);
  EXPECT_EQ(p.TIFF_Orientation(), 1);
  EXPECT_EQ(p.EXIF_Orientation(), 1);
  EXPECT_FALSE(p.EXIF_HasEXIFData());
  EXPECT_EQ(p.JPEG_MarkerList().Count(), 0);
  EXPECT_EQ(p.InputICCProfileIfAny(), nullptr);
  EXPECT_EQ(p.ImagingAnnotIfAny(), nullptr);
  EXPECT_EQ(p.AttachedBitmap(), nullptr);
}

// Attached to a bitmap, the record reads that bitmap's size and gets no default resolution.
// Attached through a component, it gets the size through AttachedIEBitmap and the 300 dpi default.
// A copy keeps the values but not the attachment.
TEST(TIOParamsTest, AttachedRecordTakesTheBitmapSizeButNoDefaultDpi) {
  TIEBitmap bmp(30, 20, ie24RGB);
  const TIOParams onBitmap(&bmp);
  EXPECT_EQ(onBitmap.AttachedBitmap(), &bmp);
  EXPECT_EQ(onBitmap.Width(), 30);
  EXPECT_EQ(onBitmap.Height(), 20);
  EXPECT_EQ(onBitmap.DpiX(), 0);
  EXPECT_EQ(onBitmap.DpiY(), 0);

  // A minimal component whose only job is to return a bitmap pointer.
  struct Component : TIEIOComponent {
    TIEBitmap* bitmap = nullptr;
    TIEBitmap* AttachedIEBitmap() const override { return bitmap; }
  } io;
  io.bitmap = &bmp;
  const TIOParams onComponent(&io);
  EXPECT_EQ(onComponent.Width(), 30);
  EXPECT_EQ(onComponent.DpiX(), 300);  // through a component the defaults apply

  const TIOParams copy(onBitmap);  // copies start unattached
  EXPECT_EQ(copy.AttachedBitmap(), nullptr);
  EXPECT_EQ(copy.Width(), 30);
}

// SetDefaultParams is not a plain reset for the size and the resolution:
// an unattached record keeps its size, a record on a bitmap its resolution.
TEST(TIOParamsTest, DefaultsKeepTheSizeOfAFreeRecordAndTheResolutionOfABitmapsRecord) {
  TIOParams free;
  free.SetWidth(640);
  free.SetHeight(480);
  free.SetDpiX(72);
  free.SetTIFF_Compression(ioTIFF_LZW);
  // For a free record the size survives, while dpi and compression return to their defaults.
  free.SetDefaultParams();
  EXPECT_EQ(free.Width(), 640);
  EXPECT_EQ(free.Height(), 480);
  EXPECT_EQ(free.DpiX(), 300);
  EXPECT_EQ(free.TIFF_Compression(), ioTIFF_UNCOMPRESSED);

  TIEBitmap bmp(30, 20, ie24RGB);
  TIOParams onBitmap(&bmp);
  onBitmap.SetDpiX(150);
  onBitmap.SetDpiY(75);
  onBitmap.SetWidth(1);
  // After reallocation to 40 x 10, SetDefaultParams takes the new size from the bitmap over
  // SetWidth(1) and keeps 150 x 75 dpi, mirrored into the EXIF resolution.
  ASSERT_TRUE(bmp.Allocate(40, 10, ie8g));
  onBitmap.SetDefaultParams();
  EXPECT_EQ(onBitmap.DpiX(), 150);
  EXPECT_EQ(onBitmap.DpiY(), 75);
  EXPECT_DOUBLE_EQ(onBitmap.EXIF_XResolution(), 150.0);
  EXPECT_EQ(onBitmap.Width(), 40);
  EXPECT_EQ(onBitmap.Height(), 10);

  struct Component : TIEIOComponent {
    TIEBitmap* bitmap = nullptr;
    TIEBitmap* AttachedIEBitmap() const override { return bitmap; }
  } io;
  TIOParams onComponent(&io);  // a component without a bitmap: size 0 x 0
  onComponent.SetWidth(5);
  onComponent.SetDpiX(10);
  // The component's bitmap is null, so the size drops to 0 and dpi resets to 300.
  onComponent.SetDefaultParams();
  EXPECT_EQ(onComponent.Width(), 0);
  EXPECT_EQ(onComponent.DpiX(), 300);
}

// DPI and EXIF resolution mirror each other, with the integer side truncating: 72.9 gives 72 and
// 96.5 gives 96. Image index and count, and the TIFF and EXIF orientations, are mirrored the same
// way.
TEST(TIOParamsTest, SettersKeepTheirMirrorsInStep) {
  TIOParams p;
  p.SetDpiX(150);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 150.0);
  p.SetEXIF_XResolution(72.9);
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 72.9);
  p.SetEXIF_YResolution(96.5);
  EXPECT_EQ(p.DpiY(), 96);
  p.SetImageIndex(3);
  EXPECT_EQ(p.TIFF_ImageIndex(), 3);
  p.SetImageCount(5);
  EXPECT_EQ(p.TIFF_ImageCount(), 5);
  p.SetTIFF_Orientation(6);
  EXPECT_EQ(p.EXIF_Orientation(), 6);
  p.SetEXIF_Orientation(8);
  EXPECT_EQ(p.TIFF_Orientation(), 8);
}

// Each row gives the expected bits, samples, JPEG colour space and photometric value for a format
// and file type. One format can differ by type: ie48RGB gives 16 bits for type 1 but 8 for types 2
// and 4, ieCMYK gives 4 samples for type 1 but 3 for type 2, and ie32RGB gives 4 samples for type
// 1 but 3 for type 4.
TEST(TIOParamsTest, UpdateBitDepthFollowsThePixelFormat) {
  struct Case {
    TIEPixelFormat format;
    int fileType;
    int bits, samples;
    TIOJPEGColorspace jpeg;
    TIOTIFFPhotometInterpret photomet;
  };
  // clang-format off
  constexpr Case kCases[] = {
      // format    type bits samples jpeg            photometric
      {ie1g,       1,   1,   1,      ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO},
      {ie8p,       1,   8,   1,      ioJPEG_YCbCr,   ioTIFF_RGBPALETTE},
      {ie8g,       1,   8,   1,      ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO},
      {ie16g,      1,   16,  1,      ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO},
      {ie32f,      1,   32,  1,      ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO},
      {ieCMYK,     1,   8,   4,      ioJPEG_CMYK,    ioTIFF_CMYK},
      {ieCMYK,     2,   8,   3,      ioJPEG_CMYK,    ioTIFF_CMYK},
      {ie48RGB,    1,   16,  3,      ioJPEG_YCbCr,   ioTIFF_RGB},
      {ie48RGB,    2,   8,   3,      ioJPEG_YCbCr,   ioTIFF_RGB},
      {ie48RGB,    4,   8,   3,      ioJPEG_YCbCr,   ioTIFF_RGB},
      {ieCIELab,   1,   8,   3,      ioJPEG_YCbCr,   ioTIFF_CIELAB},
      {ie32RGB,    1,   8,   4,      ioJPEG_YCbCr,   ioTIFF_RGB},
      {ie32RGB,    4,   8,   3,      ioJPEG_YCbCr,   ioTIFF_RGB},
  };
  // clang-format on
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " file type " << c.fileType);
    TIOParams p;
    p.UpdateBitDepth(c.format, c.fileType);
    EXPECT_EQ(p.BitsPerSample(), c.bits);
    EXPECT_EQ(p.SamplesPerPixel(), c.samples);
    EXPECT_EQ(p.JPEG_ColorSpace(), c.jpeg);
    // The TIFF JPEG colour space must always follow the JPEG one.
    EXPECT_EQ(p.TIFF_JPEGColorSpace(), c.jpeg);
    EXPECT_EQ(p.TIFF_PhotometInterpret(), c.photomet);
  }
  // An unknown format leaves the depth alone but still copies the colour space.
  TIOParams p;
  p.SetBitsPerSample(4);
  p.SetJPEG_ColorSpace(ioJPEG_RGB);
  // ieNull keeps the 4 bits but still copies ioJPEG_RGB into the TIFF field.
  p.UpdateBitDepth(ieNull, 1);
  EXPECT_EQ(p.BitsPerSample(), 4);
  EXPECT_EQ(p.TIFF_JPEGColorSpace(), ioJPEG_RGB);
}

// A copy duplicates the markers and the ICC profile, so clearing them on a afterwards leaves b's
// intact. SetDefaultParams then empties the EXIF, marker, IPTC and profile data and restores 300
// dpi.
TEST(TIOParamsTest, CopiesAreDeepAndDefaultsClearEverything) {
  TIOParams a;
  a.SetTIFF_Compression(ioTIFF_JPEG);
  a.SetEXIF_Make("Maker");
  a.SetEXIF_FNumber(2.8);
  a.SetEXIF_HasEXIFData(true);
  const std::uint8_t data[] = {1, 2, 3};
  a.JPEG_MarkerList().AddMarker(0xE3, data, sizeof data);
  a.InputICCProfile().LoadFromBuffer(data, sizeof data);
  a.IPTC_Info().AddStringItem(2, 120, "caption");

  TIOParams b(a);
  a.JPEG_MarkerList().Clear();
  a.InputICCProfile().Clear();
  EXPECT_EQ(b.TIFF_Compression(), ioTIFF_JPEG);
  EXPECT_EQ(b.EXIF_Make(), "Maker");
  // Setting the F-number also registers its EXIF tag.
  EXPECT_TRUE(b.HasEXIFTag(TIEEXIFFields::EXIF_FNumber_Tag));
  ASSERT_EQ(b.JPEG_MarkerList().Count(), 1);
  ASSERT_NE(b.InputICCProfileIfAny(), nullptr);
  EXPECT_EQ(b.InputICCProfileIfAny()->RawLength(), 3u);
  EXPECT_EQ(b.IPTC_Info().Count(), 1);

  b.SetDefaultParams();
  EXPECT_EQ(b.TIFF_Compression(), ioTIFF_UNCOMPRESSED);
  EXPECT_TRUE(b.EXIF_Make().empty());
  EXPECT_TRUE(b.EXIF_Tags().empty());
  EXPECT_FALSE(b.EXIF_HasEXIFData());
  EXPECT_EQ(b.JPEG_MarkerList().Count(), 0);
  EXPECT_EQ(b.IPTC_Info().Count(), 0);
  EXPECT_EQ(b.InputICCProfileIfAny(), nullptr);
  EXPECT_EQ(b.DpiX(), 300);
}

// Compression, JPEG quality, progressive mode and orientation (read back through its EXIF mirror)
// come across. Dpi and page name keep their defaults.
TEST(TIOParamsTest, AssignCompressionInfoCopiesOnlyCompression) {
  TIOParams src;
  src.SetTIFF_Compression(ioTIFF_LZW);
  src.SetTIFF_JPEGQuality(55);
  src.SetJPEG_Progressive(true);
  src.SetTIFF_Orientation(3);
  src.SetDpiX(72);
  src.SetTIFF_PageName("page");
  TIOParams dst;
  dst.AssignCompressionInfo(src, true);
  EXPECT_EQ(dst.TIFF_Compression(), ioTIFF_LZW);
  EXPECT_EQ(dst.TIFF_JPEGQuality(), 55);
  EXPECT_TRUE(dst.JPEG_Progressive());
  EXPECT_EQ(dst.EXIF_Orientation(), 3);
  EXPECT_EQ(dst.DpiX(), 300);
  EXPECT_TRUE(dst.TIFF_PageName().empty());
}

// Builds a 20-byte payload beginning with "ICC_PROFILE" and its terminator. Byte 12 holds seq,
// which orders the chunks when sorted, and byte 13 is set to 3.
std::vector<std::uint8_t> IccChunk(int seq) {
  std::vector<std::uint8_t> d(20, 0);
  std::memcpy(d.data(), "ICC_PROFILE", 12);
  d[12] = static_cast<std::uint8_t>(seq);
  d[13] = 3;
  return d;
}

// Sort orders by marker code. Within 0xE1 the Exif payload comes before the other one, and the
// 0xE2 chunks follow byte 12 as 1, 2, 3, though they were added as 3, 1, 2.
TEST(TIEMarkerListTest, SortOrdersCodesIccChunksAndExifFirst) {
  TIEMarkerList list;
  const std::uint8_t xmp[] = {'h', 't', 't', 'p', 0};
  const std::uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0};
  const std::uint8_t com[] = {'c'};
  list.AddMarker(0xFE, com, 1);
  list.AddMarker(0xE2, IccChunk(3).data(), 20);
  list.AddMarker(0xE1, xmp, sizeof xmp);
  list.AddMarker(0xE2, IccChunk(1).data(), 20);
  list.AddMarker(0xE3, com, 1);
  list.AddMarker(0xE1, exif, sizeof exif);
  list.AddMarker(0xE2, IccChunk(2).data(), 20);
  list.Sort();
  const std::vector<int> codes = {0xE1, 0xE1, 0xE2, 0xE2, 0xE2, 0xE3, 0xFE};
  ASSERT_EQ(list.Count(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(list.MarkerType(i), codes[i]) << i;
  EXPECT_EQ(list.MarkerData(0)[0], 'E');
  EXPECT_EQ(list.MarkerData(1)[0], 'h');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list.MarkerData(2 + i)[12], i + 1);

  // Every 0xE2 instance goes, leaving 4 markers, and IndexOf then reports -1.
  list.DeleteMarkerInstances(0xE2);
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(list.IndexOf(0xE2), -1);
}

// A 65534-byte payload throws, while 65533 bytes is accepted as index 0.
TEST(TIEMarkerListTest, RefusesDataThatNoSegmentCanHold) {
  TIEMarkerList list;
  std::vector<std::uint8_t> big(65534);
  EXPECT_THROW(list.AddMarker(0xE5, big.data(), big.size()), EIEException);
  EXPECT_EQ(list.AddMarker(0xE5, big.data(), 65533), 0);
}

// The title item is written as 0x1C, record 2, dataset 5, a two-byte length 5, then its bytes. The
// 40000-byte item takes 9 header bytes, so the total is 5 + 5 + 9 + 40000.
TEST(TIEIPTCInfoListTest, StandardBufferRoundTrips) {
  TIEIPTCInfoList list;
  list.AddStringItem(2, 5, "title");
  const std::vector<std::uint8_t> big(40000, 7);
  list.AddBufferItem(2, 202, big.data(), big.size());
  const TIEByteArray buf = list.SaveToStandardBuffer();
  ASSERT_GE(buf.size(), 10u);
  const std::vector<std::uint8_t> head = {0x1C, 2, 5, 0, 5, 't'};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), buf.begin()));
  EXPECT_EQ(buf.size(), 5u + 5u + 9u + 40000u);

  TIEIPTCInfoList back;
  ASSERT_TRUE(back.LoadFromStandardBuffer(buf));
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.Item(1).Data, big);
  TIEByteArray truncated(buf.begin(), buf.end() - 1);
  // A buffer one byte short fails to load.
  EXPECT_FALSE(back.LoadFromStandardBuffer(truncated));
}

// A profile is valid when the length in its first four bytes, here 200, is no more than the data
// and "acsp" sits at offset 36. Declaring 201, or passing only 100 bytes, fails.
TEST(TIEICCTest, IsValidChecksTheHeader) {
  std::vector<std::uint8_t> icc(200, 0);
  icc[2] = 0;
  icc[3] = 200;
  std::memcpy(icc.data() + 36, "acsp", 4);
  TIEICC p;
  p.LoadFromBuffer(icc.data(), icc.size());
  EXPECT_TRUE(p.IsValid());
  icc[3] = 201;  // declared longer than the data
  p.LoadFromBuffer(icc.data(), icc.size());
  EXPECT_FALSE(p.IsValid());
  p.LoadFromBuffer(icc.data(), 100);
  EXPECT_FALSE(p.IsValid());
  // Loading a profile does not mark it applied.
  EXPECT_FALSE(p.IsApplied());
}

}  // namespace

}  // namespace ie
