// Temporary files: their folder and unrepeated names, their creation
// (unlinked at once), and the store factory tests install per thread.
#include <imaging/image/file_buffer.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <imaging/image/global_settings.h>
#include <imaging/streams/handle_stream.h>
#include <imaging/streams/memory_stream.h>
#include "image/detail/temp_files.h"

namespace ie {

namespace {

// Why the last temporary file creation of this thread failed.
thread_local int tLastCreateError = 0;

// The store factory installed on this thread (tests), or none.
thread_local const TIEFileStoreFactory* tStoreFactory = nullptr;

int CreateTemporaryFile(const std::string& FileName) {
  int fd;
  do fd = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  tLastCreateError = fd < 0 ? errno : 0;
  if (fd < 0) return -1;
  // Unlinked at once: the data lives until the descriptor is closed, and no
  // file is left behind whatever happens to the process.
  ::unlink(FileName.c_str());
  return fd;
}

bool NameTaken(const std::string& name, bool useDefaultFileExists) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return false;
  // The runtime's file-exists answers for anything of that name; the other
  // test lets a folder of that name pass.
  return useDefaultFileExists || !S_ISDIR(st.st_mode);
}

// Draws 0 ... 2^31 - 2 without repeating within the process: an affine map
// n -> (a n + b) mod (2^31 - 1) is a permutation because the modulus is prime.
class TTempNameDraw {
 public:
  TTempNameDraw() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), static_cast<unsigned>(::getpid())};
    std::mt19937_64 gen(seq);
    fA = 1 + gen() % (kModulus - 1);
    fB = gen() % kModulus;
  }
  std::uint32_t Next() { return static_cast<std::uint32_t>((fA * (fCount++ % kModulus) + fB) % kModulus); }

 private:
  static constexpr std::uint64_t kModulus = 2147483647;
  std::uint64_t fA, fB, fCount = 0;
};

std::mutex gTempNameLock;

}  // namespace

std::string IETempFolder() {
  std::string path = GlobalSettings()->TempPath();
  if (path.empty()) {
    const char* env = std::getenv("TMPDIR");
    path = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  if (path.back() != '/') path += '/';
  return path;
}

std::string MakeTempFileName(const std::string& Descriptor, const std::string& Path, const std::string& Ext) {
  const std::string descriptor = Descriptor.empty() ? "~ietemp" : Descriptor;
  std::string path = Path.empty() ? IETempFolder() : Path;
  if (path.back() != '/') path += '/';
  const std::string ext = Ext.empty() ? ".tmp" : Ext;
  const bool useDefaultFileExists = GlobalSettings()->UseDefaultFileExists();

  static TTempNameDraw draw;
  std::lock_guard guard(gTempNameLock);
  for (;;) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(draw.Next()));
    std::string name = path + descriptor + "-" + hex + ext;
    if (!NameTaken(name, useDefaultFileExists)) return name;
  }
}

TIEScopedFileStoreFactory::TIEScopedFileStoreFactory(TIEFileStoreFactory Factory)
    : fFactory(std::move(Factory)), fPrevious(tStoreFactory) {
  tStoreFactory = &fFactory;
}

TIEScopedFileStoreFactory::~TIEScopedFileStoreFactory() { tStoreFactory = fPrevious; }

TIETemporaryFileStream::TIETemporaryFileStream(const std::string& FileName)
    : THandleStream(CreateTemporaryFile(FileName)) {
  if (fHandle < 0) throw EIEException("Unable to create " + FileName);
}

TIETemporaryFileStream::~TIETemporaryFileStream() {
  if (fHandle >= 0) ::close(fHandle);
}

int LastTemporaryFileError() { return tLastCreateError; }

const TIEFileStoreFactory* ThreadStoreFactory() { return tStoreFactory; }

}  // namespace ie
