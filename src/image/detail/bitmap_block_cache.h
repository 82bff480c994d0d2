// A small per-thread store of large pixel blocks freed by bitmaps, so that
// the next bitmap of the same size (the next page of a job) reuses warm
// memory instead of faulting in and zeroing fresh pages from the kernel.
#pragma once

#include <cstdint>

#include <imaging/image/bitmap.h>

namespace ie {

namespace iebitmap {

/// A kept block of at least Size bytes (and at most an eighth more), or
/// nullptr. BlockSize receives its real size. Its content is undefined.
void* TakeCachedBlock(std::uint64_t Size, std::uint64_t& BlockSize);

/// Frees a pixel block of BlockSize bytes obtained for Allocator. Large
/// iemaAuto blocks are kept (at most two per thread, each at most 256 MiB)
/// and freed when pushed out or when the thread ends.
void ReleaseBlock(void* Real, std::uint64_t BlockSize, TIEMemoryAllocator Allocator);

}  // namespace iebitmap

}  // namespace ie
