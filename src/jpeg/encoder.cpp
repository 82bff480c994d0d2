/*
 * Encodes a TIEBitmap as a JPEG stream through one of two engines behind TIEGenericJPEG.
 * EncodeJPEG makes sure Progress carries an abort flag. EncodeJPEGFlagged then creates the engine
 * and drives it in a fixed order: create, configure in SetUp, write markers, feed rows, finish.
 * Teardown runs in reverse. Failures are recorded on the shared flag, or kept as an exception that
 * is rethrown only after teardown, and a saved bitmap state is restored on every path.
 */
#include <imaging/jpeg/encoder.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/global_settings.h>
#include "jpeg/detail/engine.h"

#include "jpeg/detail/encode_flagged.h"

namespace ie {

namespace {

// APP2 carries the ICC profile chunks built in AddICCProfileMarkers; APP14 entries of the marker
// list are never passed on.
constexpr std::uint8_t kAPP2 = 0xE2;
constexpr std::uint8_t kAPP14 = 0xEE;
// Profile bytes per APP2 chunk; each marker holds kICCHeader plus up to this many bytes.
constexpr std::size_t kICCChunk = 32000;
constexpr std::size_t kICCHeader = 14;  // "ICC_PROFILE\0", sequence, count

struct TColorSetup {
  IEJ_COLOR_SPACE InColorSpace;
  int InputComponents;
  IEJ_COLOR_SPACE JpegColorSpace;
};

// Grey and YCbCr output both read three-component RGB rows and convert inside the codec, YCbCrK
// reads CMYK rows, and any unlisted value falls back to YCbCr.
TColorSetup ColorSetupFor(TIOJPEGColorspace ColorSpace) {
  switch (ColorSpace) {
    case ioJPEG_RGB:
      return {IEJCS_RGB, 3, IEJCS_RGB};
    case ioJPEG_GRAYLEV:
      return {IEJCS_RGB, 3, IEJCS_GRAYSCALE};
    case ioJPEG_CMYK:
      return {IEJCS_CMYK, 4, IEJCS_CMYK};
    case ioJPEG_YCbCrK:
      return {IEJCS_CMYK, 4, IEJCS_YCCK};
    case ioJPEG_YCbCr:
    default:
      return {IEJCS_RGB, 3, IEJCS_YCbCr};
  }
}

// A zero DPI falls back to the global default; only the low 16 bits are kept, so 70000 becomes
// 4464.
std::uint16_t Density(int Dpi, int DefaultDpi) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(Dpi != 0 ? Dpi : DefaultDpi) & 0xFFFF);
}

void SetUp(TIEGenericJPEG& engine, const TIOParams& Params, const TColorSetup& cs, int W, int H) {
  const TIEGlobalSettings* gs = GlobalSettings();
  engine.Comp_SetImageWidth(static_cast<unsigned>(W));
  engine.Comp_SetImageHeight(static_cast<unsigned>(H));
  engine.Comp_SetInColorSpace(cs.InColorSpace);
  engine.Comp_SetInputComponents(cs.InputComponents);
  // Defaults come after the input colour space and component count are known; every setting after
  // this line overrides what the defaults chose.
  engine.Comp_SetDefaults();
  engine.Comp_SetColorSpace(cs.JpegColorSpace);
  // Unit 1 marks both densities as dots per inch.
  engine.Comp_SetDensityUnit(1);
  engine.Comp_SetXDensity(Density(Params.DpiX(), gs->DefaultDpiX()));
  engine.Comp_SetYDensity(Density(Params.DpiY(), gs->DefaultDpiY()));
  // A DCT method outside these three cases keeps the one chosen by Comp_SetDefaults.
  switch (Params.JPEG_DCTMethod()) {
    case ioJPEG_ISLOW:
      engine.Comp_SetDCTMethod(IEJDCT_ISLOW);
      break;
    case ioJPEG_IFAST:
      engine.Comp_SetDCTMethod(IEJDCT_IFAST);
      break;
    case ioJPEG_FLOAT:
      engine.Comp_SetDCTMethod(IEJDCT_FLOAT);
      break;
  }
  engine.Comp_SetOptimizeCoding(Params.JPEG_OptimalHuffman());
  engine.Comp_SetSmoothingFactor(Params.JPEG_Smooth());
  engine.Comp_SetQuality(Params.JPEG_Quality(), true);
  // Only YCbCr output gets explicit sampling: luma at 2x1 halves chroma horizontally, 2x2 halves
  // it both ways, 1x1 keeps full resolution; the two chroma components stay at 1x1.
  if (Params.JPEG_ColorSpace() == ioJPEG_YCbCr) {
    switch (Params.JPEG_CromaSubsampling()) {
      case ioJPEG_MEDIUM:
        engine.Comp_SetSampleFactor(0, 2, 1);
        break;
      case ioJPEG_HIGH:
        engine.Comp_SetSampleFactor(0, 2, 2);
        break;
      case ioJPEG_NONE:
        engine.Comp_SetSampleFactor(0, 1, 1);
        break;
    }
    engine.Comp_SetSampleFactor(1, 1, 1);
    engine.Comp_SetSampleFactor(2, 1, 1);
  }
  if (Params.JPEG_ColorSpace() == ioJPEG_CMYK) engine.Comp_SetWriteJFIFHeader(true);
  if (Params.JPEG_Progressive()) engine.Comp_SimpleProgression();
  // Markers and scanlines may only follow this call.
  engine.Comp_StartCompress(true);
}

