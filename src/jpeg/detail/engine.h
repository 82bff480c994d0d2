// JPEG codec engines: the operation set the encoder driver calls, the
// built-in engine over libjpeg and the engine that forwards to the optional
// external codec library.
#pragma once

#include <cstdint>
#include <memory>

#include <imaging/image/global_settings.h>
#include <imaging/streams/progress.h>
#include <imaging/streams/stream.h>
#include "jpeg/detail/ext_library.h"

namespace ie {

/// Colour spaces, equal to libjpeg's J_COLOR_SPACE values.
enum IEJ_COLOR_SPACE : int {
  IEJCS_UNKNOWN = 0,
  IEJCS_GRAYSCALE = 1,
  IEJCS_RGB = 2,
  IEJCS_YCbCr = 3,
  IEJCS_CMYK = 4,
  IEJCS_YCCK = 5,
};

/// DCT methods, equal to libjpeg's J_DCT_METHOD values.
enum IEJ_DCT_METHOD : int { IEJDCT_ISLOW = 0, IEJDCT_IFAST = 1, IEJDCT_FLOAT = 2 };

/// Size of the output buffer between the codec and the target stream.
inline constexpr std::size_t IEJpegOutputBufferSize = 65536;

/// One codec engine: one operation per codec step of a compression. An
/// engine serves one encoding and is used by one thread.
///
/// Operations run in the order EncodeJPEG calls them; each stands for the
/// libjpeg call or field of the same meaning. A codec error raises
/// EIEJpegException from the operation in which it happened (after the
/// Aborting flag has been set); the codec is then only fit for
/// Comp_DestroyCompress and the clean-up operations, which never raise.
/// (The decompression and lossless-transform operations of the family serve
/// readers that this system does not have and are not declared.)
class TIEGenericJPEG {
 public:
  TIEGenericJPEG() = default;
  TIEGenericJPEG(const TIEGenericJPEG&) = delete;
  TIEGenericJPEG& operator=(const TIEGenericJPEG&) = delete;
  virtual ~TIEGenericJPEG() = default;

  /// Makes the error manager; Aborting (may be null) is raised on any codec
  /// error and on a short write.
  virtual void CreateErrorManager(TIEAbortFlag* Aborting) = 0;
  virtual void FreeErrorManager() = 0;

  virtual void Comp_AllocCompStruct() = 0;
  virtual void Comp_FreeCompStruct() = 0;
  virtual void Comp_SetErrorManager() = 0;
  virtual void Comp_CreateCompress() = 0;
  virtual void Comp_DestroyCompress() = 0;
  /// Output goes to Stream (borrowed until Comp_CleanupWriteStream) in
  /// blocks of IEJpegOutputBufferSize bytes.
  virtual void Comp_SetupWriteStream(TStream& Stream, TIEAbortFlag* Aborting) = 0;
  virtual void Comp_CleanupWriteStream() = 0;
  virtual void Comp_SetImageWidth(unsigned ImageWidth) = 0;
  virtual void Comp_SetImageHeight(unsigned ImageHeight) = 0;
  virtual void Comp_SetInputComponents(int InputComponents) = 0;
  virtual void Comp_SetInColorSpace(IEJ_COLOR_SPACE ColorSpace) = 0;
  virtual void Comp_SetColorSpace(IEJ_COLOR_SPACE ColorSpace) = 0;
  virtual void Comp_SetDefaults() = 0;
  virtual void Comp_SetDensityUnit(std::uint8_t DensityUnit) = 0;
  virtual void Comp_SetXDensity(std::uint16_t XDensity) = 0;
  virtual void Comp_SetYDensity(std::uint16_t YDensity) = 0;
  virtual void Comp_SetDCTMethod(IEJ_DCT_METHOD DCTMethod) = 0;
  virtual void Comp_SetOptimizeCoding(bool OptimizeCoding) = 0;
  virtual void Comp_SetSmoothingFactor(int SmoothingFactor) = 0;
  virtual void Comp_SetQuality(int Quality, bool Baseline) = 0;
  virtual void Comp_SetSampleFactor(int ComponentIndex, int H, int V) = 0;
  virtual void Comp_SetWriteJFIFHeader(bool WriteJFIFHeader) = 0;
  virtual void Comp_SimpleProgression() = 0;
  virtual void Comp_StartCompress(bool WriteAllTables) = 0;
  virtual void Comp_WriteMarker(int MarkerID, const std::uint8_t* MarkerPtr, std::uint16_t MarkerLength) = 0;
  virtual unsigned Comp_GetNextScanlineIndex() = 0;
  /// Hands up to MaxLines rows to the codec; returns the rows accepted. The
  /// codec only reads the rows.
  virtual unsigned Comp_WriteScanlines(std::uint8_t* const* Scanlines, unsigned MaxLines) = 0;
  virtual void Comp_FinishCompress() = 0;

  /// True when the codec takes B, G, R rows for its colour transforms
  /// itself (the built-in engine); otherwise rows must be swapped to R, G, B.
  virtual bool ReadsBGRInput() const = 0;
};

namespace detail {
struct TIENativeJPEGState;
}

/// The built-in engine: libjpeg (API version 62) in the process, writing
/// through a 65536-byte buffer straight into the target stream.
///
/// Codec errors leave libjpeg through its error exit, which long-jumps back
/// into the operation that called the codec; no C++ exception crosses the
/// codec's frames. An exception raised by the target stream is kept and
/// raised again from that operation. A short write raises Aborting and the
/// rest of the output is dropped, so the stream holds exactly what it
/// accepted.
class TIENativeJPEG : public TIEGenericJPEG {
 public:
  TIENativeJPEG();
  ~TIENativeJPEG() override;

