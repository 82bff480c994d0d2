#include <imaging/image/file_buffer.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>

#include <imaging/image/global_settings.h>
#include <imaging/streams/memory_stream.h>

namespace ie {

namespace {

// ---- tagged blocks ----------------------------------------------------------
//
// Layout: [total size: 8 bytes][7 spare][tag: 1 byte][caller's bytes][3 spare]
// The size lets a system block be unmapped; the header keeps the caller's
// address 16-byte aligned.
constexpr std::int64_t kTagHeader = 16;
constexpr std::int64_t kTagSpare = 3;
constexpr std::int64_t kSystemThreshold = 1048576;
constexpr std::int64_t kHugePageHint = std::int64_t{4} << 20;
constexpr std::uint8_t kHeapTag = 0;
constexpr std::uint8_t kSystemTag = 1;

void* TagBlock(void* start, std::int64_t total, std::uint8_t tag) {
  auto* p = static_cast<std::uint8_t*>(start);
  std::memcpy(p, &total, sizeof total);
  p[kTagHeader - 1] = tag;
  return p + kTagHeader;
}

void* SystemBlock(std::int64_t total) {
  if (static_cast<std::uint64_t>(total) > std::numeric_limits<std::size_t>::max()) return nullptr;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(total), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Large blocks are filled at once (a mapped image, a bitmap's pixels):
  // huge pages cut the page faults of the first touch several times over.
  if (total >= kHugePageHint) ::madvise(p, static_cast<std::size_t>(total), MADV_HUGEPAGE);
  return TagBlock(p, total, kSystemTag);
}

// ---- temporary files --------------------------------------------------------

// Why the last temporary file creation of this thread failed.
thread_local int tLastCreateError = 0;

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

std::int64_t ReadInt64File(const std::string& path) {
  std::ifstream f(path);
  long long v = -1;
  if (!(f >> v)) return -1;
  return v;
}

// The memory limit of the process's control group and its current use;
// -1 when there is none.
void CGroupMemory(std::int64_t& limit, std::int64_t& usage) {
  limit = usage = -1;
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  while (std::getline(f, line)) {
    const auto c1 = line.find(':');
    const auto c2 = line.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string path = line.substr(c2 + 1);
    std::int64_t l = -1, u = -1;
    if (controllers == "memory") {
      for (const std::string& base : {"/sys/fs/cgroup/memory" + path, std::string("/sys/fs/cgroup/memory")}) {
        l = ReadInt64File(base + "/memory.limit_in_bytes");
        u = ReadInt64File(base + "/memory.usage_in_bytes");
        if (l > 0) break;
      }
    } else if (controllers.empty() && line.rfind("0::", 0) == 0) {
      l = ReadInt64File("/sys/fs/cgroup" + path + "/memory.max");  // "max" reads as -1
      u = ReadInt64File("/sys/fs/cgroup" + path + "/memory.current");
    }
    if (l > 0 && (limit < 0 || l < limit)) limit = l, usage = u;
  }
}

std::int64_t MemInfoAvailable() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  long long kb = 0;
  std::string unit;
  while (f >> key >> kb) {
    std::getline(f, unit);
    if (key == "MemAvailable:") return static_cast<std::int64_t>(kb) * 1024;
  }
  return -1;
}

}  // namespace

// ---- shared services ----------------------------------------------------------

void* AllocTaggedBlock(bool Forced, std::int64_t Size) {
  if (Size < 0 || Size > std::numeric_limits<std::int64_t>::max() - kTagHeader - kTagSpare) return nullptr;
  const std::int64_t total = Size + kTagHeader + kTagSpare;
  if (Forced || Size >= kSystemThreshold) return SystemBlock(total);
  if (void* p = std::malloc(static_cast<std::size_t>(total))) return TagBlock(p, total, kHeapTag);
  return SystemBlock(total);
}

void FreeTaggedBlock(void* Address) {
  if (Address == nullptr) return;
  auto* start = static_cast<std::uint8_t*>(Address) - kTagHeader;
  if (start[kTagHeader - 1] == kSystemTag) {
    std::int64_t total;
    std::memcpy(&total, start, sizeof total);
    ::munmap(start, static_cast<std::size_t>(total));
  } else {
    std::free(start);
  }
}

std::int64_t TotalPhysicalMemory(bool Available) {
  std::int64_t result = 0;
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) {
    const auto unit = static_cast<std::int64_t>(si.mem_unit == 0 ? 1 : si.mem_unit);
    result = static_cast<std::int64_t>(Available ? si.freeram + si.bufferram : si.totalram) * unit;
  }
  if (Available) {
    const std::int64_t avail = MemInfoAvailable();
    if (avail >= 0) result = avail;
  }
  std::int64_t limit, usage;
  CGroupMemory(limit, usage);
  if (limit > 0) {
    if (!Available && limit < result) result = limit;
    if (Available && usage >= 0) result = std::min(result, std::max<std::int64_t>(0, limit - usage));
  }
  return result;
}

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

TIETemporaryFileStream::TIETemporaryFileStream(const std::string& FileName)
    : THandleStream(CreateTemporaryFile(FileName)) {
  if (fHandle < 0) throw EIEException("Unable to create " + FileName);
}

TIETemporaryFileStream::~TIETemporaryFileStream() {
  if (fHandle >= 0) ::close(fHandle);
}

// ---- TIEFileBuffer ------------------------------------------------------------

