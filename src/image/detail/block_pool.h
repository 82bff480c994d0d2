// The size from which memory blocks are mapped from the system rather than
// taken from the heap: such blocks go into the block pool when freed, and
// file ranges this large are mapped in place rather than read into a block.
#pragma once

#include <cstdint>

namespace ie {

inline constexpr std::int64_t kSystemThreshold = 1048576;

}  // namespace ie
