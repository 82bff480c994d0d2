/*
 * Connects bitmap pixel blocks to the block pool: taking goes through AllocPooledBlock, and
 * releasing picks free or FreeTaggedBlock by allocator.
 */
#include "image/detail/bitmap_block_cache.h"

#include <cstdlib>

#include <imaging/image/file_buffer.h>

namespace ie {

namespace iebitmap {

// A Size above the int64 range turns negative in the cast, so AllocTaggedBlock returns nullptr and
// Zeroed stays false.
void* TakePooledBlock(std::uint64_t Size, bool& Zeroed) {
  return AllocPooledBlock(static_cast<std::int64_t>(Size), Zeroed);
}

void ReleaseBlock(void* Real, std::uint64_t /*BlockSize*/, TIEMemoryAllocator Allocator) {
  if (Real == nullptr) return;
  if (Allocator == iemaVCL) {
    std::free(Real);
  } else {
    FreeTaggedBlock(Real);
  }
}

}  // namespace iebitmap

}  // namespace ie
