/*
 * Tests the engine layer beneath EncodeJPEG: the external library search and its log, a native
 * engine driven call by call through a compression, and the external engine's forwarding to a
 * library. NativeRun fixes the order of setup and teardown so each native test can interrupt a
 * compression at a chosen point. FakeLib implements every external interface in one object and
 * records each call, so a test can check what the engine sent and make one chosen call fail.
 */
#include "jpeg/detail/engine.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <string>
#include <vector>

#include <imaging/image/global_settings.h>
#include <imaging/streams/memory_stream.h>
#include "jpeg/detail/ext_library.h"
#include "jpeg_oracle.h"

namespace ie {

namespace {

// readlink adds no terminator, so the string is built from the returned length. On failure n is
// -1, so s is empty, rfind gives npos, npos + 1 wraps to 0 and the result is empty; otherwise the
// result keeps its trailing slash.
std::string ProgramFolder() {
  std::vector<char> path(4096);
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  std::string s(path.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  return s.substr(0, s.rfind('/') + 1);
}

TEST(ExtLibraryTest, SearchIsLoggedAndFindsNothing) {
  // The log is saved and cleared so the comparison sees only this search; the log and the engine
  // choice are both put back at the end.
  const std::string savedLog = GlobalSettings()->DLLLoadingLog();
  GlobalSettings()->SetDLLLoadingLog("");
  EXPECT_EQ(IEExtLibrary(), nullptr);
  const std::string dir = ProgramFolder();
  // Four candidate files in the program folder are tried in this order, each logged with result 0
  // and a CRLF line end.
  EXPECT_EQ(GlobalSettings()->DLLLoadingLog(), "VAROV INITIALIZATION...\r\n" + dir + "rorizazu.dll: 0\r\n" +
                                                   dir + "rorizazu32.dll: 0\r\n" + dir + "varov.dll: 0\r\n" +
                                                   dir + "varov32.dll: 0\r\n");
  EXPECT_EQ(GlobalSettings()->ActivePlugIns() & iepiExternalJPEG, 0u);

  // With the probe in place an automatic choice searches and settles on
  // the built-in engine.
  IERegisterExtJPEGProbe();
  const TIEImagingEngine requested = GlobalSettings()->JPEGEngine();
  GlobalSettings()->SetJPEGEngine(ieenAuto);
  EXPECT_EQ(GlobalSettings()->ActiveJPEGEngine(true), ieenNative);
  GlobalSettings()->SetJPEGEngine(requested);
  GlobalSettings()->SetDLLLoadingLog(savedLog);
}

// Drives a native engine through a whole compression by hand.
struct NativeRun {
  TMemoryStream stream;
  TIEAbortFlag aborting{false};
  TIENativeJPEG engine;
  // One 8-pixel RGB row of mid-grey 128, reused for every scanline.
  std::vector<std::uint8_t> row = std::vector<std::uint8_t>(8 * 3, 128);

  // The order follows libjpeg's rules: the error manager exists before the compress struct is
  // created, and colour space and component count are set before the defaults, which read them.
  void Start(unsigned height) {
    engine.Comp_AllocCompStruct();
    engine.CreateErrorManager(&aborting);
    engine.Comp_SetErrorManager();
    engine.Comp_CreateCompress();
    engine.Comp_SetupWriteStream(stream, &aborting);
    engine.Comp_SetImageWidth(8);
    engine.Comp_SetImageHeight(height);
    engine.Comp_SetInColorSpace(IEJCS_RGB);
    engine.Comp_SetInputComponents(3);
    engine.Comp_SetDefaults();
    engine.Comp_StartCompress(true);
  }
  void WriteRows(unsigned n) {
    std::uint8_t* line = row.data();
    // An ASSERT failure here ends only WriteRows, not the calling test.
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(engine.Comp_WriteScanlines(&line, 1), 1u);
  }
  // Teardown runs in the reverse order of setup; the tests call it both after a finish and after
  // an error.
  void End() {
    engine.Comp_DestroyCompress();
    engine.Comp_CleanupWriteStream();
    engine.FreeErrorManager();
    engine.Comp_FreeCompStruct();
  }
};

TEST(NativeJPEGTest, TooFewRowsAtFinishIsNotAnError) {
  NativeRun run;
  run.Start(16);
  run.WriteRows(8);
  // Finishing 8 rows short of the declared 16 must not throw; the shortfall shows only as the
  // raised flag, and the output still ends with EOI.
  EXPECT_NO_THROW(run.engine.Comp_FinishCompress());
  EXPECT_TRUE(run.aborting.load());
  run.End();
  EXPECT_TRUE(jpeg_oracle::EndsWithEOI(run.stream.Data()));
}

TEST(NativeJPEGTest, CodecErrorBecomesEIEJpegExceptionAndEngineStaysUsable) {
  NativeRun run;
  run.Start(4);
  // A marker after the rows started is a state error (JERR_BAD_STATE, 20).
  run.WriteRows(1);
  const std::uint8_t data[] = {1, 2};
  try {
    // Writing a marker after a scanline puts the compressor in the wrong state, so this call must
    // raise.
    run.engine.Comp_WriteMarker(0xE3, data, 2);
    ADD_FAILURE() << "no exception";
  } catch (const EIEJpegException& e) {
    EXPECT_STREQ(e.what(), "JPEG Corrupted (#21)");
  }
  EXPECT_TRUE(run.aborting.load());
  run.End();  // destroying after an error is fine (AddressSanitizer checks the rest)
}

// A library that records the calls it receives.
class FakeLib final : public TIEExtLib, TIEExtJPEGCompressor, TIEExtJPEGErrorManager, TIEExtStream {
 public:
  // Names of the calls received, in order; the call whose 0-based position equals failAt returns
  // status 7.
  std::vector<std::string> calls;
  // The stream provider passed to CreateStream, kept so the test can write through it.
  TIEVCLStreamProvider* provider = nullptr;
  std::int32_t bufferSize = 0;
  // The last boolean received by a flag-taking call, in the library's own encoding.
  TIEExtBool lastBool = 1;
  int failAt = -1;

  const char* Version() override { return IEExtLibExpectedVersion; }
  // Each factory hands back this object, so one instance serves as compressor, error manager and
  // stream.
  TIEExtStatus CreateJPEGCompressor(TIEExtJPEGCompressor** c) override {
    *c = this;
    return Log("CreateJPEGCompressor");
  }
  TIEExtStatus CreateJPEGErrorManager(TIEExtJPEGErrorManager** e) override {
    *e = this;
    return Log("CreateJPEGErrorManager");
  }
  TIEExtStatus CreateStream(TIEVCLStreamProvider* p, std::int32_t size, TIEExtStream** s) override {
    provider = p;
    bufferSize = size;
    *s = this;
    return Log("CreateStream");
  }
  const char* LastError() override { return "fake failure"; }

  TIEExtStatus AllocCompStruct() override { return Log("Alloc"); }
  TIEExtStatus FreeCompStruct() override { return Log("Free"); }
  TIEExtStatus SetErrorManager(TIEExtJPEGErrorManager*) override { return Log("SetErrorManager"); }
  TIEExtStatus CreateCompress() override { return Log("CreateCompress"); }
  TIEExtStatus DestroyCompress() override { return Log("DestroyCompress"); }
  TIEExtStatus SetupWriteStream(TIEExtStream*) override { return Log("SetupWriteStream"); }
  TIEExtStatus CleanupWriteStream() override { return Log("CleanupWriteStream"); }
  TIEExtStatus SetImageWidth(std::uint32_t) override { return Log("Width"); }
  TIEExtStatus SetImageHeight(std::uint32_t) override { return Log("Height"); }
  TIEExtStatus SetInputComponents(std::int32_t) override { return Log("Components"); }
  TIEExtStatus SetInColorSpace(std::int32_t) override { return Log("InColorSpace"); }
  TIEExtStatus SetColorSpace(std::int32_t) override { return Log("ColorSpace"); }
  TIEExtStatus SetDefaults() override { return Log("Defaults"); }
  TIEExtStatus SetDensityUnit(std::uint8_t) override { return Log("DensityUnit"); }
  TIEExtStatus SetXDensity(std::uint16_t) override { return Log("XDensity"); }
  TIEExtStatus SetYDensity(std::uint16_t) override { return Log("YDensity"); }
  TIEExtStatus SetDCTMethod(std::int32_t) override { return Log("DCT"); }
  TIEExtStatus SetOptimizeCoding(TIEExtBool b) override { return LogBool("Optimize", b); }
  TIEExtStatus SetSmoothingFactor(std::int32_t) override { return Log("Smoothing"); }
  TIEExtStatus SetQuality(std::int32_t, TIEExtBool b) override { return LogBool("Quality", b); }
  TIEExtStatus SetSampleFactor(std::int32_t, std::int32_t, std::int32_t) override { return Log("Sample"); }
  TIEExtStatus SetWriteJFIFHeader(TIEExtBool b) override { return LogBool("JFIF", b); }
  TIEExtStatus SimpleProgression() override { return Log("Progression"); }
  TIEExtStatus StartCompress(TIEExtBool b) override { return LogBool("Start", b); }
  TIEExtStatus WriteMarker(std::int32_t, const std::uint8_t*, std::uint16_t) override {
    return Log("Marker");
  }
  TIEExtStatus GetNextScanlineIndex(std::uint32_t* i) override {
    *i = 0;
    return Log("NextScanline");
  }
  TIEExtStatus WriteScanlines(std::uint8_t* const*, std::uint32_t, std::uint32_t* w) override {
    *w = 1;
    return Log("WriteScanlines");
  }
  TIEExtStatus FinishCompress() override { return Log("Finish"); }
  // Release neither logs nor fails, so the call list ends with the last logged operation.
  TIEExtStatus Release() override { return 0; }

 private:
  TIEExtStatus Log(const char* name) {
    calls.push_back(name);
    // Returns 7 when this call's 0-based position in calls equals failAt, otherwise 0; a failAt of
    // -1 never matches.
    return static_cast<int>(calls.size()) - 1 == failAt ? 7 : 0;
  }
  TIEExtStatus LogBool(const char* name, TIEExtBool b) {
    lastBool = b;
    return Log(name);
  }
};

TEST(ExtJPEGTest, ForwardsOperationsWithTheLibrarysBooleans) {
  FakeLib lib;
  TMemoryStream stream;
  {
    TIEExtJPEG engine(&lib);
    engine.Comp_AllocCompStruct();
    engine.CreateErrorManager(nullptr);
    engine.Comp_SetErrorManager();
    engine.Comp_SetupWriteStream(stream, nullptr);
    // The engine asks the library for a 64 KiB stream buffer.
    EXPECT_EQ(lib.bufferSize, 65536);
    ASSERT_NE(lib.provider, nullptr);
    // Writes through the provider land directly in the caller's stream.
    EXPECT_EQ(lib.provider->Write("ab", 2), 2);
    EXPECT_EQ(stream.Size(), 2);
    engine.Comp_SetQuality(80, true);
    EXPECT_EQ(lib.lastBool, -1);  // all bits set
    engine.Comp_SetOptimizeCoding(false);
    EXPECT_EQ(lib.lastBool, 0);
    // The external engine does not take BGR rows.
    EXPECT_FALSE(engine.ReadsBGRInput());

    // failAt is set to the index of the next call, so Comp_StartCompress is the call that fails.
    lib.failAt = static_cast<int>(lib.calls.size());
    try {
      engine.Comp_StartCompress(true);
      ADD_FAILURE() << "no exception";
    } catch (const EIEJpegException& e) {
      // The message carries the operation name, the library's status and its LastError text.
      EXPECT_EQ(std::string(e.what()), "External JPEG library: Comp_StartCompress failed (#7): fake failure");
    }
    engine.Comp_CleanupWriteStream();
    engine.FreeErrorManager();
    engine.Comp_FreeCompStruct();
  }
  // The compressor is the first thing requested, and after Comp_FreeCompStruct the engine's
  // destruction logs nothing more.
  EXPECT_EQ(lib.calls.front(), "CreateJPEGCompressor");
  EXPECT_EQ(lib.calls.back(), "Free");
}

}  // namespace

}  // namespace ie