  void CreateErrorManager(TIEAbortFlag* Aborting) override;
  void FreeErrorManager() override;
  void Comp_AllocCompStruct() override;
  void Comp_FreeCompStruct() override;
  void Comp_SetErrorManager() override;
  void Comp_CreateCompress() override;
  void Comp_DestroyCompress() override;
  void Comp_SetupWriteStream(TStream& Stream, TIEAbortFlag* Aborting) override;
  void Comp_CleanupWriteStream() override;
  void Comp_SetImageWidth(unsigned ImageWidth) override;
  void Comp_SetImageHeight(unsigned ImageHeight) override;
  void Comp_SetInputComponents(int InputComponents) override;
  void Comp_SetInColorSpace(IEJ_COLOR_SPACE ColorSpace) override;
  void Comp_SetColorSpace(IEJ_COLOR_SPACE ColorSpace) override;
  void Comp_SetDefaults() override;
  void Comp_SetDensityUnit(std::uint8_t DensityUnit) override;
  void Comp_SetXDensity(std::uint16_t XDensity) override;
  void Comp_SetYDensity(std::uint16_t YDensity) override;
  void Comp_SetDCTMethod(IEJ_DCT_METHOD DCTMethod) override;
  void Comp_SetOptimizeCoding(bool OptimizeCoding) override;
  void Comp_SetSmoothingFactor(int SmoothingFactor) override;
  void Comp_SetQuality(int Quality, bool Baseline) override;
  void Comp_SetSampleFactor(int ComponentIndex, int H, int V) override;
  void Comp_SetWriteJFIFHeader(bool WriteJFIFHeader) override;
  void Comp_SimpleProgression() override;
  void Comp_StartCompress(bool WriteAllTables) override;
  void Comp_WriteMarker(int MarkerID, const std::uint8_t* MarkerPtr, std::uint16_t MarkerLength) override;
  unsigned Comp_GetNextScanlineIndex() override;
  unsigned Comp_WriteScanlines(std::uint8_t* const* Scanlines, unsigned MaxLines) override;
  void Comp_FinishCompress() override;
  bool ReadsBGRInput() const override { return true; }

  /// Warnings the codec has emitted.
  int GetNumWarnings() const;

 private:
  std::unique_ptr<detail::TIENativeJPEGState> fState;
};

/// The engine that forwards every operation to the external codec library.
/// Allocation raises EIEJpegException with the missing-library message when
/// the library is absent or of another version. A failing library call
/// raises EIEJpegException at that call.
class TIEExtJPEG : public TIEGenericJPEG {
 public:
  TIEExtJPEG();
  /// Uses Library instead of the one found beside the program (not owned;
  /// must outlive the engine). For tests.
  explicit TIEExtJPEG(TIEExtLib* Library);
  ~TIEExtJPEG() override;

  void CreateErrorManager(TIEAbortFlag* Aborting) override;
  void FreeErrorManager() override;
  void Comp_AllocCompStruct() override;
  void Comp_FreeCompStruct() override;
  void Comp_SetErrorManager() override;
  void Comp_CreateCompress() override;
  void Comp_DestroyCompress() override;
  void Comp_SetupWriteStream(TStream& Stream, TIEAbortFlag* Aborting) override;
  void Comp_CleanupWriteStream() override;
  void Comp_SetImageWidth(unsigned ImageWidth) override;
  void Comp_SetImageHeight(unsigned ImageHeight) override;
  void Comp_SetInputComponents(int InputComponents) override;
  void Comp_SetInColorSpace(IEJ_COLOR_SPACE ColorSpace) override;
  void Comp_SetColorSpace(IEJ_COLOR_SPACE ColorSpace) override;
  void Comp_SetDefaults() override;
  void Comp_SetDensityUnit(std::uint8_t DensityUnit) override;
  void Comp_SetXDensity(std::uint16_t XDensity) override;
  void Comp_SetYDensity(std::uint16_t YDensity) override;
  void Comp_SetDCTMethod(IEJ_DCT_METHOD DCTMethod) override;
  void Comp_SetOptimizeCoding(bool OptimizeCoding) override;
  void Comp_SetSmoothingFactor(int SmoothingFactor) override;
  void Comp_SetQuality(int Quality, bool Baseline) override;
  void Comp_SetSampleFactor(int ComponentIndex, int H, int V) override;
  void Comp_SetWriteJFIFHeader(bool WriteJFIFHeader) override;
  void Comp_SimpleProgression() override;
  void Comp_StartCompress(bool WriteAllTables) override;
  void Comp_WriteMarker(int MarkerID, const std::uint8_t* MarkerPtr, std::uint16_t MarkerLength) override;
  unsigned Comp_GetNextScanlineIndex() override;
  unsigned Comp_WriteScanlines(std::uint8_t* const* Scanlines, unsigned MaxLines) override;
  void Comp_FinishCompress() override;
  bool ReadsBGRInput() const override { return false; }

 private:
  TIEExtLib& Library();
  TIEExtJPEGCompressor& Compressor();

  TIEExtLib* fLibrary = nullptr;
  TIEExtJPEGCompressor* fCompressor = nullptr;
  TIEExtJPEGErrorManager* fErrorManager = nullptr;
  TIEExtStream* fStream = nullptr;
  std::unique_ptr<TIEVCLStreamProvider> fStreamProvider;
};

/// The engine for a resolved engine choice: TIENativeJPEG for ieenNative,
/// TIEExtJPEG for every other value but ieenWIC, for which there is none
/// on this platform (null).
std::unique_ptr<TIEGenericJPEG> CreateJPEGEngine(TIEImagingEngine Engine);

}  // namespace ie
