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
  // No huge-page hint. A huge page is taken from the memory that the system
  // keeps in large free runs, and on a virtual machine that hands free memory
  // back to its host this is the memory that the host must supply anew on
  // first touch: 21 new blocks of 18 MiB took 340 to 780 ms of CPU with the
  // hint against 130 to 145 ms without. Big blocks are pooled and reused, so
  // the fewer page faults of huge pages would be saved only once per block.
  return TagBlock(p, total, kSystemTag);
}

std::int64_t BlockTotal(const void* Address) {
  std::int64_t total;
  std::memcpy(&total, static_cast<const std::uint8_t*>(Address) - kTagHeader, sizeof total);
  return total;
}

void UnmapSystemBlock(void* Address) {
  ::munmap(static_cast<std::uint8_t*>(Address) - kTagHeader, static_cast<std::size_t>(BlockTotal(Address)));
}

// ---- the block pool ---------------------------------------------------------
//
// Freed system blocks of 1 MiB and more, kept for the next request of about
// the same size: a page's pixels, its copy in a list's mapped block and the
// save's work bitmap come and go once per job, and a fresh mapping of 18 MB
// costs thousands of page faults and the kernel's zeroing of every page.
// The pool is process-wide, so blocks outlive the worker threads of a cycle.
// It is bounded by bytes, and blocks that stay unused for a few seconds are
// unmapped at the next request.
class TBlockPool {
 public:
  void* Take(std::int64_t Size) {
    std::vector<void*> expired;
    void* found = nullptr;
    {
      std::lock_guard guard(fLock);
      Expire(expired);
      // The smallest block that fits; of equal ones the newest, whose bytes
      // are the likeliest to be still in the caches.
      std::size_t best = fKept.size();
      for (std::size_t i = fKept.size(); i-- > 0;) {
        const std::int64_t have = fKept[i].Total - kTagHeader - kTagSpare;
        if (have >= Size && have - Size <= Size / 8 &&
            (best == fKept.size() || fKept[i].Total < fKept[best].Total))
          best = i;
      }
      if (best != fKept.size()) {
        found = fKept[best].Address;
        fBytes -= fKept[best].Total;
        fKept.erase(fKept.begin() + static_cast<std::ptrdiff_t>(best));
      }
    }
    for (void* p : expired) UnmapSystemBlock(p);
    return found;
  }

  void Put(void* Address) {
    const std::int64_t total = BlockTotal(Address);
    std::vector<void*> expired;
    {
      std::lock_guard guard(fLock);
      Expire(expired);
      if (total <= fLimit) {
        // The oldest blocks make room for the newest.
        while (!fKept.empty() && fBytes + total > fLimit) {
          expired.push_back(fKept.front().Address);
          fBytes -= fKept.front().Total;
          fKept.erase(fKept.begin());
        }
        fKept.push_back({Address, total, Clock::now()});
        fBytes += total;
        Address = nullptr;
        StartReaper();
      }
    }
    for (void* p : expired) UnmapSystemBlock(p);
    if (Address != nullptr) UnmapSystemBlock(Address);
  }

  void SetLimit(std::int64_t Bytes) {
    {
      std::lock_guard guard(fLock);
      fLimit = std::max<std::int64_t>(0, Bytes);
    }
    Trim(false);
  }

  std::int64_t Bytes() {
    std::lock_guard guard(fLock);
    return fBytes;
  }

