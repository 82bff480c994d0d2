// The process-wide switches and defaults of the image machinery.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <imaging/image/params.h>

namespace ie {

enum TIEEXIFMakerNotesHandling : int {
  iemhDiscard,
  iemhDecodeOrDiscardRaw,
  iemhDecodeOrMaintainRaw,
  iemhDecodeAndSaveRaw,
  iemhMaintainRawOnly,
};

enum TIEImagingEngine : std::uint8_t { ieenAuto, ieenNative, ieenDLL, ieenWIC, ieenLegacy };

enum TIEOpSys : int {
  ieosWin95,
  ieosWin98,
  ieosWinME,
  ieosWinNT4,
  ieosWin2000,
  ieosWinXP,
  ieosWin2003,
  ieosWinVista,
  ieosWin7,
  ieosWin8,
  ieosWin10,
  ieosWin11,
  ieosUnknown,
};

/// Colour spaces of the row conversion function.
enum TIECMSColorSpace : int {
  iecmsRGB = 0,
  iecmsBGR,
  iecmsCMYK,
  iecmsCMYK6,
  iecmsCIELab,
  iecmsGray8,
  iecmsGray16,
  iecmsRGB48,
  iecmsRGB48_SE,
  iecmsYCBCR = 9,
};

// TIOJPEGDctMethod and TIOJPEGScale are the parameter set's (image/params.h).
enum TIERAWEmbeddedJpegLoading : int { ierlDefault, ierlAlways, ierlNever };
enum TIERAWInterpolation : int {
  ieRAWInterpolationBilinear,
  ieRAWInterpolationLinear,
  ieRAWInterpolationVNG,
  ieRAWInterpolationPPG,
  ieRAWInterpolationAHD,
};
enum TIEDicomRange : int { iedrAdjust, iedrSetBlackWhite };

/// Converts one row of Count pixels from InputColorSpace to OutputColorSpace.
/// Params is the image's I/O parameter set, or null.
using TIEConvertColorFunction = void (*)(const void* InputScanline, TIECMSColorSpace InputColorSpace,
                                         void* OutputScanline, TIECMSColorSpace OutputColorSpace, int Count,
                                         TIOParams* Params);

/// The built-in converter. From iecmsBGR (3 bytes per pixel) it writes
/// iecmsBGR (copy), iecmsGray8 (weighted by the global grey coefficients),
/// iecmsGray16 (that grey << 8), iecmsCMYK (inverted inks, 255 = no ink,
/// K' = max(R, G, B)) and iecmsCIELab (sRGB, D65; L scaled to 0..255, a and b
/// signed bytes); other targets are left untouched. Any other input is
/// converted to iecmsBGR only. Thread safe.
void IEDefaultConvertColorFunction(const void* InputScanline, TIECMSColorSpace InputColorSpace,
                                   void* OutputScanline, TIECMSColorSpace OutputColorSpace, int Count,
                                   TIOParams* Params);

/// Defaults that seed every new I/O parameter set.
struct TIOParamDefaults {
  bool EnableAdjustOrientation = false;
  bool RAW_AutoAdjustColors = false;
  bool RAW_HalfSize = false;
  bool RAW_GetEmbeddedJpeg = false;
  int RAW_EmbeddedJpegMinWidth = 800;
  int RAW_EmbeddedJpegMinHeight = 800;
  TIERAWEmbeddedJpegLoading RAW_EmbeddedJpegLoading = ierlDefault;
  TIERAWInterpolation RAW_Interpolation = ieRAWInterpolationLinear;
  bool RAW_QuickInterpolate = true;
  bool RAW_UseAutoWB = false;
  bool RAW_UseCameraWB = false;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  int JPEG_Quality = 80;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  bool PSD_LoadLayers = false;
  TIEDicomRange DICOM_Range = iedrAdjust;
};

/// Bit flags of TIEGlobalSettings::ActivePlugIns.
inline constexpr std::uint32_t iepiExternalJPEG = 1;

/// The settings object. Exactly one instance is authoritative: the
/// process-wide one reached through GlobalSettings(), created on first use
/// (or by IEInitialize) and freed at program end. Any further instance is a
/// window onto it: every read and write is forwarded to the process-wide
/// instance.
///
/// Threads: the settings are plain fields. Write them before worker threads
/// start; afterwards they may be read from any thread. The stored active
/// JPEG engine, ActivePlugIns and DLLLoadingLog may be written concurrently.
class TIEGlobalSettings {
 public:
  /// Makes a settings object. When no instance exists yet the process-wide
  /// one is created first, so the new instance forwards to it. Owner is kept
  /// for the caller and not otherwise used.
  explicit TIEGlobalSettings(void* Owner = nullptr);
  ~TIEGlobalSettings();
  TIEGlobalSettings(const TIEGlobalSettings&) = delete;
  TIEGlobalSettings& operator=(const TIEGlobalSettings&) = delete;

