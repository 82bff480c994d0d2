#include "image/detail/bitmap_block_cache.h"

#include <array>
#include <cstdlib>
#include <utility>

#include <imaging/image/file_buffer.h>

namespace ie {

namespace iebitmap {

namespace {

constexpr std::uint64_t kMinKept = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxKept = std::uint64_t{256} << 20;

struct Kept {
  void* Real = nullptr;
  std::uint64_t Size = 0;
};

// Set once the thread's store is gone: bitmaps freed later (by other
// thread-local or static objects) free their blocks directly.
thread_local bool tCacheGone = false;

class BlockCache {
 public:
  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    tCacheGone = true;
    for (Kept& k : fKept) {
      if (k.Real != nullptr) FreeTaggedBlock(k.Real);
    }
  }

  void* Take(std::uint64_t Size, std::uint64_t& BlockSize) {
    for (Kept& k : fKept) {
      if (k.Real != nullptr && k.Size >= Size && k.Size - Size <= Size / 8) {
        BlockSize = k.Size;
        return std::exchange(k, Kept{}).Real;
      }
    }
    return nullptr;
  }

  void Put(void* Real, std::uint64_t Size) {
    // The newest block goes first; the oldest is freed when the store is full.
    Kept incoming{Real, Size};
    for (Kept& k : fKept) std::swap(k, incoming);
    if (incoming.Real != nullptr) FreeTaggedBlock(incoming.Real);
  }

 private:
  std::array<Kept, 2> fKept;
};

thread_local BlockCache tCache;

}  // namespace

void* TakeCachedBlock(std::uint64_t Size, std::uint64_t& BlockSize) {
  return tCacheGone ? nullptr : tCache.Take(Size, BlockSize);
}

void ReleaseBlock(void* Real, std::uint64_t BlockSize, TIEMemoryAllocator Allocator) {
  if (Real == nullptr) return;
  if (Allocator == iemaVCL) {
    std::free(Real);
  } else if (!tCacheGone && Allocator == iemaAuto && BlockSize >= kMinKept && BlockSize <= kMaxKept) {
    tCache.Put(Real, BlockSize);
  } else {
    FreeTaggedBlock(Real);
  }
}

}  // namespace iebitmap

}  // namespace ie