// Must run after Comp_StartCompress and before the first scanline. A valid, not yet applied input
// profile replaces the APP2 markers in the list, and the list is sorted first, so output order
// follows the sort rather than insertion.
void WriteMarkers(TIEGenericJPEG& engine, TIOParams& Params) {
  const TIEICC* icc = Params.InputICCProfileIfAny();
  if (icc != nullptr && icc->IsValid() && !icc->IsApplied()) AddICCProfileMarkers(Params);
  TIEMarkerList& list = Params.JPEG_MarkerList();
  list.Sort();
  for (int i = 0; i < list.Count(); ++i) {
    // The codec writes its own Adobe segment when the colour space needs one.
    if (list.MarkerType(i) == kAPP14) continue;
    engine.Comp_WriteMarker(list.MarkerType(i), list.MarkerData(i).data(),
                            static_cast<std::uint16_t>(list.MarkerLength(i)));
  }
}

void SwapToRGB(const std::uint8_t* bgr, std::uint8_t* rgb, int W) {
  for (int x = 0; x < W; ++x, bgr += 3, rgb += 3) {
    rgb[0] = bgr[2];
    rgb[1] = bgr[1];
    rgb[2] = bgr[0];
  }
}

// Feeds the rows of Work one at a time; stops on an abort.
void WriteRows(TIEGenericJPEG& engine, TIEBitmap& Work, const TColorSetup& cs, bool PlainInks,
               TProgressRec& Progress, const TIEAbortFlag& aborting) {
  const int W = Work.Width();
  const unsigned H = static_cast<unsigned>(Work.Height());
  // The built-in engine reads B, G, R itself; another one gets R, G, B rows
  // except for grey output, which it takes as stored.
  const bool cmyk = cs.InColorSpace == IEJCS_CMYK;
  const bool swap = !cmyk && !engine.ReadsBGRInput() && cs.JpegColorSpace != IEJCS_GRAYSCALE;
  std::vector<std::uint8_t> row;
  if (cmyk) row.resize(static_cast<std::size_t>(W) * 4);
  if (swap) row.resize(static_cast<std::size_t>(W) * 3);
  const TIEConvertColorFunction convert = GlobalSettings()->ConvertColorFunction();

  // Progress is in percent: for H = 400, per1 is 0.25, so after 200 rows per is 50.
  Progress.per1 = 100.0 / static_cast<double>(H);
  Progress.val = 0;
  int last = -1;
  int i = 0;
  // The loop follows the engine's own row counter; i advances by the rows the codec actually took.
  while (engine.Comp_GetNextScanlineIndex() < H) {
    std::uint8_t* line = Work.ScanLine(i);
    if (cmyk) {
      // CMYK rows are converted from the bitmap's B, G, R row; with PlainInks each byte is then
      // inverted, 0 becoming 255.
      convert(line, iecmsBGR, row.data(), iecmsCMYK, W, nullptr);
      if (PlainInks)
        for (std::uint8_t& v : row) v = static_cast<std::uint8_t>(~v);
      line = row.data();
    } else if (swap) {
      SwapToRGB(line, row.data(), W);
      line = row.data();
    }
    const unsigned n = engine.Comp_WriteScanlines(&line, 1);
    i += static_cast<int>(n);
    Progress.val += static_cast<std::int32_t>(n);
    const int per = static_cast<int>(Progress.val * Progress.per1);
    if (!ReportProgress(Progress, per, last)) break;
    // Also stop when the record has no flag of its own (ours was raised) or
    // when the codec took nothing (it cannot suspend on our destination).
    if (aborting.load(std::memory_order_relaxed) || n == 0) break;
  }
}

}  // namespace

// For a 70000-byte profile count is 3, and the chunks carry 32000, 32000 and 6000 bytes, each
// marker 14 bytes longer. An empty profile gives count 0, so the old APP2 markers are deleted and
// nothing is added.
void AddICCProfileMarkers(TIOParams& Params) {
  TIEMarkerList& list = Params.JPEG_MarkerList();
  list.DeleteMarkerInstances(kAPP2);
  const std::span<const std::uint8_t> raw = Params.InputICCProfile().Raw();
  const std::size_t count = (raw.size() + kICCChunk - 1) / kICCChunk;
  // The sequence and count bytes are 8-bit: a profile needing more than 255
  // chunks cannot be embedded.
  if (count > 255) throw EIEException("ICC profile too large to embed in a JPEG stream");
  std::vector<std::uint8_t> buffer(kICCHeader + kICCChunk);
  // Copies the eleven letters plus the terminating zero into bytes 0 to 11.
  std::memcpy(buffer.data(), "ICC_PROFILE", 12);
  for (std::size_t k = 1; k <= count; ++k) {
    const std::size_t offset = (k - 1) * kICCChunk;
    const std::size_t n = std::min(kICCChunk, raw.size() - offset);
    // Sequence numbers start at 1; byte 13 repeats the total in every chunk.
    buffer[12] = static_cast<std::uint8_t>(k);
    buffer[13] = static_cast<std::uint8_t>(count);
    std::memcpy(buffer.data() + kICCHeader, raw.data() + offset, n);
    list.AddMarker(kAPP2, buffer.data(), n + kICCHeader);
  }
}

