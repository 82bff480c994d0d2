/*
 * Write copies into fMemory in chunks that fit the free space and flushes each time the buffer
 * fills, so a 10-byte Write with a 4-byte buffer makes two flushes of 4 bytes and leaves 2 held.
 * Flush clears the position before it writes, so bytes the target refuses are dropped, not offered
 * again.
 */
#include "streams/detail/buffered_stream.h"

#include <algorithm>
#include <cstring>

namespace ie {

TIEBufferedWriteStream::TIEBufferedWriteStream(TStream& InputStream, std::int64_t BufferSize)
    : fStream(&InputStream), fBufferSize(std::max<std::int64_t>(1, BufferSize)) {
  fMemory.resize(static_cast<std::size_t>(fBufferSize));
}

TIEBufferedWriteStream::~TIEBufferedWriteStream() {
  try {
    Flush();
  } catch (...) {
    // A destructor cannot report; the bytes are lost like a short write.
  }
}

std::int64_t TIEBufferedWriteStream::Read(void*, std::int64_t) {
  throw EIEException("TIEBufferedWriteStream cannot read!");
}

std::int64_t TIEBufferedWriteStream::Write(const void* Buffer, std::int64_t Count) {
  const auto* src = static_cast<const std::uint8_t*>(Buffer);
  for (std::int64_t left = Count; left > 0;) {
    const std::int64_t n = std::min(fBufferSize - fBufferPos, left);
    std::memcpy(fMemory.data() + fBufferPos, src, static_cast<std::size_t>(n));
    fBufferPos += n;
    src += n;
    left -= n;
    if (fBufferPos == fBufferSize) Flush();
  }
  // The full Count is reported even while part of it is still held; the result is 0 once any flush
  // has come up short.
  return fWriteFailed ? 0 : std::max<std::int64_t>(Count, 0);
}

bool TIEBufferedWriteStream::Flush() {
  if (fBufferPos > 0) {
    const std::int64_t n = fBufferPos;
    fBufferPos = 0;
    if (fStream->Write(fMemory.data(), n) != n) fWriteFailed = true;
  }
  return !fWriteFailed;
}

std::int64_t TIEBufferedWriteStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  Flush();
  return fStream->Seek(Offset, Origin);
}

void TIEBufferedWriteStream::SetSize(std::int64_t NewSize) {
  Flush();
  fStream->SetSize(NewSize);
}

}  // namespace ie