  bool Authoritative() const { return fAuthoritative; }
  void* Owner() const { return fOwner; }

  std::int64_t DefMinFileSize() const { return A()->fDefMinFileSize; }
  void SetDefMinFileSize(std::int64_t v) { A()->fDefMinFileSize = v; }
  bool AutoLocateOnDisk() const { return A()->fAutoLocateOnDisk; }
  void SetAutoLocateOnDisk(bool v) { A()->fAutoLocateOnDisk = v; }
  bool AutoFragmentBitmap() const { return A()->fAutoFragmentBitmap; }
  void SetAutoFragmentBitmap(bool v) { A()->fAutoFragmentBitmap = v; }
  /// Folder of the temporary files; empty means the system's temporary folder.
  const std::string& TempPath() const { return A()->fTempPath; }
  void SetTempPath(const std::string& v) { A()->fTempPath = v; }
  bool UseDefaultFileExists() const { return A()->fUseDefaultFileExists; }
  void SetUseDefaultFileExists(bool v) { A()->fUseDefaultFileExists = v; }
  std::int32_t RedToGrayCoef() const { return A()->fRedToGrayCoef; }
  void SetRedToGrayCoef(std::int32_t v) { A()->fRedToGrayCoef = v; }
  std::int32_t GreenToGrayCoef() const { return A()->fGreenToGrayCoef; }
  void SetGreenToGrayCoef(std::int32_t v) { A()->fGreenToGrayCoef = v; }
  std::int32_t BlueToGrayCoef() const { return A()->fBlueToGrayCoef; }
  void SetBlueToGrayCoef(std::int32_t v) { A()->fBlueToGrayCoef = v; }
  std::int32_t DefaultDpiX() const { return A()->fDefaultDpiX; }
  void SetDefaultDpiX(std::int32_t v) { A()->fDefaultDpiX = v; }
  std::int32_t DefaultDpiY() const { return A()->fDefaultDpiY; }
  void SetDefaultDpiY(std::int32_t v) { A()->fDefaultDpiY = v; }
  /// The defaults of new parameter sets, owned by the process-wide instance.
  TIOParamDefaults& IOParamDefaults() const { return A()->fIOParamDefaults; }
  std::int32_t ObjectsTIFFTag() const { return A()->fObjectsTIFFTag; }
  void SetObjectsTIFFTag(std::int32_t v) { A()->fObjectsTIFFTag = v; }
  TIEEXIFMakerNotesHandling EXIFMakerNotesHandling() const { return A()->fEXIFMakerNotesHandling; }
  void SetEXIFMakerNotesHandling(TIEEXIFMakerNotesHandling v) { A()->fEXIFMakerNotesHandling = v; }
  TIEConvertColorFunction ConvertColorFunction() const { return A()->fConvertColorFunction; }
  void SetConvertColorFunction(TIEConvertColorFunction v) { A()->fConvertColorFunction = v; }
  bool UseCMYKProfile() const { return A()->fUseCMYKProfile; }
  void SetUseCMYKProfile(bool v) { A()->fUseCMYKProfile = v; }
  bool EnableCMS() const { return A()->fEnableCMS; }
  void SetEnableCMS(bool v) { A()->fEnableCMS = v; }
  bool AutoSetBitDepth() const { return A()->fAutoSetBitDepth; }
  void SetAutoSetBitDepth(bool v) { A()->fAutoSetBitDepth = v; }
  bool UseGDIPlus() const { return A()->fUseGDIPlus; }
  void SetUseGDIPlus(bool v) { A()->fUseGDIPlus = v; }

