/*
 * Holds the process-wide image settings and a default scanline colour converter. A registry behind
 * a recursive mutex tracks each settings object built through the constructors here. The
 * process-wide object, or the first one registered, is authoritative and gets the defaults. Every
 * other object forwards its reads and writes through A() to the process-wide instance, which is
 * published in an atomic pointer. GlobalSettings() creates that instance when it is first needed,
 * IEInitialize and IEFinalize count uses and tear it down on the last release, and a static object
 * runs that pair around main. The JPEG engine is picked lazily and the choice is cached.
 */
#include <imaging/image/global_settings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace ie {

namespace {

// instances lists live objects in the order they registered; processWide owns the shared instance;
// useCount is IEInitialize calls minus IEFinalize calls.
struct TSettingsRegistry {
  // Recursive because IEInitialize holds it while calling GlobalSettings, which locks again, and
  // the new instance's Register locks a third time on the same thread.
  std::recursive_mutex lock;
  std::vector<TIEGlobalSettings*> instances;
  std::unique_ptr<TIEGlobalSettings> processWide;
  int useCount = 0;
};

// Built on first call, at the latest inside gUnitLifetime's constructor, so its construction
// finishes first and it is destroyed after gUnitLifetime; IEFinalize can still use it at exit.
TSettingsRegistry& Registry() {
  static TSettingsRegistry registry;
  return registry;
}

// Null before the first GlobalSettings call and after the last IEFinalize; the release store and
// acquire loads publish a fully built instance.
std::atomic<TIEGlobalSettings*> gGlobalSettings{nullptr};
std::atomic<TIEGlobalSettings::TIEExternalJPEGProbe> gExternalJPEGProbe{nullptr};

// Runs the start-up code before main and the end code after it, so the
// process-wide settings live for the whole program.
struct TIEUnitLifetime {
  TIEUnitLifetime() { IEInitialize(); }
  ~TIEUnitLifetime() { IEFinalize(); }
};
const TIEUnitLifetime gUnitLifetime;

std::uint8_t ClampByte(double v) {
  // NaN fails v > 0 and gives 0; fractions truncate, so 254.9 gives 254.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v);
}

// Values past the ends saturate, so -200 gives -128 and 300 gives 127.
std::int8_t ClampSignedByte(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -128) return -128;
  if (v >= 127) return 127;
  return static_cast<std::int8_t>(v);
}

// sRGB decoding: 255 gives 1.0, and 10 gives about 0.0392 / 12.92 ≈ 0.00304 on the linear segment.
double SRGBToLinear(std::uint8_t c) {
  const double v = c / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }

// Reads B, G, R. Writes L scaled so that 100 becomes 255; a and b are written as signed bytes in
// two's complement. White gives x, y, z ≈ 1, L = 100, so 255, and a and b near 0.
void BGRToLab(const std::uint8_t* bgr, std::uint8_t* lab) {
  const double b = SRGBToLinear(bgr[0]);
  const double g = SRGBToLinear(bgr[1]);
  const double r = SRGBToLinear(bgr[2]);
  // x and z are divided by the reference white, so white maps to 1 on each axis.
  const double x = (0.412453 * r + 0.357580 * g + 0.180423 * b) / 0.95047;
  const double y = 0.212671 * r + 0.715160 * g + 0.072169 * b;
  const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
  const double fx = LabF(x), fy = LabF(y), fz = LabF(z);
  const double l = y > 0.008856 ? 116.0 * fy - 16.0 : 903.3 * y;
  lab[0] = ClampByte(std::trunc(l * 2.55));
  lab[1] = static_cast<std::uint8_t>(ClampSignedByte(std::trunc(500.0 * (fx - fy))));
  lab[2] = static_cast<std::uint8_t>(ClampSignedByte(std::trunc(200.0 * (fy - fz))));
}

