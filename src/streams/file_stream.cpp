/*
 * Opens the descriptor behind TFileStream from Mode's bits: the low two bits choose read, write or
 * read-write, bits 0xF0 the sharing, and fmCreate in bits 0xFF00 opens read-write and creates the
 * file if needed. Sharing is kept with a non-blocking advisory flock, exclusive for create and
 * fmShareExclusive and shared for fmShareDenyWrite, so a lock held elsewhere fails at once.
 * Failures throw EFCreateError or EFOpenError with the full path.
 */
#include <imaging/streams/file_stream.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ie {

namespace {

std::string FullPath(const std::string& FileName) {
  std::error_code ec;
  const auto p = std::filesystem::absolute(FileName, ec);
  return ec ? FileName : p.lexically_normal().string();
}

int OpenOrThrow(const std::string& path, unsigned Mode) {
  const bool create = (Mode & 0xFF00) == fmCreate;
  int flags = O_CLOEXEC;
  if (create)
    flags |= O_RDWR | O_CREAT;
  else
    flags |= (Mode & 3) == fmOpenWrite ? O_WRONLY : (Mode & 3) == fmOpenReadWrite ? O_RDWR : O_RDONLY;
  const auto fail = [&](int err) -> int {
    const std::string reason =
        err == EWOULDBLOCK ? "The process cannot access the file because it is being used by another process."
                           : std::strerror(err);
    if (create) throw EFCreateError("Cannot create file \"" + path + "\". " + reason);
    throw EFOpenError("Cannot open file \"" + path + "\". " + reason);
  };
  int fd;
  do fd = ::open(path.c_str(), flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);

  const unsigned share = Mode & 0xF0;
  int lock = 0;
  if (create || share == fmShareExclusive)
    lock = LOCK_EX;
  else if (share == fmShareDenyWrite)
    lock = LOCK_SH;
  if (lock != 0 && ::flock(fd, lock | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  // Truncation comes only after the lock is held, so a create that cannot lock leaves another
  // holder's contents intact.
  if (create && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  return fd;
}

}  // namespace

TFileStream::TFileStream(const std::string& FileName, unsigned Mode)
    : THandleStream(-1), fFileName(FullPath(FileName)) {
  fHandle = OpenOrThrow(fFileName, Mode);
}

TFileStream::~TFileStream() {
  if (fHandle >= 0) ::close(fHandle);
}

}  // namespace ie