  /// The requested JPEG engine. Writing it also forgets the resolved engine,
  /// so the next ActiveJPEGEngine request resolves again.
  TIEImagingEngine JPEGEngine() const { return A()->fJPEGEngine; }
  void SetJPEGEngine(TIEImagingEngine v);
  /// The resolved JPEG engine. With Recheck, or while nothing is resolved
  /// yet, resolves from JPEGEngine: ieenLegacy counts as ieenAuto; ieenNative,
  /// ieenDLL and ieenWIC stay; ieenAuto becomes ieenNative on Windows 2000,
  /// XP and 2003, else ieenDLL when the external-library probe says the
  /// library is present, else ieenNative. The result is stored.
  TIEImagingEngine ActiveJPEGEngine(bool Recheck = false);
  /// The stored resolved engine, ieenAuto while unresolved.
  TIEImagingEngine StoredActiveJPEGEngine() const;
  /// Probe used by the resolution for the external codec library (none: the
  /// library counts as absent). Set once at start-up by the JPEG engines.
  using TIEExternalJPEGProbe = bool (*)();
  static void SetExternalJPEGProbe(TIEExternalJPEGProbe Probe);

  std::uint32_t ActivePlugIns() const;
  void SetActivePlugIns(std::uint32_t v);
  /// Adds flags to ActivePlugIns; safe from any thread.
  void IncludeActivePlugIns(std::uint32_t Flags);
  std::string DLLLoadingLog() const;
  void SetDLLLoadingLog(const std::string& v);
  /// Appends Line + CR LF while the log holds at most 2000 characters;
  /// later lines are dropped. Safe from any thread.
  void AppendDLLLoadingLog(const std::string& Line);

  TIEOpSys OpSys() const { return A()->fOpSys; }

  /// Key that only the start-up code can make: constructs the process-wide
  /// instance.
  class TProcessWide {
    TProcessWide() = default;
    friend TIEGlobalSettings* GlobalSettings();
  };
  explicit TIEGlobalSettings(TProcessWide);

 private:
  void Register(bool ProcessWide);
  void SetDefaults();
  TIEGlobalSettings* A() const;

  friend TIEGlobalSettings* GlobalSettings();
  friend void IEInitialize();
  friend void IEFinalize();

  void* fOwner = nullptr;
  bool fAuthoritative = false;

  std::int64_t fDefMinFileSize = -1;
  bool fAutoLocateOnDisk = true;
  bool fAutoFragmentBitmap = true;
  std::string fTempPath;
  bool fUseDefaultFileExists = false;
  std::int32_t fRedToGrayCoef = 21;
  std::int32_t fGreenToGrayCoef = 71;
  std::int32_t fBlueToGrayCoef = 8;
  std::int32_t fDefaultDpiX = 300;
  std::int32_t fDefaultDpiY = 300;
  TIOParamDefaults fIOParamDefaults;
  std::int32_t fObjectsTIFFTag = 40101;
  TIEEXIFMakerNotesHandling fEXIFMakerNotesHandling = iemhDecodeOrDiscardRaw;
  TIEConvertColorFunction fConvertColorFunction = IEDefaultConvertColorFunction;
  bool fUseCMYKProfile = true;
  bool fEnableCMS = false;
  bool fAutoSetBitDepth = false;
  bool fUseGDIPlus = true;
  TIEImagingEngine fJPEGEngine = ieenAuto;
  std::atomic<TIEImagingEngine> fActiveJPEGEngine{ieenAuto};
  std::atomic<std::uint32_t> fActivePlugIns{0};
  mutable std::mutex fDLLLoadingLogLock;
  std::string fDLLLoadingLog;
  TIEOpSys fOpSys = ieosUnknown;
};

/// The process-wide authoritative settings; created on first call (thread
/// safe) when start-up code has not created it yet. Never null until IEFinalize
/// has run its last matching call.
TIEGlobalSettings* GlobalSettings();

/// Start-up code of the image machinery: counted; the first call creates the
/// process-wide settings if none exist. Each call needs a matching
/// IEFinalize; the last one frees the process-wide settings. A library-internal
/// pair runs around the whole program, so calling these is optional.
void IEInitialize();
void IEFinalize();

/// Operating system of the machine as the settings see it: ieosUnknown on
/// anything but Windows.
TIEOpSys IEDetectOpSys();

}  // namespace ie
