// The optional external codec library: the objects it exports, and the
// search for it beside the program.
#pragma once

#include <cstdint>
#include <string>

#include <imaging/streams/stream.h>

namespace ie {

/// The library version this build works with, as file version and as the
/// version its root object reports.
inline constexpr const char* IEExtLibExpectedVersion = "8.0.0.2";

/// Result of every library call: 0 success, anything else failure.
using TIEExtStatus = std::int32_t;
/// Booleans cross into the library as 32-bit values: all bits set for true.
using TIEExtBool = std::int32_t;
inline constexpr TIEExtBool IEExtTrue = -1;
inline constexpr TIEExtBool IEExtFalse = 0;

/// The program's side of a stream handed to the library: forwards to a
/// TStream (borrowed).
class TIEVCLStreamProvider {
 public:
  explicit TIEVCLStreamProvider(TStream& Stream) : fStream(Stream) {}
  virtual ~TIEVCLStreamProvider() = default;
  /// Bytes accepted; never throws (a failing stream accepts 0).
  virtual std::int64_t Write(const void* Buffer, std::int64_t Count) noexcept;
  virtual std::int64_t Read(void* Buffer, std::int64_t Count) noexcept;
  /// New position, or -1 on failure. Origin: 0 begin, 1 current, 2 end.
  virtual std::int64_t Seek(std::int64_t Offset, int Origin) noexcept;

 private:
  TStream& fStream;
};

/// A stream object made by the library around a provider.
class TIEExtStream {
 public:
  virtual TIEExtStatus Release() = 0;

 protected:
  ~TIEExtStream() = default;
};

/// The library's error manager.
class TIEExtJPEGErrorManager {
 public:
  virtual TIEExtStatus Release() = 0;

 protected:
  ~TIEExtJPEGErrorManager() = default;
};

/// The library's compressor: one operation per compression step, each with
/// the meaning of the engine operation of the same name.
class TIEExtJPEGCompressor {
 public:
  virtual TIEExtStatus AllocCompStruct() = 0;
  virtual TIEExtStatus FreeCompStruct() = 0;
  virtual TIEExtStatus SetErrorManager(TIEExtJPEGErrorManager* ErrorManager) = 0;
  virtual TIEExtStatus CreateCompress() = 0;
  virtual TIEExtStatus DestroyCompress() = 0;
  virtual TIEExtStatus SetupWriteStream(TIEExtStream* Stream) = 0;
  virtual TIEExtStatus CleanupWriteStream() = 0;
  virtual TIEExtStatus SetImageWidth(std::uint32_t ImageWidth) = 0;
  virtual TIEExtStatus SetImageHeight(std::uint32_t ImageHeight) = 0;
  virtual TIEExtStatus SetInputComponents(std::int32_t InputComponents) = 0;
  virtual TIEExtStatus SetInColorSpace(std::int32_t ColorSpace) = 0;
  virtual TIEExtStatus SetColorSpace(std::int32_t ColorSpace) = 0;
  virtual TIEExtStatus SetDefaults() = 0;
  virtual TIEExtStatus SetDensityUnit(std::uint8_t DensityUnit) = 0;
  virtual TIEExtStatus SetXDensity(std::uint16_t XDensity) = 0;
  virtual TIEExtStatus SetYDensity(std::uint16_t YDensity) = 0;
  virtual TIEExtStatus SetDCTMethod(std::int32_t DCTMethod) = 0;
  virtual TIEExtStatus SetOptimizeCoding(TIEExtBool OptimizeCoding) = 0;
  virtual TIEExtStatus SetSmoothingFactor(std::int32_t SmoothingFactor) = 0;
  virtual TIEExtStatus SetQuality(std::int32_t Quality, TIEExtBool Baseline) = 0;
  virtual TIEExtStatus SetSampleFactor(std::int32_t ComponentIndex, std::int32_t H, std::int32_t V) = 0;
  virtual TIEExtStatus SetWriteJFIFHeader(TIEExtBool WriteJFIFHeader) = 0;
  virtual TIEExtStatus SimpleProgression() = 0;
  virtual TIEExtStatus StartCompress(TIEExtBool WriteAllTables) = 0;
  virtual TIEExtStatus WriteMarker(std::int32_t MarkerID, const std::uint8_t* MarkerPtr,
                                   std::uint16_t MarkerLength) = 0;
  virtual TIEExtStatus GetNextScanlineIndex(std::uint32_t* Index) = 0;
  virtual TIEExtStatus WriteScanlines(std::uint8_t* const* Scanlines, std::uint32_t MaxLines,
                                      std::uint32_t* Written) = 0;
  virtual TIEExtStatus FinishCompress() = 0;
  virtual TIEExtStatus Release() = 0;

 protected:
  ~TIEExtJPEGCompressor() = default;
};

/// The library's root object, made by its entry point "iev_VARov_create"
/// (extern "C", no arguments, returns TIEExtLib*). It lives as long as the
/// library stays loaded, that is until the process ends.
class TIEExtLib {
 public:
  /// The version the library reports, as "major.minor.release.build".
  virtual const char* Version() = 0;
  virtual TIEExtStatus CreateJPEGCompressor(TIEExtJPEGCompressor** Compressor) = 0;
  virtual TIEExtStatus CreateJPEGErrorManager(TIEExtJPEGErrorManager** ErrorManager) = 0;
  /// A stream object over Provider (borrowed) with an output buffer of
  /// BufferSize bytes.
  virtual TIEExtStatus CreateStream(TIEVCLStreamProvider* Provider, std::int32_t BufferSize,
                                    TIEExtStream** Stream) = 0;
  /// Text of the last failure, for messages.
  virtual const char* LastError() = 0;

 protected:
  ~TIEExtLib() = default;
};

/// The loaded library's root object when the library is present and of
/// the expected version, else null. While none is loaded every call
/// searches again, logging to the global DLLLoadingLog; a found library
/// sets bit 0 (iepiExternalJPEG) of the global ActivePlugIns and stays
/// loaded. Thread safe (one process-wide lock).
TIEExtLib* IEExtLibrary();

/// The missing-library message of EIEJpegException.
std::string IEExtLibraryMissingMessage();

/// Registers IEExtLibrary as the global settings' probe for the external
/// library (done once automatically when the JPEG engines are linked in).
void IERegisterExtJPEGProbe();

}  // namespace ie
