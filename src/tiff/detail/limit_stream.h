// The page writer's view of its output: refuses every write that would put
// a byte at or past 4 GiB, where a classic TIFF's 32-bit offsets end.
#pragma once

#include <cstdint>

#include <imaging/streams/stream.h>
#include <imaging/tiff/ifd_writer.h>

namespace ie::detail {

/// Forwards to Inner; a write reaching past kClassicTIFFLimit throws
/// ETIFFOffsetLimit before any of its bytes are written, and is
/// remembered (Refused), so a caller that swallows the exception (a codec
/// library's write callback) cannot turn it into a quiet short write. Keeps
/// the position itself, so checking costs no extra seek.
class TClassicTIFFLimitStream final : public TStream {
 public:
  explicit TClassicTIFFLimitStream(TStream& Inner) : fInner(Inner), fPosition(Inner.Position()) {}

  std::int64_t Read(void* Buffer, std::int64_t Count) override {
    const std::int64_t n = fInner.Read(Buffer, Count);
    if (n > 0) fPosition += n;
    return n;
  }
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    if (Count > 0 && fPosition + Count > kClassicTIFFLimit) {
      fRefused = true;
      throw ETIFFOffsetLimit();
    }
    const std::int64_t n = fInner.Write(Buffer, Count);
    if (n > 0) fPosition += n;
    return n;
  }
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override {
    fPosition = fInner.Seek(Offset, Origin);
    return fPosition;
  }
  void SetSize(std::int64_t NewSize) override {
    fInner.SetSize(NewSize);
    fPosition = fInner.Position();
  }
  std::int64_t Size() override { return fInner.Size(); }
  std::string LastWriteError() const override { return fInner.LastWriteError(); }

  /// True once a write was refused.
  bool Refused() const { return fRefused; }
  /// Throws ETIFFOffsetLimit when a write was refused.
  void ThrowIfRefused() const {
    if (fRefused) throw ETIFFOffsetLimit();
  }

 private:
  TStream& fInner;
  std::int64_t fPosition;
  bool fRefused = false;
};

}  // namespace ie::detail