void EncodeJPEG(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                bool PlainInks) {
  // The record may come without a flag; a stop then raises ours, so the
  // encoding still stops and the caller still hears of it.
  TIEAbortFlag ownFlag{false};
  TIEAbortFlag* const callers = Progress.Aborting;
  TIEAbortFlag* const aborting = callers != nullptr ? callers : &ownFlag;
  // A flag already raised stops everything before any engine or stream work.
  if (aborting->load())
    throw EIEAborted("EncodeJPEG: the abort flag was raised before the start; nothing was written");
  // The chosen flag is lent to Progress for the encoding; the caller's pointer is put back on both
  // the normal and the exception path.
  Progress.Aborting = aborting;
  try {
    detail::EncodeJPEGFlagged(Stream, Bitmap, Params, Progress, PlainInks);
  } catch (...) {
    Progress.Aborting = callers;
    throw;
  }
  Progress.Aborting = callers;
  ThrowIfStopped(aborting, "EncodeJPEG");
}

// Expects a non-null Progress.Aborting, as EncodeJPEG arranges. Failures found before
// configuration are recorded with Fail and the function returns normally; engine exceptions are
// kept, the flag raised, and rethrown after every engine resource is freed.
void detail::EncodeJPEGFlagged(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                               bool PlainInks) {
  IERegisterExtJPEGProbe();
  const TIEImagingEngine choice = GlobalSettings()->ActiveJPEGEngine(false);
  TIEAbortFlag* const aborting = Progress.Aborting;

  const int W = Bitmap.Width();
  const int H = Bitmap.Height();
  if (W == 0 || H == 0) {
    aborting->Fail(
        std::make_exception_ptr(EIEException("EncodeJPEG: the image is empty (" + std::to_string(W) + " x " +
                                             std::to_string(H) + "); nothing was written")));
    return;
  }
  std::unique_ptr<TIEGenericJPEG> engine = CreateJPEGEngine(choice);
  if (!engine) {  // the Windows Imaging Component does not exist here
    aborting->Fail(std::make_exception_ptr(
        EIEException("EncodeJPEG: the chosen JPEG engine does not exist on this system")));
    return;
  }

  // These calls sit outside the try, so a failure here propagates at once and the engine's
  // destructor releases what was created.
  engine->Comp_AllocCompStruct();
  engine->CreateErrorManager(aborting);
  engine->Comp_SetErrorManager();
  engine->Comp_CreateCompress();
  engine->Comp_SetupWriteStream(Stream, aborting);

  bool stateSaved = false;
  std::unique_ptr<TIEBitmap> copy;
  std::exception_ptr error;
  try {
    // Alpha is removed in place, so the state is saved first and restored at the end.
    if (Bitmap.HasAlphaChannel(false)) {
      Bitmap.SaveState();
      stateSaved = true;
      Bitmap.RemoveAlphaChannel(true, clWhite);
    }
    TIEBitmap* work = &Bitmap;
    if (Bitmap.PixelFormat() != ie24RGB) {
      copy = std::make_unique<TIEBitmap>();
      copy->AssignEx(Bitmap, false);
      copy->SetPixelFormat(ie24RGB);
      // A copy whose size or format did not come out as requested counts as a storage failure; the
      // raised flag then skips the encoding.
      if (copy->Width() != W || copy->Height() != H || copy->PixelFormat() != ie24RGB)
        aborting->Fail(std::make_exception_ptr(
            EIEException("EncodeJPEG: not enough storage for the RGB copy of the " + std::to_string(W) +
                         " x " + std::to_string(H) + " image; nothing was written")));
      work = copy.get();
    }
    if (!aborting->load()) {
      const TColorSetup cs = ColorSetupFor(Params.JPEG_ColorSpace());
      SetUp(*engine, Params, cs, W, H);
      WriteMarkers(*engine, Params);
      WriteRows(*engine, *work, cs, PlainInks, Progress, *aborting);
    }
  } catch (...) {
    error = std::current_exception();
    aborting->store(true);
  }

  // Finish runs only after a complete, unaborted feed; otherwise the compressor is destroyed
  // without finishing.
  if (!error && !aborting->load()) {
    try {
      engine->Comp_FinishCompress();
    } catch (...) {
      error = std::current_exception();
      aborting->store(true);
    }
  }
  // Teardown runs on every path, in reverse order of setup.
  engine->Comp_DestroyCompress();
  copy.reset();
  engine->Comp_CleanupWriteStream();
  engine->FreeErrorManager();
  engine->Comp_FreeCompStruct();
  if (stateSaved) Bitmap.RestoreState();
  engine.reset();
  if (error) std::rethrow_exception(error);
}

}  // namespace ie
