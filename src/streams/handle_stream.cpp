#include <imaging/streams/handle_stream.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace ie {

namespace {

// One read or write call moves at most this much; Linux caps a single
// transfer a little below 2 GiB anyway.
constexpr std::int64_t kMaxTransfer = std::int64_t{1} << 30;

}  // namespace

std::int64_t THandleStream::Read(void* Buffer, std::int64_t Count) {
  auto* p = static_cast<char*>(Buffer);
  std::int64_t done = 0;
  while (done < Count) {
    const auto n = ::read(fHandle, p + done, static_cast<std::size_t>(std::min(Count - done, kMaxTransfer)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

std::int64_t THandleStream::Write(const void* Buffer, std::int64_t Count) {
  const auto* p = static_cast<const char*>(Buffer);
  std::int64_t done = 0;
  while (done < Count) {
    const auto n = ::write(fHandle, p + done, static_cast<std::size_t>(std::min(Count - done, kMaxTransfer)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // write(2) returns 0 for a count above 0 only on odd devices; call it
      // what it is rather than reporting no reason.
      fWriteErrno = n < 0 ? errno : ENOSPC;
      break;
    }
    done += n;
  }
  return done;
}

std::string THandleStream::LastWriteError() const {
  return fWriteErrno != 0 ? std::strerror(fWriteErrno) : "";
}

std::int64_t THandleStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  const int whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET
                     : Origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                        : SEEK_END;
  const off_t pos = ::lseek(fHandle, static_cast<off_t>(Offset), whence);
  return pos < 0 ? -1 : static_cast<std::int64_t>(pos);
}

void THandleStream::SetSize(std::int64_t NewSize) {
  if (NewSize < 0) throw EIEException("Stream size " + std::to_string(NewSize) + " is negative");
  if (::ftruncate(fHandle, static_cast<off_t>(NewSize)) != 0)
    throw EIEException(std::string("Cannot resize stream: ") + std::strerror(errno));
  if (Position() > NewSize) SetPosition(NewSize);
}

std::int64_t THandleStream::Size() {
  struct stat st {};
  if (::fstat(fHandle, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  return TStream::Size();
}

}  // namespace ie
