// Large pixel blocks freed by bitmaps go to the process-wide block pool of
// the file buffer, so that the next bitmap of about the same size (the next
// page of a job, on any thread) reuses warm memory instead of faulting in
// and zeroing fresh pages from the kernel.
#pragma once

#include <cstdint>

#include <imaging/image/bitmap.h>

namespace ie {

namespace iebitmap {

/// A block of Size bytes as iemaAuto gives it (a tagged block), taken from
/// the pool when one fits: Zeroed tells whether it is all 0 (fresh) or holds
/// an earlier picture. nullptr when memory cannot be had.
void* TakePooledBlock(std::uint64_t Size, bool& Zeroed);

/// Frees a pixel block of BlockSize bytes obtained for Allocator: heap
/// blocks of iemaVCL are freed, tagged blocks go back through
/// FreeTaggedBlock (large ones into the pool).
void ReleaseBlock(void* Real, std::uint64_t BlockSize, TIEMemoryAllocator Allocator);

}  // namespace iebitmap

}  // namespace ie
