// A write-only stream that gathers small writes into large ones.
#pragma once

#include <cstdint>
#include <vector>

#include <imaging/streams/stream.h>

namespace ie {

/// Holds written bytes until fBufferSize of them are gathered, then writes
/// them to the target in one call. Seek (and so every position or size
/// query) flushes first, so it always sees the target's true position.
/// Read throws. The target is borrowed and must outlive this stream.
///
/// When the target takes fewer bytes than a flush offers, the loss is
/// remembered: WriteFailed() turns true, and that Write call and every later
/// one returns 0, so callers that check the count (WriteOrAbort) notice.
/// Not safe for use from several threads at once.
class TIEBufferedWriteStream : public TStream {
 public:
  /// BufferSize below 1 counts as 1.
  TIEBufferedWriteStream(TStream& InputStream, std::int64_t BufferSize);
  /// Flushes what is held; a failure there is lost (call Flush first to see it).
  ~TIEBufferedWriteStream() override;

  /// Throws EIEException("TIEBufferedWriteStream cannot read!").
  std::int64_t Read(void* Buffer, std::int64_t Count) override;
  /// Takes all Count bytes (0 once the target has refused bytes).
  std::int64_t Write(const void* Buffer, std::int64_t Count) override;
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
  /// Flushes, then resizes the target.
  void SetSize(std::int64_t NewSize) override;

  /// Writes the held bytes to the target in one call. False when the target
  /// has taken fewer bytes, now or at an earlier flush.
  bool Flush();
  bool WriteFailed() const { return fWriteFailed; }
  /// The target's reason for the write that came up short.
  std::string LastWriteError() const override { return fWriteFailed ? fStream->LastWriteError() : ""; }

 private:
  TStream* fStream;
  std::vector<std::uint8_t> fMemory;
  std::int64_t fBufferSize;
  std::int64_t fBufferPos = 0;
  bool fWriteFailed = false;
};

}  // namespace ie
