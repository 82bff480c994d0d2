#include "output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

namespace ie::convert {

namespace {

constexpr std::size_t kGather = 1 << 20;

// The named temporary file to remove when a signal ends the program.
char gTemporaryName[PATH_MAX + 1];

extern "C" void RemoveTemporaryAndDie(int Signal) {
  if (gTemporaryName[0] != '\0') unlink(gTemporaryName);
  std::signal(Signal, SIG_DFL);
  raise(Signal);
}

void SetTemporaryName(const std::string& Name) {
  static bool installed = false;
  if (!installed) {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(s, RemoveTemporaryAndDie);
    installed = true;
  }
  const std::size_t n = std::min(Name.size(), sizeof gTemporaryName - 1);
  gTemporaryName[0] = '\0';
  std::memcpy(gTemporaryName + 1, Name.data() + 1, n > 0 ? n - 1 : 0);
  gTemporaryName[n] = '\0';
  if (n > 0) gTemporaryName[0] = Name[0];
}

std::string Reason(int err) { return std::strerror(err); }

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links to the file they name, also to one that does not
// exist yet.
std::string FollowLinks(const std::string& path) {
  std::string p = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = readlink(p.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return p;
    std::string to(buf.data(), static_cast<std::size_t>(n));
    p = to.starts_with('/') ? to : FolderOf(p) + "/" + to;
  }
  return p;
}

// True for a regular file at its start that writes go where they are asked
// to (not an append-only descriptor), and with Readable one open for reading
// too: TIFF can then be written in place (its pages are numbered by reading
// the chain back).
bool WritableInPlace(int fd, bool Readable = false) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || lseek(fd, 0, SEEK_CUR) != 0) return false;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0 && (!Readable || (flags & O_ACCMODE) == O_RDWR);
}

