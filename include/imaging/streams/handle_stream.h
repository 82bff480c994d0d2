// A stream over an operating-system file descriptor.
#pragma once

#include <imaging/streams/stream.h>

namespace ie {

/// Reads, writes, seeks and sizes through a file descriptor it does not own
/// (derived classes may own it). Read and Write retry interrupted and partial
/// transfers and return fewer bytes only at end of file or on an error.
/// SetSize throws EIEException with the system's error text on failure.
class THandleStream : public TStream {
 public:
  explicit THandleStream(int AHandle) : fHandle(AHandle) {}

  std::int64_t Read(void* Buffer, std::int64_t Count) override;
  std::int64_t Write(const void* Buffer, std::int64_t Count) override;
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(std::int64_t NewSize) override;
  std::int64_t Size() override;

  int Handle() const { return fHandle; }
  /// strerror of the failed write(2) behind the last short Write.
  std::string LastWriteError() const override;

 protected:
  int fHandle;
  int fWriteErrno = 0;
};

}  // namespace ie
