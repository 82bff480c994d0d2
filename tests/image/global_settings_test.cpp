/*
 * Checks the process-wide TIEGlobalSettings: its defaults, how a secondary instance forwards reads
 * and writes to it, the lazily resolved JPEG engine, the capped loading log, and the default
 * colour conversion from BGR rows. Because all tests share the one instance, each test here that
 * changes a setting puts it back before it ends.
 */
#include <imaging/image/global_settings.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace ie {

namespace {

// The three gray weights sum to 100, so gray is a weighted mean with percentage weights.
TEST(GlobalSettingsTest, ProcessWideInstanceHasTheDefaults) {
  TIEGlobalSettings* gs = GlobalSettings();
  ASSERT_NE(gs, nullptr);
  EXPECT_TRUE(gs->Authoritative());
  EXPECT_EQ(gs->DefMinFileSize(), -1);
  EXPECT_TRUE(gs->AutoLocateOnDisk());
  EXPECT_TRUE(gs->AutoFragmentBitmap());
  EXPECT_EQ(gs->TempPath(), "");
  EXPECT_FALSE(gs->UseDefaultFileExists());
  EXPECT_EQ(gs->RedToGrayCoef(), 21);
  EXPECT_EQ(gs->GreenToGrayCoef(), 71);
  EXPECT_EQ(gs->BlueToGrayCoef(), 8);
  EXPECT_EQ(gs->DefaultDpiX(), 300);
  EXPECT_EQ(gs->DefaultDpiY(), 300);
  EXPECT_EQ(gs->IOParamDefaults().JPEG_Quality, 80);
  EXPECT_EQ(gs->IOParamDefaults().JPEG_DCTMethod, ioJPEG_ISLOW);
  EXPECT_EQ(gs->IOParamDefaults().JPEG_Scale, ioJPEG_FULLSIZE);
  EXPECT_EQ(gs->ObjectsTIFFTag(), 40101);
  EXPECT_EQ(gs->EXIFMakerNotesHandling(), iemhDecodeOrDiscardRaw);
  EXPECT_EQ(gs->ConvertColorFunction(), &IEDefaultConvertColorFunction);
  EXPECT_TRUE(gs->UseCMYKProfile());
  EXPECT_FALSE(gs->EnableCMS());
  EXPECT_FALSE(gs->AutoSetBitDepth());
  EXPECT_TRUE(gs->UseGDIPlus());
  EXPECT_EQ(gs->JPEGEngine(), ieenAuto);
  EXPECT_EQ(gs->OpSys(), ieosUnknown);
  // Every call returns the same instance.
  EXPECT_EQ(GlobalSettings(), gs);
}

TEST(GlobalSettingsTest, SecondaryInstanceForwardsReadsAndWrites) {
  int owner = 0;
  // A non-null owner makes an instance that is not authoritative and forwards to the process-wide
  // one.
  TIEGlobalSettings second(&owner);
  EXPECT_FALSE(second.Authoritative());
  EXPECT_EQ(second.Owner(), &owner);
  EXPECT_EQ(second.DefaultDpiX(), 300);
  second.SetDefaultDpiX(150);
  EXPECT_EQ(GlobalSettings()->DefaultDpiX(), 150);
  GlobalSettings()->SetTempPath("/nowhere/");
  EXPECT_EQ(second.TempPath(), "/nowhere/");
  second.IOParamDefaults().JPEG_Quality = 55;
  EXPECT_EQ(GlobalSettings()->IOParamDefaults().JPEG_Quality, 55);

  // Values are put back because the process-wide instance outlives the test.
  second.SetDefaultDpiX(300);
  second.SetTempPath("");
  second.IOParamDefaults().JPEG_Quality = 80;
  EXPECT_EQ(GlobalSettings()->DefaultDpiX(), 300);
}

TEST(GlobalSettingsTest, WritingTheEngineForgetsTheResolvedOne) {
  TIEGlobalSettings* gs = GlobalSettings();
  gs->SetJPEGEngine(ieenAuto);
  // Resolving automatic finds no external library and stores native.
  EXPECT_EQ(gs->ActiveJPEGEngine(false), ieenNative);  // no external library here
  EXPECT_EQ(gs->StoredActiveJPEGEngine(), ieenNative);

  gs->SetJPEGEngine(ieenDLL);
  // Setting the engine resets the stored resolution to automatic.
  EXPECT_EQ(gs->StoredActiveJPEGEngine(), ieenAuto);
  EXPECT_EQ(gs->ActiveJPEGEngine(false), ieenDLL);

  gs->SetJPEGEngine(ieenLegacy);  // no legacy JPEG engine: resolved as automatic
  EXPECT_EQ(gs->ActiveJPEGEngine(false), ieenNative);

  // The probe now reports an external library, but only a recheck consults it.
  TIEGlobalSettings::SetExternalJPEGProbe([] { return true; });
  EXPECT_EQ(gs->ActiveJPEGEngine(false), ieenNative) << "stored value kept without Recheck";
  EXPECT_EQ(gs->ActiveJPEGEngine(true), ieenDLL);
  // Clearing the probe keeps later resolutions from finding a library.
  TIEGlobalSettings::SetExternalJPEGProbe(nullptr);

  gs->SetJPEGEngine(ieenAuto);
  EXPECT_EQ(gs->ActiveJPEGEngine(false), ieenNative);
}

TEST(GlobalSettingsTest, LoadingLogStopsGrowingPast2000Characters) {
  TIEGlobalSettings* gs = GlobalSettings();
  gs->SetDLLLoadingLog("");
  const std::string line(300, 'x');
  for (int i = 0; i < 20; ++i) gs->AppendDLLLoadingLog(line);
  // Lines are added while the log holds at most 2000 characters.
  EXPECT_EQ(gs->DLLLoadingLog().size(), 7u * 302u);
  gs->SetDLLLoadingLog("");
}

// One BGR pixel with its expected inverted CMYK and 8-bit gray.
struct TBGRCase {
  std::uint8_t b, g, r;
  std::array<std::uint8_t, 4> cmyk;  // C', M', Y', K' (255 = no ink)
  std::uint8_t gray;
};

// For b,g,r = 10,20,30 the largest channel, 30, is K', and C', M', Y' are r, g, b scaled by
// 255/30, giving 255, 170, 85; for 200,100,50 the scaling truncates 63.75 and 127.5 to 63 and 127.
// Gray is (21r + 71g + 8b) / 100, truncated: pure red gives 53.55, so 53.
constexpr TBGRCase kBGRCases[] = {
    // b    g    r     C'   M'   Y'   K'    gray
    {0, 0, 255, {255, 0, 0, 255}, 53},          {0, 0, 0, {255, 255, 255, 0}, 0},
    {255, 255, 255, {255, 255, 255, 255}, 255}, {10, 20, 30, {255, 170, 85, 30}, 21},
    {200, 100, 50, {63, 127, 255, 200}, 97},
};

TEST(GlobalSettingsTest, ConvertsBGRRowsToCMYKAndGray) {
  for (const auto& c : kBGRCases) {
    SCOPED_TRACE(testing::Message() << "bgr " << int(c.b) << "," << int(c.g) << "," << int(c.r));
    const std::uint8_t in[3] = {c.b, c.g, c.r};
    std::array<std::uint8_t, 4> cmyk{};
    IEDefaultConvertColorFunction(in, iecmsBGR, cmyk.data(), iecmsCMYK, 1, nullptr);
    EXPECT_EQ(cmyk, c.cmyk);
    std::uint8_t gray = 0;
    IEDefaultConvertColorFunction(in, iecmsBGR, &gray, iecmsGray8, 1, nullptr);
    EXPECT_EQ(gray, c.gray);
    std::uint16_t gray16 = 0;
    IEDefaultConvertColorFunction(in, iecmsBGR, &gray16, iecmsGray16, 1, nullptr);
    // 16-bit gray is the 8-bit value in the high byte.
    EXPECT_EQ(gray16, c.gray << 8);
  }
}

TEST(GlobalSettingsTest, ConvertsBGRRowsToLabAndCopiesAndLeavesOtherTargets) {
  // Reference Lab of the sRGB primaries and white (D65): L, a, b.
  struct {
    std::uint8_t bgr[3];
    double l, a, b;
  } const cases[] = {
      {{0, 0, 255}, 53.24, 80.09, 67.20},   {{0, 255, 0}, 87.73, -86.18, 83.18},
      {{255, 0, 0}, 32.30, 79.19, -107.86}, {{255, 255, 255}, 100.0, 0.0, 0.0},
      {{0, 0, 0}, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "L " << c.l);
    std::uint8_t lab[3] = {};
    IEDefaultConvertColorFunction(c.bgr, iecmsBGR, lab, iecmsCIELab, 1, nullptr);
    // L is stored scaled from 0..100 to 0..255, and a and b as signed bytes, each within 1.5 of
    // the reference.
    EXPECT_NEAR(lab[0], c.l * 2.55, 1.5);
    EXPECT_NEAR(static_cast<std::int8_t>(lab[1]), c.a, 1.5);
    EXPECT_NEAR(static_cast<std::int8_t>(lab[2]), c.b, 1.5);
  }

  const std::uint8_t row[6] = {1, 2, 3, 4, 5, 6};
  std::uint8_t copy[6] = {};
  // Converting to the same space copies the bytes: two pixels, six bytes.
  IEDefaultConvertColorFunction(row, iecmsBGR, copy, iecmsBGR, 2, nullptr);
  EXPECT_EQ(0, std::memcmp(row, copy, 6));

  std::uint8_t untouched[12];
  std::memset(untouched, 0xAB, sizeof untouched);
  // A target the default function does not handle leaves the output untouched.
  IEDefaultConvertColorFunction(row, iecmsBGR, untouched, iecmsRGB48, 2, nullptr);
  for (std::uint8_t v : untouched) EXPECT_EQ(v, 0xAB);
}

TEST(GlobalSettingsTest, GrayFollowsTheGlobalWeights) {
  TIEGlobalSettings* gs = GlobalSettings();
  gs->SetRedToGrayCoef(100);
  gs->SetGreenToGrayCoef(0);
  gs->SetBlueToGrayCoef(0);
  const std::uint8_t in[3] = {10, 20, 30};
  std::uint8_t gray = 0;
  // With weights 100, 0, 0, gray is just red: 100 × 30 / 100 = 30.
  IEDefaultConvertColorFunction(in, iecmsBGR, &gray, iecmsGray8, 1, nullptr);
  // The default weights are restored before the check, so they come back whatever the result.
  gs->SetRedToGrayCoef(21);
  gs->SetGreenToGrayCoef(71);
  gs->SetBlueToGrayCoef(8);
  EXPECT_EQ(gray, 30);
}

}  // namespace

}  // namespace ie