TIEFileBuffer::~TIEFileBuffer() {
  DeAllocate();
  // Blocks mapped while unallocated are ours as well.
  while (!fMapped.empty()) UnMap(fMapped.back().Address);
}

bool TIEFileBuffer::AllocateFile(std::int64_t InSize, const std::string& Descriptor, bool UseDisk) {
  DeAllocate();
  if (InSize < 0) return false;
  try {
    fFileName = MakeTempFileName(Descriptor);
    if (UseDisk) {
      // Another process may take the drawn name between the draw and the
      // creation: draw again a few times before giving up.
      for (int attempt = 0;; ++attempt) {
        try {
          fSimFile = std::make_unique<TIETemporaryFileStream>(fFileName);
          break;
        } catch (const EIEException&) {
          if (attempt >= 8 || tLastCreateError != EEXIST) throw;
          fFileName = MakeTempFileName(Descriptor);
        }
      }
      auto& file = static_cast<TIETemporaryFileStream&>(*fSimFile);
      file.SetSize(InSize);
      // Reserve the blocks now, so that a full disk shows here rather than
      // as a short write much later.
      if (InSize > 0) {
        const int err = ::posix_fallocate(file.Handle(), 0, static_cast<off_t>(InSize));
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) throw EIEException(std::strerror(err));
      }
    } else {
      fSimFile = std::make_unique<TMemoryStream>();
      fSimFile->SetSize(InSize);
    }
    fSimFile->SetPosition(0);
    return true;
  } catch (...) {
    fSimFile.reset();
    return false;
  }
}

void TIEFileBuffer::ReAllocateFile(std::int64_t NewSize) {
  if (fSimFile) fSimFile->SetSize(NewSize);
}

void* TIEFileBuffer::Map(std::int64_t InPos, std::int64_t InSize, TIEDataAccess DataAccess) {
  if (InPos < 0) return nullptr;
  void* block = AllocTaggedBlock(false, InSize);
  if (block == nullptr) return nullptr;
  if (fSimFile && (DataAccess & iedRead) != 0) {
    if (fSimFile->Seek(InPos, TSeekOrigin::soBeginning) == InPos) fSimFile->Read(block, InSize);
  }
  try {
    fMapped.push_back({InPos, InSize, block, DataAccess});
  } catch (...) {
    FreeTaggedBlock(block);
    return nullptr;
  }
  return block;
}

void TIEFileBuffer::UnMap(void* Address) {
  if (Address == nullptr) return;
  const auto it =
      std::find_if(fMapped.rbegin(), fMapped.rend(), [&](const auto& m) { return m.Address == Address; });
  if (it == fMapped.rend()) return;
  const TIEFileBufferMapping m = *it;
  fMapped.erase(std::next(it).base());
  if (fSimFile && (m.Access & iedWrite) != 0 &&
      fSimFile->Seek(m.Position, TSeekOrigin::soBeginning) == m.Position)
    fSimFile->Write(m.Address, m.Size);
  FreeTaggedBlock(m.Address);
}

void TIEFileBuffer::UnMapAll() {
  if (!fSimFile) return;
  while (!fMapped.empty()) UnMap(fMapped.back().Address);
}

void TIEFileBuffer::DeAllocate() {
  if (!fSimFile) return;
  UnMapAll();
  // The temporary file was unlinked when it was created; closing it frees
  // its data. It is not deleted by name: the name may belong to a new file.
  fSimFile.reset();
}

bool TIEFileBuffer::CopyFrom(std::int64_t DestPos, const void* Source, std::int64_t Size) {
  if (!fSimFile || Size <= 0) return true;
  if (DestPos < 0 || fSimFile->Seek(DestPos, TSeekOrigin::soBeginning) != DestPos) return false;
  return fSimFile->Write(Source, Size) == Size;
}

bool TIEFileBuffer::CopyTo(TIEFileBuffer& Dest, std::int64_t InPos, std::int64_t InSize) {
  if (!fSimFile || !Dest.fSimFile) return true;
  UnMapAll();
  Dest.UnMapAll();
  if (InPos < 0 || fSimFile->Seek(InPos, TSeekOrigin::soBeginning) != InPos ||
      Dest.fSimFile->Seek(InPos, TSeekOrigin::soBeginning) != InPos)
    return false;
  constexpr std::int64_t kChunk = 1048576;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::clamp<std::int64_t>(InSize, 0, kChunk)));
  for (std::int64_t left = InSize; left > 0;) {
    const std::int64_t n = std::min(left, kChunk);
    if (fSimFile->Read(buffer.data(), n) != n || Dest.fSimFile->Write(buffer.data(), n) != n) return false;
    left -= n;
  }
  return true;
}

bool TIEFileBuffer::CopyTo(TStream& Dest, std::int64_t InPos, std::int64_t InSize) {
  if (!fSimFile) return true;
  UnMapAll();
  if (InPos < 0 || fSimFile->Seek(InPos, TSeekOrigin::soBeginning) != InPos) return false;
  constexpr std::int64_t kChunk = 1048576;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::clamp<std::int64_t>(InSize, 0, kChunk)));
  for (std::int64_t left = InSize; left > 0;) {
    const std::int64_t n = std::min(left, kChunk);
    if (fSimFile->Read(buffer.data(), n) != n || Dest.Write(buffer.data(), n) != n) return false;
    left -= n;
  }
  return true;
}

std::int64_t TIEFileBuffer::Size() const { return fSimFile ? fSimFile->Size() : 0; }

}  // namespace ie
