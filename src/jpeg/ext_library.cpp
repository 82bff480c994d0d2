#include "jpeg/detail/ext_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include <imaging/image/global_settings.h>

namespace ie {

namespace {

constexpr std::array<const char*, 4> kLibraryNames = {"rorizazu.dll", "rorizazu32.dll", "varov.dll",
                                                      "varov32.dll"};

// The library carries no version resource on this platform; it may export
// its file version as a function returning "major.minor.release.build".
constexpr const char* kFileVersionSymbol = "iev_VARov_file_version";
constexpr const char* kCreateSymbol = "iev_VARov_create";

std::mutex gSearchLock;
TIEExtLib* gLibrary = nullptr;  // guarded by gSearchLock; set once

void Log(const std::string& Line) { GlobalSettings()->AppendDLLLoadingLog(Line); }

std::string ProgramFolder() {
  std::array<char, 4096> path{};
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return "./";
  std::string s(path.data(), static_cast<std::size_t>(n));
  const auto slash = s.rfind('/');
  return slash == std::string::npos ? "./" : s.substr(0, slash + 1);
}

std::string FileVersion(void* Handle) {
  using TVersionFunc = const char* (*)();
  auto* fn = reinterpret_cast<TVersionFunc>(dlsym(Handle, kFileVersionSymbol));
  const char* v = fn ? fn() : nullptr;
  return v ? std::string(v) : std::string("0.0.0.0");
}

// One pass over the candidate names; the caller holds gSearchLock.
TIEExtLib* Search() {
  Log("VAROV INITIALIZATION...");
  const std::string folder = ProgramFolder();
  for (const char* name : kLibraryNames) {
    const std::string path = folder + name;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    Log(path + ": " + std::to_string(reinterpret_cast<std::uintptr_t>(handle)));
    if (handle == nullptr) continue;

    const std::string fileVersion = FileVersion(handle);
    Log("VARov Version: " + fileVersion);
    using TCreateFunc = TIEExtLib* (*)();
    auto* create = reinterpret_cast<TCreateFunc>(dlsym(handle, kCreateSymbol));
    TIEExtLib* root = create ? create() : nullptr;
    if (root == nullptr) {
      dlclose(handle);
      Log("VARov Create: FAILED");
      continue;
    }
    Log("VARov Create: ok");

    const char* reported = root->Version();
    const std::string dllVersion = reported ? reported : "";
    if (fileVersion == IEExtLibExpectedVersion && dllVersion == IEExtLibExpectedVersion) {
      GlobalSettings()->IncludeActivePlugIns(iepiExternalJPEG);
      return root;  // the library stays loaded for the rest of the process
    }
    Log("Version MISMATCH");
    Log(std::string("VARov Expected Version: ") + IEExtLibExpectedVersion);
    Log("VARov File Version: " + fileVersion);
    if (fileVersion != dllVersion) Log("VARov DLL Version: " + dllVersion);
    // A root object exists, so the search ends here with the library absent.
    // It stays loaded: its root object may hold resources of its own.
    return nullptr;
  }
  return nullptr;
}

bool Probe() { return IEExtLibrary() != nullptr; }

// The probe is in place whenever this file is linked in.
const bool gProbeRegistered = (IERegisterExtJPEGProbe(), true);

}  // namespace

std::int64_t TIEVCLStreamProvider::Write(const void* Buffer, std::int64_t Count) noexcept {
  try {
    return fStream.Write(Buffer, Count);
  } catch (...) {
    return 0;
  }
}

std::int64_t TIEVCLStreamProvider::Read(void* Buffer, std::int64_t Count) noexcept {
  try {
    return fStream.Read(Buffer, Count);
  } catch (...) {
    return 0;
  }
}

std::int64_t TIEVCLStreamProvider::Seek(std::int64_t Offset, int Origin) noexcept {
  try {
    const TSeekOrigin o = Origin == 0   ? TSeekOrigin::soBeginning
                          : Origin == 1 ? TSeekOrigin::soCurrent
                                        : TSeekOrigin::soEnd;
    return fStream.Seek(Offset, o);
  } catch (...) {
    return -1;
  }
}

TIEExtLib* IEExtLibrary() {
  std::lock_guard guard(gSearchLock);
  if (gLibrary == nullptr) gLibrary = Search();
  return gLibrary;
}

std::string IEExtLibraryMissingMessage() {
  return std::string(
             "A required library file (rorizazu.dll, rorizazu32.dll, varov.dll or varov32.dll) was not "
             "found, "
             "or is outdated (Version expected: ") +
         IEExtLibExpectedVersion + ")";
}

void IERegisterExtJPEGProbe() {
  static std::once_flag once;
  std::call_once(once, [] { TIEGlobalSettings::SetExternalJPEGProbe(&Probe); });
}

}  // namespace ie