  // Unmaps every block (All) or those beyond the limit.
  void Trim(bool All) {
    std::vector<void*> expired;
    {
      std::lock_guard guard(fLock);
      while (!fKept.empty() && (All || fBytes > fLimit)) {
        expired.push_back(fKept.front().Address);
        fBytes -= fKept.front().Total;
        fKept.erase(fKept.begin());
      }
    }
    for (void* p : expired) UnmapSystemBlock(p);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kIdle = std::chrono::seconds(3);

  struct Kept {
    void* Address;
    std::int64_t Total;
    Clock::time_point Since;
  };

  // While the pool holds blocks, a small thread unmaps those that stay
  // unused, so an idle process gives its memory back; it ends when the pool
  // is empty. Called with the lock held.
  void StartReaper() {
    if (fReaperRunning) return;
    try {
      std::thread([this] { Reap(); }).detach();
      fReaperRunning = true;
    } catch (const std::system_error&) {
      // No thread: blocks still expire at the next request.
    }
  }

  void Reap() {
    std::unique_lock lock(fLock);
    while (!fKept.empty()) {
      // Until the oldest block has been unused for kIdle (a little more, so
      // that it has certainly expired).
      fWake.wait_until(lock, fKept.front().Since + kIdle + std::chrono::milliseconds(10));
      std::vector<void*> expired;
      Expire(expired);
      lock.unlock();
      for (void* p : expired) UnmapSystemBlock(p);
      lock.lock();
    }
    fReaperRunning = false;
  }

  // Takes the blocks unused for longer than kIdle out of the pool (the
  // caller unmaps them after dropping the lock). Oldest first.
  void Expire(std::vector<void*>& Out) {
    if (fKept.empty()) return;
    const auto cutoff = Clock::now() - kIdle;
    while (!fKept.empty() && fKept.front().Since < cutoff) {
      Out.push_back(fKept.front().Address);
      fBytes -= fKept.front().Total;
      fKept.erase(fKept.begin());
    }
  }

  std::mutex fLock;
  std::condition_variable fWake;
  bool fReaperRunning = false;
  std::vector<Kept> fKept;  // oldest first
  std::int64_t fBytes = 0;
  std::int64_t fLimit = std::int64_t{400} << 20;
};

// Never destroyed: bitmaps freed by static or thread-local destructors late
// in the process still hand their blocks back safely.
TBlockPool& BlockPool() {
  static TBlockPool* pool = new TBlockPool;
  return *pool;
}

// ---- temporary files --------------------------------------------------------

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
    if (BlockTotal(Address) - kTagHeader - kTagSpare >= kSystemThreshold) {
      BlockPool().Put(Address);
    } else {
      UnmapSystemBlock(Address);
    }
  } else {
    std::free(start);
  }
}

void* AllocPooledBlock(std::int64_t Size, bool& Zeroed) {
  Zeroed = false;
  if (Size >= kSystemThreshold) {
    if (void* p = BlockPool().Take(Size)) return p;
  }
  void* p = AllocTaggedBlock(false, Size);
  Zeroed = p != nullptr && Size >= kSystemThreshold;
  return p;
}

void SetBlockPoolLimit(std::int64_t Bytes) { BlockPool().SetLimit(Bytes); }

std::int64_t BlockPoolBytes() { return BlockPool().Bytes(); }

void TrimBlockPool() { BlockPool().Trim(true); }

