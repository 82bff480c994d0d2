// Tagged memory blocks and the process-wide pool of large freed blocks.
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
#include "image/detail/block_pool.h"

namespace ie {

namespace {

// ---- tagged blocks ----------------------------------------------------------
//
// Layout: [total size: 8 bytes][7 spare][tag: 1 byte][caller's bytes][3 spare]
// The size lets a system block be unmapped; the header keeps the caller's
// address 16-byte aligned.
constexpr std::int64_t kTagHeader = 16;
constexpr std::int64_t kTagSpare = 3;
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

}  // namespace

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

}  // namespace ie
