// The engine that forwards to the external codec library, and the choice
// of engine.
#include <string>

#include "jpeg/detail/engine.h"

namespace ie {

namespace {

// Converts each flag to the library's own boolean type.
TIEExtBool ExtBool(bool Value) { return Value ? IEExtTrue : IEExtFalse; }

// Any nonzero status throws: status 5 from "Comp_SetQuality" gives "External JPEG library:
// Comp_SetQuality failed (#5)", followed by the library's last error text when that is non-empty.
void Check(TIEExtLib& Library, TIEExtStatus Status, const char* Operation) {
  if (Status == 0) return;
  const char* detail = Library.LastError();
  std::string message =
      std::string("External JPEG library: ") + Operation + " failed (#" + std::to_string(Status) + ")";
  if (detail != nullptr && *detail != '\0') message += std::string(": ") + detail;
  throw EIEJpegException(message);
}

}  // namespace

TIEExtJPEG::TIEExtJPEG() = default;

TIEExtJPEG::TIEExtJPEG(TIEExtLib* Library) : fLibrary(Library) {}

TIEExtJPEG::~TIEExtJPEG() {
  // Release whatever the driver did not free; release failures are ignored.
  if (fCompressor != nullptr) fCompressor->Release();
  if (fStream != nullptr) fStream->Release();
  if (fErrorManager != nullptr) fErrorManager->Release();
}

// Resolves the library on first use. When the lookup yields null, every call that needs the
// library throws the missing-library message.
TIEExtLib& TIEExtJPEG::Library() {
  if (fLibrary == nullptr) fLibrary = IEExtLibrary();
  if (fLibrary == nullptr) throw EIEJpegException(IEExtLibraryMissingMessage());
  return *fLibrary;
}

// Throws until Comp_AllocCompStruct has stored a compressor, so every Comp_ setter depends on that
// call coming first.
TIEExtJPEGCompressor& TIEExtJPEG::Compressor() {
  if (fCompressor == nullptr) throw EIEJpegException("External JPEG library: no compressor");
  return *fCompressor;
}

// Nothing is stored when the library fails to make a manager.
void TIEExtJPEG::CreateErrorManager(TIEAbortFlag* /*Aborting*/) {
  // The library reports write failures as failing calls, not through the flag.
  TIEExtLib& lib = Library();
  TIEExtJPEGErrorManager* em = nullptr;
  Check(lib, lib.CreateJPEGErrorManager(&em), "CreateErrorManager");
  fErrorManager = em;
}

// Later calls do nothing, since the pointer is cleared after release.
void TIEExtJPEG::FreeErrorManager() {
  if (fErrorManager == nullptr) return;
  fErrorManager->Release();
  fErrorManager = nullptr;
}

// The compressor is stored before its AllocCompStruct status is checked, so a failure there still
// leaves it for Comp_FreeCompStruct or the destructor to release.
void TIEExtJPEG::Comp_AllocCompStruct() {
  TIEExtLib& lib = Library();
  TIEExtJPEGCompressor* c = nullptr;
  Check(lib, lib.CreateJPEGCompressor(&c), "CreateJPEGCompressor");
  fCompressor = c;
  Check(lib, c->AllocCompStruct(), "Comp_AllocCompStruct");
}

// Frees the library's compression structure before dropping the compressor reference; does nothing
// without a compressor.
void TIEExtJPEG::Comp_FreeCompStruct() {
  if (fCompressor == nullptr) return;
  fCompressor->FreeCompStruct();
  fCompressor->Release();
  fCompressor = nullptr;
}

// Passes whatever CreateErrorManager stored, so that call must come first.
void TIEExtJPEG::Comp_SetErrorManager() {
  Check(Library(), Compressor().SetErrorManager(fErrorManager), "Comp_SetErrorManager");
}
void TIEExtJPEG::Comp_CreateCompress() {
  Check(Library(), Compressor().CreateCompress(), "Comp_CreateCompress");
}
// Unlike the other Comp_ calls, no status is checked here.
void TIEExtJPEG::Comp_DestroyCompress() {
  if (fCompressor != nullptr) fCompressor->DestroyCompress();
}

// The provider adapts the TStream for the library and is owned by this engine. fStream is stored
// before the compressor's setup is checked, so Comp_CleanupWriteStream releases it either way.
void TIEExtJPEG::Comp_SetupWriteStream(TStream& Stream, TIEAbortFlag* /*Aborting*/) {
  TIEExtLib& lib = Library();
  fStreamProvider = std::make_unique<TIEVCLStreamProvider>(Stream);
  TIEExtStream* s = nullptr;
  Check(lib, lib.CreateStream(fStreamProvider.get(), static_cast<std::int32_t>(IEJpegOutputBufferSize), &s),
        "CreateStream");
  fStream = s;
  Check(lib, Compressor().SetupWriteStream(s), "Comp_SetupWriteStream");
}

// Detaches the compressor first, then releases the library stream, and only then drops the
// provider that the stream wrote through.
void TIEExtJPEG::Comp_CleanupWriteStream() {
  if (fCompressor != nullptr) fCompressor->CleanupWriteStream();
  if (fStream != nullptr) fStream->Release();
  fStream = nullptr;
  fStreamProvider.reset();
}

void TIEExtJPEG::Comp_SetImageWidth(unsigned ImageWidth) {
  Check(Library(), Compressor().SetImageWidth(ImageWidth), "Comp_SetImageWidth");
}
void TIEExtJPEG::Comp_SetImageHeight(unsigned ImageHeight) {
  Check(Library(), Compressor().SetImageHeight(ImageHeight), "Comp_SetImageHeight");
}
void TIEExtJPEG::Comp_SetInputComponents(int InputComponents) {
  Check(Library(), Compressor().SetInputComponents(InputComponents), "Comp_SetInputComponents");
}
void TIEExtJPEG::Comp_SetInColorSpace(IEJ_COLOR_SPACE ColorSpace) {
  Check(Library(), Compressor().SetInColorSpace(ColorSpace), "Comp_SetInColorSpace");
}
void TIEExtJPEG::Comp_SetColorSpace(IEJ_COLOR_SPACE ColorSpace) {
  Check(Library(), Compressor().SetColorSpace(ColorSpace), "Comp_SetColorSpace");
}
void TIEExtJPEG::Comp_SetDefaults() { Check(Library(), Compressor().SetDefaults(), "Comp_SetDefaults"); }
void TIEExtJPEG::Comp_SetDensityUnit(std::uint8_t DensityUnit) {
  Check(Library(), Compressor().SetDensityUnit(DensityUnit), "Comp_SetDensityUnit");
}
void TIEExtJPEG::Comp_SetXDensity(std::uint16_t XDensity) {
  Check(Library(), Compressor().SetXDensity(XDensity), "Comp_SetXDensity");
}
void TIEExtJPEG::Comp_SetYDensity(std::uint16_t YDensity) {
  Check(Library(), Compressor().SetYDensity(YDensity), "Comp_SetYDensity");
}
void TIEExtJPEG::Comp_SetDCTMethod(IEJ_DCT_METHOD DCTMethod) {
  Check(Library(), Compressor().SetDCTMethod(DCTMethod), "Comp_SetDCTMethod");
}
void TIEExtJPEG::Comp_SetOptimizeCoding(bool OptimizeCoding) {
  Check(Library(), Compressor().SetOptimizeCoding(ExtBool(OptimizeCoding)), "Comp_SetOptimizeCoding");
}
void TIEExtJPEG::Comp_SetSmoothingFactor(int SmoothingFactor) {
  Check(Library(), Compressor().SetSmoothingFactor(SmoothingFactor), "Comp_SetSmoothingFactor");
}
void TIEExtJPEG::Comp_SetQuality(int Quality, bool Baseline) {
  Check(Library(), Compressor().SetQuality(Quality, ExtBool(Baseline)), "Comp_SetQuality");
}
void TIEExtJPEG::Comp_SetSampleFactor(int ComponentIndex, int H, int V) {
  Check(Library(), Compressor().SetSampleFactor(ComponentIndex, H, V), "Comp_SetSampleFactor");
}
void TIEExtJPEG::Comp_SetWriteJFIFHeader(bool WriteJFIFHeader) {
  Check(Library(), Compressor().SetWriteJFIFHeader(ExtBool(WriteJFIFHeader)), "Comp_SetWriteJFIFHeader");
}
void TIEExtJPEG::Comp_SimpleProgression() {
  Check(Library(), Compressor().SimpleProgression(), "Comp_SimpleProgression");
}
void TIEExtJPEG::Comp_StartCompress(bool WriteAllTables) {
  Check(Library(), Compressor().StartCompress(ExtBool(WriteAllTables)), "Comp_StartCompress");
}
void TIEExtJPEG::Comp_WriteMarker(int MarkerID, const std::uint8_t* MarkerPtr, std::uint16_t MarkerLength) {
  Check(Library(), Compressor().WriteMarker(MarkerID, MarkerPtr, MarkerLength), "Comp_WriteMarker");
}
unsigned TIEExtJPEG::Comp_GetNextScanlineIndex() {
  std::uint32_t index = 0;
  Check(Library(), Compressor().GetNextScanlineIndex(&index), "Comp_GetNextScanlineIndex");
  return index;
}
// Returns the rows the library reports as taken, which may be fewer than MaxLines.
unsigned TIEExtJPEG::Comp_WriteScanlines(std::uint8_t* const* Scanlines, unsigned MaxLines) {
  std::uint32_t written = 0;
  Check(Library(), Compressor().WriteScanlines(Scanlines, MaxLines, &written), "Comp_WriteScanlines");
  return written;
}
void TIEExtJPEG::Comp_FinishCompress() {
  Check(Library(), Compressor().FinishCompress(), "Comp_FinishCompress");
}

// Picks the engine by setting: the native engine, null for WIC, and the external engine for any
// other value. The external engine does not load its library here, so a missing library shows up
// as an exception from its first call.
std::unique_ptr<TIEGenericJPEG> CreateJPEGEngine(TIEImagingEngine Engine) {
  switch (Engine) {
    case ieenNative:
      return std::make_unique<TIENativeJPEG>();
    case ieenWIC:
      return nullptr;
    default:
      return std::make_unique<TIEExtJPEG>();
  }
}

}  // namespace ie
