// The abstract byte stream every writer of the system writes through.
#pragma once

#include <cstdint>
#include <string>

#include <imaging/core/types.h>

namespace ie {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

/// A seekable byte stream with 64-bit positions.
///
/// Read and Write move at most Count bytes and return how many moved; a
/// short count is a result, not an error. ReadBuffer and WriteBuffer move
/// exactly Count bytes or throw EIEException ("Stream read error" /
/// "Stream write error", with LastWriteError after a colon when there is
/// one). Not safe for use from several threads at once.
class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  virtual std::int64_t Read(void* Buffer, std::int64_t Count) = 0;
  virtual std::int64_t Write(const void* Buffer, std::int64_t Count) = 0;
  /// Moves the position; returns the new position from the beginning.
  virtual std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;
  /// Sets the size; the position is clamped to it. Throws EIEException when
  /// the stream cannot be resized.
  virtual void SetSize(std::int64_t NewSize) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t Pos) { Seek(Pos, TSeekOrigin::soBeginning); }
  virtual std::int64_t Size() {
    const std::int64_t pos = Seek(0, TSeekOrigin::soCurrent);
    const std::int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(pos, TSeekOrigin::soBeginning);
    return size;
  }

  void ReadBuffer(void* Buffer, std::int64_t Count) {
    if (Count != 0 && Read(Buffer, Count) != Count) throw EIEException("Stream read error");
  }
  void WriteBuffer(const void* Buffer, std::int64_t Count) {
    if (Count != 0 && Write(Buffer, Count) != Count) {
      const std::string reason = LastWriteError();
      throw EIEException(reason.empty() ? "Stream write error" : "Stream write error: " + reason);
    }
  }

  /// The system's reason ("No space left on device") for the last Write
  /// that moved fewer bytes than offered; empty when the stream keeps none
  /// or no write came up short.
  virtual std::string LastWriteError() const { return {}; }

  /// True for streams whose size says nothing about what is left to read
  /// (compression, decompression and hashing streams).
  virtual bool IsTransformStream() const { return false; }
};

}  // namespace ie