// Writes count packed BGR pixels into the layout of out; any other target leaves the output
// untouched. The gray weights are read once per call from the process-wide settings.
void ConvertFromBGR(const std::uint8_t* in, void* outRow, TIECMSColorSpace out, int count) {
  auto* o = static_cast<std::uint8_t*>(outRow);
  const TIEGlobalSettings* gs = GlobalSettings();
  const int rc = gs->RedToGrayCoef(), gc = gs->GreenToGrayCoef(), bc = gs->BlueToGrayCoef();
  // With the default weights 21, 71 and 8, which sum to 100, white gives 255 * 100 / 100 = 255.
  auto gray = [&](const std::uint8_t* p) { return (p[2] * rc + p[1] * gc + p[0] * bc) / 100; };
  switch (out) {
    case iecmsBGR:
      // memmove, so the input and output rows may overlap.
      std::memmove(o, in, static_cast<std::size_t>(count) * 3);
      break;
    case iecmsGray8:
      for (int i = 0; i < count; ++i, in += 3) o[i] = static_cast<std::uint8_t>(gray(in));
      break;
    case iecmsGray16:
      for (int i = 0; i < count; ++i, in += 3) {
        // Gray goes in the high byte: 200 becomes 51200, stored in native byte order.
        const auto v = static_cast<std::uint16_t>(gray(in) << 8);
        std::memcpy(o + 2 * i, &v, 2);
      }
      break;
    case iecmsCMYK:
      // No colour profile is carried: the inverted-ink formula (255 = no ink).
      for (int i = 0; i < count; ++i, in += 3, o += 4) {
        const int b = in[0], g = in[1], r = in[2];
        // Example: r=100, g=50, b=200 gives k=200 and inks 127, 63, 255 with K 200. Black (k=0)
        // takes the else branch and avoids dividing by zero.
        const int k = std::max({r, g, b});
        if (k > 0) {
          o[0] = static_cast<std::uint8_t>(r * 255 / k);
          o[1] = static_cast<std::uint8_t>(g * 255 / k);
          o[2] = static_cast<std::uint8_t>(b * 255 / k);
        } else {
          o[0] = o[1] = o[2] = 255;
        }
        o[3] = static_cast<std::uint8_t>(k);
      }
      break;
    case iecmsCIELab:
      for (int i = 0; i < count; ++i, in += 3, o += 3) BGRToLab(in, o);
      break;
    default:
      break;
  }
}

// The input stride depends on space. An unknown space returns at the first pixel and leaves all of
// o unwritten.
void ConvertToBGR(const std::uint8_t* in, TIECMSColorSpace space, std::uint8_t* o, int count) {
  for (int i = 0; i < count; ++i, o += 3) {
    switch (space) {
      case iecmsRGB:
        o[0] = in[2], o[1] = in[1], o[2] = in[0];
        in += 3;
        break;
      case iecmsGray8:
        o[0] = o[1] = o[2] = in[0];
        in += 1;
        break;
      case iecmsGray16: {
        std::uint16_t v;
        std::memcpy(&v, in, 2);
        o[0] = o[1] = o[2] = static_cast<std::uint8_t>(v >> 8);
        in += 2;
        break;
      }
      case iecmsCMYK: {
        // Inverted inks: 255 = no ink.
        const int k = in[3];
        // Reverses the forward formula: inks 127, 63, 255 with K 200 give B 200, G 49, R 99, lost
        // to integer truncation.
        o[0] = static_cast<std::uint8_t>(in[2] * k / 255);
        o[1] = static_cast<std::uint8_t>(in[1] * k / 255);
        o[2] = static_cast<std::uint8_t>(in[0] * k / 255);
        in += 4;
        break;
      }
      case iecmsRGB48: {
        std::uint16_t c[3];
        std::memcpy(c, in, 6);
        // Keeps the high byte of each native 16-bit sample and reverses R,G,B into B,G,R.
        o[0] = static_cast<std::uint8_t>(c[2] >> 8), o[1] = static_cast<std::uint8_t>(c[1] >> 8),
        o[2] = static_cast<std::uint8_t>(c[0] >> 8);
        in += 6;
        break;
      }
      case iecmsRGB48_SE:
        // Takes the first byte of each two-byte sample, at offsets 4, 2 and 0, with no arithmetic.
        o[0] = in[4], o[1] = in[2], o[2] = in[0];
        in += 6;
        break;
      default:
        return;
    }
  }
}

}  // namespace