void CloseHandle(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// --- TOutputStream ---

TOutputStream::TOutputStream(int AHandle, std::string AName, bool ASeekable, std::int64_t AProtectedEnd)
    : fHandle(AHandle), fName(std::move(AName)), fSeekable(ASeekable), fProtectedEnd(AProtectedEnd) {
  fFileSize = fProtectedEnd;
  fBuffer.reserve(kGather);
}

void TOutputStream::Fail(const char* what, int err) const {
  throw EOutputError(fName + ": " + what + (err != 0 ? " (" + Reason(err) + ")" : std::string()));
}

void TOutputStream::WriteAt(std::int64_t Pos, const std::uint8_t* Data, std::size_t Count) {
  std::size_t done = 0;
  while (done < Count) {
    ssize_t n;
    if (fSeekable) {
      n = pwrite(fHandle, Data + done, Count - done, static_cast<off_t>(Pos) + static_cast<off_t>(done));
    } else {
      if (Pos + static_cast<std::int64_t>(done) != fWritten) Fail("cannot go back in a pipe", 0);
      n = write(fHandle, Data + done, Count - done);
      if (n > 0) fWritten += n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("cannot write", n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

void TOutputStream::Flush() {
  if (fBuffer.empty()) return;
  WriteAt(fBufferStart, fBuffer.data(), fBuffer.size());
  fBuffer.clear();
}

std::int64_t TOutputStream::Write(const void* Buffer, std::int64_t Count) {
  if (Count <= 0) return 0;
  const auto* p = static_cast<const std::uint8_t*>(Buffer);
  std::int64_t left = Count;
  // The part inside the existing file is held back until Commit.
  if (fPos < fProtectedEnd) {
    const std::int64_t n = std::min(left, fProtectedEnd - fPos);
    auto& held = fHeld[fPos];
    if (static_cast<std::int64_t>(held.size()) < n) held.resize(static_cast<std::size_t>(n));
    std::memcpy(held.data(), p, static_cast<std::size_t>(n));
    fPos += n;
    p += n;
    left -= n;
  }
  if (left == 0) return Count;
  if (!fBuffer.empty() && fBufferStart + static_cast<std::int64_t>(fBuffer.size()) != fPos) Flush();
  if (fBuffer.empty()) fBufferStart = fPos;
  if (fBuffer.size() + static_cast<std::size_t>(left) > kGather) {
    Flush();
    fBufferStart = fPos;
    if (static_cast<std::size_t>(left) >= kGather) {
      WriteAt(fPos, p, static_cast<std::size_t>(left));
      fPos += left;
      fFileSize = std::max(fFileSize, fPos);
      return Count;
    }
  }
  fBuffer.insert(fBuffer.end(), p, p + left);
  fPos += left;
  fFileSize = std::max(fFileSize, fPos);
  return Count;
}

std::int64_t TOutputStream::Read(void* Buffer, std::int64_t Count) {
  if (!fSeekable) Fail("cannot read back from a pipe", 0);
  Flush();
  auto* out = static_cast<std::uint8_t*>(Buffer);
  std::int64_t done = 0;
  while (done < Count) {
    const ssize_t n =
        pread(fHandle, out + done, static_cast<std::size_t>(Count - done), static_cast<off_t>(fPos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot read", errno);
    if (n == 0) break;
    done += n;
  }
  // Held bytes replace what the file still has there.
  for (const auto& [pos, bytes] : fHeld) {
    const std::int64_t from = std::max(pos, fPos);
    const std::int64_t to = std::min(pos + static_cast<std::int64_t>(bytes.size()), fPos + done);
    if (from < to)
      std::memcpy(out + (from - fPos), bytes.data() + (from - pos), static_cast<std::size_t>(to - from));
  }
  fPos += done;
  return done;
}

std::int64_t TOutputStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  const std::int64_t base = Origin == TSeekOrigin::soCurrent ? fPos
                            : Origin == TSeekOrigin::soEnd   ? fFileSize
                                                             : 0;
  const std::int64_t to = base + Offset;
  if (to < 0) Fail("seek before the start", EINVAL);
  fPos = to;
  return fPos;
}

void TOutputStream::SetSize(std::int64_t NewSize) {
  if (!fSeekable) Fail("cannot resize a pipe", 0);
  Flush();
  if (ftruncate(fHandle, static_cast<off_t>(NewSize)) != 0) Fail("cannot resize", errno);
  fFileSize = NewSize;
  fPos = std::min(fPos, NewSize);
}

std::int64_t TOutputStream::Size() { return fFileSize; }

void TOutputStream::Commit() {
  Flush();
  if (!fSeekable) return;
  if (fdatasync(fHandle) != 0) Fail("cannot write", errno);
  if (fHeld.empty()) {
    fProtectedEnd = fFileSize;
    return;
  }
  for (const auto& [pos, bytes] : fHeld) WriteAt(pos, bytes.data(), bytes.size());
  fHeld.clear();
  if (fdatasync(fHandle) != 0) Fail("cannot write", errno);
  fProtectedEnd = fFileSize;
}

void TOutputStream::Rollback() {
  fBuffer.clear();
  fHeld.clear();
  if (fSeekable && fFileSize != fProtectedEnd) {
    if (ftruncate(fHandle, static_cast<off_t>(fProtectedEnd)) == 0) fFileSize = fProtectedEnd;
  }
  fPos = std::min(fPos, fFileSize);
}

// --- TOutputFile ---

TOutputFile::TOutputFile(const std::string& FileName, TOutputMode Mode) : fName(FileName), fMode(Mode) {
  if (FileName == "-") {
    fName = "standard output";
    fStandardOutput = true;
    fHandle = STDOUT_FILENO;
    fStream = std::make_unique<TOutputStream>(fHandle, fName, WritableInPlace(fHandle));
    return;
  }
  fTarget = FollowLinks(FileName);
  struct stat st {};
  if (stat(fTarget.c_str(), &st) == 0) {
    fExisted = true;
    if (S_ISDIR(st.st_mode)) throw EOutputError(fName + ": is a directory");
    if (!S_ISREG(st.st_mode)) {
      if (Mode == TOutputMode::Insert) throw EOutputError(fName + ": not a regular file to insert into");
      // A device or a named pipe is written like standard output.
      fHandle = open(fTarget.c_str(), O_WRONLY | O_CLOEXEC);
      if (fHandle < 0) throw EOutputError(fName + ": cannot open (" + Reason(errno) + ")");
      fStandardOutput = true;
      fStream = std::make_unique<TOutputStream>(fHandle, fName, false);
      return;
    }
    fOldMode = st.st_mode & 07777;
    fOldLinks = static_cast<unsigned>(st.st_nlink);
    fOldUid = st.st_uid;
    fOldGid = st.st_gid;
    const int flags = Mode == TOutputMode::Insert ? O_RDWR : O_RDONLY;
    fLockHandle = open(fTarget.c_str(), flags | O_CLOEXEC);
    if (fLockHandle < 0) throw EOutputError(fName + ": cannot open (" + Reason(errno) + ")");
    if (flock(fLockHandle, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      CloseHandle(fLockHandle);
      if (err == EWOULDBLOCK) throw EOutputError(fName + ": locked by another process; left unchanged");
      throw EOutputError(fName + ": cannot lock (" + Reason(err) + ")");
    }
    if (Mode == TOutputMode::NewFile && fOldLinks > 1 && access(fTarget.c_str(), W_OK) != 0)
      throw EOutputError(fName + ": cannot write (" + Reason(errno) + ")");
  } else if (Mode == TOutputMode::Insert) {
    throw EOutputError(fName + ": cannot insert into it (" + Reason(errno) + ")");
  }
  if (Mode == TOutputMode::Insert) {
    fHandle = fLockHandle;
    fStream = std::make_unique<TOutputStream>(fHandle, fName, true, static_cast<std::int64_t>(st.st_size));
    return;
  }
  OpenTemporary();
  fStream = std::make_unique<TOutputStream>(fHandle, fName, true);
}

void TOutputFile::OpenTemporary() {
  const std::string folder = FolderOf(fTarget);
  fHandle = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fHandle >= 0) return;
  const int err = errno;
  if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL)
    throw EOutputError(fName + ": cannot create (" + Reason(err) + ")");
  // No unnamed files here: a named one, removed again if a signal ends us.
  std::string pattern = fTarget + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fHandle = mkstemp(name.data());
  if (fHandle < 0) throw EOutputError(fName + ": cannot create (" + Reason(errno) + ")");
  fNamedTemporary = name.data();
  SetTemporaryName(fNamedTemporary);
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fHandle, 0666 & ~mask);
}

void TOutputFile::RequireSeekable() {
  if (fStream->Size() != 0 || fMode == TOutputMode::Insert || !fStandardOutput) return;
  if (WritableInPlace(fHandle, true)) return;
  // A pipe (or a file open for writing only): the pages go into an unnamed temporary file, copied out at the
  // end.
  const char* tmp = std::getenv("TMPDIR");
  fTarget = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ieconvert";
  const int out = fHandle;
  OpenTemporary();
  fLockHandle = out;  // standard output, written at Finish
  fStream = std::make_unique<TOutputStream>(fHandle, fName, true);
}

void TOutputFile::CopyOut(int Target) {
  fStream->Flush();
  const std::int64_t size = fStream->Size();
  std::vector<std::uint8_t> buf(kGather);
  for (std::int64_t pos = 0; pos < size;) {
    const ssize_t n =
        pread(fHandle, buf.data(), std::min<std::size_t>(buf.size(), static_cast<std::size_t>(size - pos)),
              static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EOutputError(fName + ": cannot read the temporary file back (" + Reason(errno) + ")");
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(Target, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw EOutputError(fName + ": cannot write (" + Reason(w < 0 ? errno : ENOSPC) + ")");
      done += w;
    }
    pos += n;
  }
}

void TOutputFile::Finish() {
  if (fMode == TOutputMode::Insert) {
    fStream->Commit();
  } else if (fStandardOutput) {
    FinishStandardOutput();
  } else {
    fStream->Flush();
    if (fsync(fHandle) != 0) throw EOutputError(fName + ": cannot write (" + Reason(errno) + ")");
    if (fExisted && fOldLinks > 1) {
      RewriteInPlace();
    } else {
      PutIntoPlace();
    }
  }
  fFinished = true;
}

void TOutputFile::FinishStandardOutput() {
  if (fLockHandle >= 0) {
    CopyOut(fLockHandle);  // from the temporary file to the pipe
    CloseHandle(fHandle);
  } else {
    fStream->Flush();
  }
}

// Hard links share the file: its content is rewritten in place.
void TOutputFile::RewriteInPlace() {
  const int out = open(fTarget.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) throw EOutputError(fName + ": cannot write (" + Reason(errno) + ")");
  try {
    CopyOut(out);
  } catch (...) {
    close(out);
    throw;
  }
  const bool synced = fsync(out) == 0;
  const int err = errno;
  close(out);
  if (!synced) throw EOutputError(fName + ": cannot write (" + Reason(err) + ")");
}

// A new file is linked into place; an existing one is replaced by a name
// beside it renamed over it, and keeps its mode (and owner, where allowed).
void TOutputFile::PutIntoPlace() {
  if (fExisted) {
    if (fchown(fHandle, fOldUid, fOldGid) != 0) {
      // Not allowed for others' files: keep ours.
    }
    fchmod(fHandle, fOldMode);
  }
  if (fNamedTemporary.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fHandle);
    if (!fExisted && linkat(AT_FDCWD, self.c_str(), AT_FDCWD, fTarget.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return;
    NameTemporaryBeside(self);
  }
  if (rename(fNamedTemporary.c_str(), fTarget.c_str()) != 0)
    throw EOutputError(fName + ": cannot replace (" + Reason(errno) + ")");
  fNamedTemporary.clear();
  SetTemporaryName("");
}

// Links the unnamed temporary file (Self, its /proc path) under a random
// name beside the target.
void TOutputFile::NameTemporaryBeside(const std::string& Self) {
  std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < 100 && fNamedTemporary.empty(); ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%012llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFF));
    const std::string name = fTarget + suffix;
    SetTemporaryName(name);
    if (linkat(AT_FDCWD, Self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      fNamedTemporary = name;
    } else if (errno != EEXIST) {
      SetTemporaryName("");
      throw EOutputError(fName + ": cannot create (" + Reason(errno) + ")");
    }
  }
  if (fNamedTemporary.empty()) throw EOutputError(fName + ": cannot create a temporary name");
}

TOutputFile::~TOutputFile() {
  if (!fFinished && fMode == TOutputMode::Insert && fStream) fStream->Rollback();
  if (!fNamedTemporary.empty()) {
    unlink(fNamedTemporary.c_str());
    SetTemporaryName("");
  }
  fStream.reset();
  if (fHandle != STDOUT_FILENO && fHandle != fLockHandle) CloseHandle(fHandle);
  if (fLockHandle != STDOUT_FILENO) CloseHandle(fLockHandle);
}

}  // namespace ie::convert