namespace {

std::int64_t QueryPhysicalMemory(bool Available) {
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

}  // namespace

std::int64_t TotalPhysicalMemory(bool Available) {
  if (Available) return QueryPhysicalMemory(true);
  // Every bitmap asks for the total when it is made (a sysinfo call and a
  // handful of control group files): ask the system at most once a second.
  using Clock = std::chrono::steady_clock;
  static std::atomic<std::int64_t> cached{-1};
  static std::atomic<Clock::rep> askedAt{0};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  std::int64_t value = cached.load(std::memory_order_acquire);
  if (value < 0 || now - askedAt.load(std::memory_order_relaxed) > second) {
    value = QueryPhysicalMemory(false);
    askedAt.store(now, std::memory_order_relaxed);
    cached.store(value, std::memory_order_release);
  }
  return value;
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

// ---- TIEFileBuffer ------------------------------------------------------------

TIEFileBuffer::~TIEFileBuffer() {
  DeAllocate();
  // Blocks mapped while unallocated are ours as well.
  while (!fMapped.empty()) UnMap(fMapped.back().Address);
}

bool TIEFileBuffer::AllocateFile(std::int64_t InSize, const std::string& Descriptor, bool UseDisk) {
  DeAllocate();
  if (InSize < 0) return Failed("Cannot size", EINVAL);
  bool created = false;
  try {
    fFileName = MakeTempFileName(Descriptor);
    if (UseDisk && tStoreFactory != nullptr) {
      fSimFile = (*tStoreFactory)(fFileName);
      created = true;
      fSimFile->SetSize(InSize);
    } else if (UseDisk) {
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
      created = true;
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
  } catch (const std::exception& e) {
    fSimFile.reset();
    fLastError = std::string(created ? "Cannot size" : "Cannot create") + " the temporary file \"" +
                 fFileName +
                 "\": " + (!created && tLastCreateError != 0 ? std::strerror(tLastCreateError) : e.what());
    return false;
  } catch (...) {
    fSimFile.reset();
    fLastError = "Cannot create the temporary file \"" + fFileName + "\"";
    return false;
  }
}

bool TIEFileBuffer::Failed(const char* What, int Error) {
  fLastError = std::string(What) + " the temporary file \"" + fFileName +
               "\": " + (Error != 0 ? std::strerror(Error) : "the store took fewer bytes than given");
  return false;
}

int TIEFileBuffer::Handle() const {
  const auto* file = dynamic_cast<const THandleStream*>(fSimFile.get());
  return file != nullptr ? file->Handle() : -1;
}

void TIEFileBuffer::ReAllocateFile(std::int64_t NewSize) {
  if (!fSimFile) return;
  const std::int64_t oldSize = fSimFile->Size();
  // A mapping of the file past its new end would fault when read: such
  // blocks keep their bytes in anonymous memory at the same address.
  for (TIEFileBufferMapping& m : fMapped) {
    if (!m.FileMapped || m.Position + m.Size <= NewSize) continue;
    std::vector<std::uint8_t> keep(static_cast<const std::uint8_t*>(m.Address),
                                   static_cast<const std::uint8_t*>(m.Address) + m.Size);
    static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    const std::int64_t delta = m.Position % page;
    void* base = static_cast<std::uint8_t*>(m.Address) - delta;
    if (::mmap(base, static_cast<std::size_t>(m.Size + delta), PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
      Failed("Cannot resize", errno);
      throw EIEException(fLastError);
    }
    std::memcpy(m.Address, keep.data(), keep.size());
  }
  try {
    fSimFile->SetSize(NewSize);
  } catch (const EIEException& e) {
    fLastError = "Cannot resize the temporary file \"" + fFileName + "\": " + e.what();
    throw EIEException(fLastError);
  }
  // ftruncate alone makes a sparse file whose blocks may be missing when
  // they are written: reserve them now, as AllocateFile does.
  const int fd = Handle();
  if (fd >= 0 && NewSize > oldSize) {
    const int err = ::posix_fallocate(fd, static_cast<off_t>(oldSize), static_cast<off_t>(NewSize - oldSize));
    if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
      fSimFile->SetSize(oldSize);
      Failed("Cannot grow", err);
      throw EIEException(fLastError);
    }
  }
}

void* TIEFileBuffer::MapFileRange(std::int64_t InPos, std::int64_t InSize) {
  static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
  const int fd = Handle();
  if (fd < 0 || InPos + InSize > fSimFile->Size()) return nullptr;  // past the end would fault
  const std::int64_t delta = InPos % page;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(InSize + delta), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd,
                   static_cast<off_t>(InPos - delta));
  if (p == MAP_FAILED) return nullptr;
  return static_cast<std::uint8_t*>(p) + delta;
}

void TIEFileBuffer::UnmapFileRange(const TIEFileBufferMapping& m) {
  static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
  const std::int64_t delta = m.Position % page;
  ::munmap(static_cast<std::uint8_t*>(m.Address) - delta, static_cast<std::size_t>(m.Size + delta));
}

void* TIEFileBuffer::Map(std::int64_t InPos, std::int64_t InSize, TIEDataAccess DataAccess) {
  if (InPos < 0 || InSize < 0) return nullptr;
  if (fSimFile && DataAccess == iedRead && InSize >= kSystemThreshold) {
    // Read in place: one copy of the range less than reading it into a block.
    if (void* p = MapFileRange(InPos, InSize)) {
      try {
        fMapped.push_back({InPos, InSize, p, DataAccess, true});
        return p;
      } catch (...) {
        UnmapFileRange({InPos, InSize, p, DataAccess, true});
        return nullptr;
      }
    }
  }
  bool zeroed = false;
  void* block = AllocPooledBlock(InSize, zeroed);
  if (block == nullptr) return nullptr;
  auto* bytes = static_cast<std::uint8_t*>(block);
  std::int64_t filled = 0;
  if (fSimFile && (DataAccess & iedRead) != 0) {
    const int fd = Handle();
    if (fd >= 0) {
      // pread: no seek, and a failing read is told apart from the end.
      while (filled < InSize) {
        const ssize_t n = ::pread(fd, bytes + filled, static_cast<std::size_t>(InSize - filled),
                                  static_cast<off_t>(InPos + filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          const int err = errno;
          FreeTaggedBlock(block);
          Failed("Cannot read from", err);
          return nullptr;
        }
        if (n == 0) break;
        filled += n;
      }
    } else if (fSimFile->Seek(InPos, TSeekOrigin::soBeginning) == InPos) {
      filled = fSimFile->Read(block, InSize);
    }
  }
  // Reused and heap blocks hold old bytes: clear what the read left.
  if (!zeroed && filled < InSize) std::memset(bytes + filled, 0, static_cast<std::size_t>(InSize - filled));
  try {
    fMapped.push_back({InPos, InSize, block, DataAccess});
  } catch (...) {
    FreeTaggedBlock(block);
    return nullptr;
  }
  return block;
}

bool TIEFileBuffer::UnMap(void* Address) {
  if (Address == nullptr) return true;
  const auto it =
      std::find_if(fMapped.rbegin(), fMapped.rend(), [&](const auto& m) { return m.Address == Address; });
  if (it == fMapped.rend()) return true;
  const TIEFileBufferMapping m = *it;
  fMapped.erase(std::next(it).base());
  if (m.FileMapped) {
    UnmapFileRange(m);
    return true;
  }
  bool ok = true;
  if (fSimFile && (m.Access & iedWrite) != 0) ok = CopyFrom(m.Position, m.Address, m.Size);
  FreeTaggedBlock(m.Address);
  return ok;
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
  const TIEWriteSlice slice{Source, static_cast<std::size_t>(Size)};
  return CopyFromSlices(DestPos, std::span(&slice, 1));
}

bool TIEFileBuffer::CopyFromSlices(std::int64_t DestPos, std::span<const TIEWriteSlice> Slices) {
  if (!fSimFile) return true;
  if (DestPos < 0) return Failed("Cannot write to", EINVAL);
  const int fd = Handle();
  if (fd < 0) {
    // A memory store: one write per slice.
    if (fSimFile->Seek(DestPos, TSeekOrigin::soBeginning) != DestPos)
      return Failed("Cannot write to", EINVAL);
    for (const TIEWriteSlice& s : Slices) {
      const auto n = static_cast<std::int64_t>(s.Size);
      errno = 0;
      if (fSimFile->Write(s.Data, n) != n) return Failed("Cannot write to", errno);
    }
    return true;
  }
  // Gathered writes: the page cache is charged per folio touched, not per
  // byte, so a few large writes cost far less than one small write per row.
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(Slices.size(), IOV_MAX));
  std::int64_t pos = DestPos;
  for (std::size_t first = 0; first < Slices.size();) {
    iov.clear();
    for (std::size_t i = first; i < Slices.size() && iov.size() < IOV_MAX; ++i)
      if (Slices[i].Size > 0) iov.push_back({const_cast<void*>(Slices[i].Data), Slices[i].Size});
    first += std::min<std::size_t>(Slices.size() - first, IOV_MAX);
    std::size_t k = 0;
    while (k < iov.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(iov.size() - k, IOV_MAX));
      errno = 0;
      const ssize_t n = ::pwritev(fd, iov.data() + k, count, static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failed("Cannot write to", errno);
      pos += n;
      // Step over what went out; a partial write resumes inside a slice.
      auto left = static_cast<std::size_t>(n);
      while (k < iov.size() && left >= iov[k].iov_len) left -= iov[k++].iov_len;
      if (left > 0) {
        iov[k].iov_base = static_cast<std::uint8_t*>(iov[k].iov_base) + left;
        iov[k].iov_len -= left;
      }
    }
  }
  return true;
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
    errno = 0;
    if (fSimFile->Read(buffer.data(), n) != n) return Failed("Cannot read from", errno);
    errno = 0;
    if (Dest.fSimFile->Write(buffer.data(), n) != n) return Dest.Failed("Cannot write to", errno);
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
    errno = 0;
    if (fSimFile->Read(buffer.data(), n) != n) return Failed("Cannot read from", errno);
    if (Dest.Write(buffer.data(), n) != n) return false;
    left -= n;
  }
  return true;
}

std::int64_t TIEFileBuffer::Size() const { return fSimFile ? fSimFile->Size() : 0; }

}  // namespace ie
