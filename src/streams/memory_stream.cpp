/*
 * Keeps the stream in a byte vector. The position may lie past the end: there Read returns 0 and
 * Write first grows the vector, zero-filling the gap.
 */
#include <imaging/streams/memory_stream.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace ie {

std::int64_t TMemoryStream::Read(void* Buffer, std::int64_t Count) {
  const std::int64_t size = Size();
  if (Count <= 0 || fPosition >= size) return 0;
  const std::int64_t n = std::min(Count, size - fPosition);
  std::memcpy(Buffer, fData.data() + fPosition, static_cast<std::size_t>(n));
  fPosition += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count) {
  // The guard stops fPosition + Count from overflowing; such a Write takes nothing.
  if (Count <= 0 || Count > std::numeric_limits<std::int64_t>::max() - fPosition) return 0;
  const std::int64_t end = fPosition + Count;
  if (end > Size()) {
    // Capacity grows by at least half each time, so many small appends copy the data only rarely;
    // for example, capacity 100 and end 101 reserve 150.
    if (fData.capacity() < static_cast<std::size_t>(end))
      fData.reserve(std::max(static_cast<std::size_t>(end), fData.capacity() + fData.capacity() / 2));
    fData.resize(static_cast<std::size_t>(end));
  }
  std::memcpy(fData.data() + fPosition, Buffer, static_cast<std::size_t>(Count));
  fPosition = end;
  return Count;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  const std::int64_t base = Origin == TSeekOrigin::soBeginning ? 0
                            : Origin == TSeekOrigin::soCurrent ? fPosition
                                                               : Size();
  const std::int64_t pos = base + Offset;
  // A target before 0 is refused, and the position stays where it was.
  if (pos < 0) return -1;
  fPosition = pos;
  return fPosition;
}

void TMemoryStream::SetSize(std::int64_t NewSize) {
  if (NewSize < 0) throw EIEException("Stream size " + std::to_string(NewSize) + " is negative");
  fData.resize(static_cast<std::size_t>(NewSize));
  fPosition = std::min(fPosition, NewSize);
}

}  // namespace ie
