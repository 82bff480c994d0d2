// A stream over a growable block of memory.
#pragma once

#include <vector>

#include <imaging/streams/stream.h>

namespace ie {

/// Bytes held in memory. Writing past the end grows the stream; reading past
/// it returns fewer bytes. Seeking beyond the end is allowed and a later
/// write fills the gap with zeros. SetSize and growing writes throw
/// std::bad_alloc (or std::length_error) when memory cannot be had, and
/// SetSize throws EIEException for a negative size.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;

  std::int64_t Read(void* Buffer, std::int64_t Count) override;
  std::int64_t Write(const void* Buffer, std::int64_t Count) override;
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(std::int64_t NewSize) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(fData.size()); }

  /// The bytes; valid until the next size change.
  std::uint8_t* Memory() { return fData.data(); }
  const std::vector<std::uint8_t>& Data() const { return fData; }
  void Clear() {
    fData.clear();
    fPosition = 0;
  }

 private:
  std::vector<std::uint8_t> fData;
  std::int64_t fPosition = 0;
};

}  // namespace ie