// Handles only pairs with BGR on one side: BGR to BGR copies, and any other pair writes nothing.
// Params is not used.
void IEDefaultConvertColorFunction(const void* InputScanline, TIECMSColorSpace InputColorSpace,
                                   void* OutputScanline, TIECMSColorSpace OutputColorSpace, int Count,
                                   TIOParams* /*Params*/) {
  if (Count <= 0 || InputScanline == nullptr || OutputScanline == nullptr) return;
  const auto* in = static_cast<const std::uint8_t*>(InputScanline);
  if (InputColorSpace == iecmsBGR)
    ConvertFromBGR(in, OutputScanline, OutputColorSpace, Count);
  else if (OutputColorSpace == iecmsBGR)
    ConvertToBGR(in, InputColorSpace, static_cast<std::uint8_t*>(OutputScanline), Count);
}

// SetDefaults therefore leaves fOpSys unknown, and the JPEG engine choice falls to the probe.
TIEOpSys IEDetectOpSys() { return ieosUnknown; }

TIEGlobalSettings::TIEGlobalSettings(void* Owner) : fOwner(Owner) {
  // The process-wide instance registers first, so this one finds the list non-empty and stays
  // non-authoritative.
  GlobalSettings();  // the process-wide instance comes first
  Register(false);
}

TIEGlobalSettings::TIEGlobalSettings(TProcessWide) { Register(true); }

void TIEGlobalSettings::Register(bool ProcessWide) {
  auto& reg = Registry();
  std::lock_guard guard(reg.lock);
  // Only the process-wide object or the first one is authoritative. The others skip SetDefaults
  // and are served through A().
  fAuthoritative = ProcessWide || reg.instances.empty();
  reg.instances.push_back(this);
  if (fAuthoritative) SetDefaults();
}

void TIEGlobalSettings::SetDefaults() {
  fDefMinFileSize = -1;
  fAutoLocateOnDisk = true;
  fAutoFragmentBitmap = true;
  fTempPath.clear();
  fUseDefaultFileExists = false;
  fRedToGrayCoef = 21;
  fGreenToGrayCoef = 71;
  fBlueToGrayCoef = 8;
  fDefaultDpiX = 300;
  fDefaultDpiY = 300;
  fIOParamDefaults = TIOParamDefaults{};
  fObjectsTIFFTag = 40101;
  fEXIFMakerNotesHandling = iemhDecodeOrDiscardRaw;
  fConvertColorFunction = IEDefaultConvertColorFunction;
  fUseCMYKProfile = true;
  fEnableCMS = false;
  fAutoSetBitDepth = false;
  fUseGDIPlus = true;
  fJPEGEngine = ieenAuto;
  fActiveJPEGEngine = ieenAuto;
  fActivePlugIns = 0;
  fDLLLoadingLog.clear();
  fOpSys = IEDetectOpSys();
}

TIEGlobalSettings::~TIEGlobalSettings() {
  auto& reg = Registry();
  std::lock_guard guard(reg.lock);
  // Only leaves the registry; gGlobalSettings is never touched here, and IEFinalize clears it
  // before destroying the instance.
  std::erase(reg.instances, this);
}

// Authoritative objects answer for themselves; the others answer with the published process-wide
// instance.
TIEGlobalSettings* TIEGlobalSettings::A() const {
  if (fAuthoritative) return const_cast<TIEGlobalSettings*>(this);
  TIEGlobalSettings* global = gGlobalSettings.load(std::memory_order_acquire);
  // After program end only this instance is left to answer.
  return global != nullptr ? global : const_cast<TIEGlobalSettings*>(this);
}

void TIEGlobalSettings::SetJPEGEngine(TIEImagingEngine v) {
  TIEGlobalSettings* a = A();
  a->fJPEGEngine = v;
  // Resetting the cache to auto makes the next ActiveJPEGEngine call resolve again.
  a->fActiveJPEGEngine.store(ieenAuto, std::memory_order_relaxed);
}

TIEImagingEngine TIEGlobalSettings::ActiveJPEGEngine(bool Recheck) {
  TIEGlobalSettings* a = A();
  TIEImagingEngine active = a->fActiveJPEGEngine.load(std::memory_order_relaxed);
  // The cached engine is returned unless Recheck is set or nothing has been resolved yet.
  if (!Recheck && active != ieenAuto) return active;
  active = a->fJPEGEngine == ieenLegacy ? ieenAuto : a->fJPEGEngine;
  if (active == ieenAuto) {
    const TIEOpSys os = a->fOpSys;
    const TIEExternalJPEGProbe probe = gExternalJPEGProbe.load(std::memory_order_acquire);
    // The three listed systems get native whatever the probe says. Otherwise a probe returning
    // true gives DLL, and no probe or a false one gives native.
    if (os == ieosWin2000 || os == ieosWinXP || os == ieosWin2003)
      active = ieenNative;
    else if (probe != nullptr && probe())
      active = ieenDLL;
    else
      active = ieenNative;
  }
  a->fActiveJPEGEngine.store(active, std::memory_order_relaxed);
  return active;
}

TIEImagingEngine TIEGlobalSettings::StoredActiveJPEGEngine() const {
  return A()->fActiveJPEGEngine.load(std::memory_order_relaxed);
}

void TIEGlobalSettings::SetExternalJPEGProbe(TIEExternalJPEGProbe Probe) {
  // One probe for the whole process, not per object; passing null removes it.
  gExternalJPEGProbe.store(Probe, std::memory_order_release);
}

std::uint32_t TIEGlobalSettings::ActivePlugIns() const {
  return A()->fActivePlugIns.load(std::memory_order_relaxed);
}

void TIEGlobalSettings::SetActivePlugIns(std::uint32_t v) {
  A()->fActivePlugIns.store(v, std::memory_order_relaxed);
}

void TIEGlobalSettings::IncludeActivePlugIns(std::uint32_t Flags) {
  // fetch_or adds the flags and keeps those already set.
  A()->fActivePlugIns.fetch_or(Flags, std::memory_order_relaxed);
}

std::string TIEGlobalSettings::DLLLoadingLog() const {
  TIEGlobalSettings* a = A();
  std::lock_guard guard(a->fDLLLoadingLogLock);
  return a->fDLLLoadingLog;
}

void TIEGlobalSettings::SetDLLLoadingLog(const std::string& v) {
  TIEGlobalSettings* a = A();
  std::lock_guard guard(a->fDLLLoadingLogLock);
  a->fDLLLoadingLog = v;
}

void TIEGlobalSettings::AppendDLLLoadingLog(const std::string& Line) {
  TIEGlobalSettings* a = A();
  std::lock_guard guard(a->fDLLLoadingLogLock);
  // The limit is checked before appending, so the log can pass 2000 characters by one line. Each
  // line ends in CR LF.
  if (a->fDLLLoadingLog.size() <= 2000) a->fDLLLoadingLog += Line + "\r\n";
}

TIEGlobalSettings* GlobalSettings() {
  // Fast path with no lock. The slow path checks again under the lock, so concurrent first callers
  // create only one instance.
  TIEGlobalSettings* global = gGlobalSettings.load(std::memory_order_acquire);
  if (global != nullptr) return global;
  auto& reg = Registry();
  std::lock_guard guard(reg.lock);
  if (reg.processWide == nullptr) {
    // Construction registers it as process-wide, so it is authoritative and has its defaults
    // before the pointer is published.
    reg.processWide = std::make_unique<TIEGlobalSettings>(TIEGlobalSettings::TProcessWide{});
    gGlobalSettings.store(reg.processWide.get(), std::memory_order_release);
  }
  return reg.processWide.get();
}

void IEInitialize() {
  auto& reg = Registry();
  std::lock_guard guard(reg.lock);
  // Only the first call creates the instance; nested calls only count.
  if (reg.useCount++ == 0) GlobalSettings();
}

void IEFinalize() {
  auto& reg = Registry();
  std::lock_guard guard(reg.lock);
  // Extra calls at zero are ignored; only the call that brings the count to zero tears down.
  if (reg.useCount == 0 || --reg.useCount > 0) return;
  // The pointer is cleared before destruction, so A() stops handing out the instance. A later
  // GlobalSettings call builds a new one.
  gGlobalSettings.store(nullptr, std::memory_order_release);
  reg.processWide.reset();
}

}  // namespace ie
