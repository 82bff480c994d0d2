#include "harness/page_output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>

#include <imaging/streams/file_stream.h>

namespace ie::harness {

namespace {

// The text an open without sharing gave for a file another process holds.
constexpr const char* kHeldElsewhere =
    "The process cannot access the file because it is being used by another process.";

std::atomic<bool> gUnnamedAllowed{true};

// The named temporary pages of this process, for a signal handler to remove
// without taking a lock or touching the heap. A slot's Seq is odd while its
// path changes; the handler copies the path and uses the copy only when Seq
// was even and the same before and after (a read-only read-modify-write
// keeps the copy's loads before the second look). The path's characters are
// atomics so that the copy may race with a change it then throws away.
struct TNamedSlot {
  std::atomic<int> State{0};  // 0 free, 1 taken, 2 holds a path
  std::atomic<unsigned> Seq{0};
  std::atomic<char> Path[PATH_MAX]{};
};
constexpr int kSlots = 128;  // above the most worker threads (64), one page each
TNamedSlot gSlots[kSlots];

int RegisterName(const std::string& Path) noexcept {
  if (Path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    TNamedSlot& s = gSlots[i];
    if (!s.State.compare_exchange_strong(expected, 1)) continue;
    s.Seq.fetch_add(1, std::memory_order_acq_rel);
    for (std::size_t c = 0; c <= Path.size(); ++c)
      s.Path[c].store(Path.c_str()[c], std::memory_order_relaxed);
    s.State.store(2, std::memory_order_release);
    s.Seq.fetch_add(1, std::memory_order_release);
    return i;
  }
  return -1;  // unlisted: only a second signal would leave it behind
}

void UnregisterName(int Slot) noexcept {
  if (Slot < 0) return;
  TNamedSlot& s = gSlots[Slot];
  s.Seq.fetch_add(1, std::memory_order_acq_rel);
  s.State.store(0, std::memory_order_release);
  s.Seq.fetch_add(1, std::memory_order_release);
}

std::string FullPath(const std::string& FileName) {
  std::error_code ec;
  const auto p = std::filesystem::absolute(FileName, ec);
  return ec ? FileName : p.lexically_normal().string();
}

[[noreturn]] void CannotCreate(const std::string& FileName, const std::string& Reason) {
  throw EFCreateError("Cannot create file \"" + FileName + "\". " + Reason);
}

// A name beside the page that nobody is likely to hold: ".<page>.<6 letters>.tmp".
std::string TemporaryName(const std::string& Folder, const std::string& Base) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::minstd_rand random(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ (static_cast<long>(::getpid()) << 16) ^
      reinterpret_cast<std::uintptr_t>(&random)));
  std::string name = Folder + "/." + Base + ".";
  for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name + ".tmp";
}

int OpenHeldFile(const std::string& FileName) {
  int fd;
  do fd = ::open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

TPageOutput::TPageOutput(std::string FileName) : fFileName(FullPath(FileName)) {
  const std::size_t slash = fFileName.find_last_of('/');
  fFolder = slash == std::string::npos ? "." : slash == 0 ? "/" : fFileName.substr(0, slash);
  const std::string base = slash == std::string::npos ? fFileName : fFileName.substr(slash + 1);

  // What is under the final name now. A regular file is locked for as long
  // as the page is written, as the open without sharing did: one that
  // another process holds is refused and left alone. A link is not followed.
  struct stat info {};
  if (::lstat(fFileName.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) CannotCreate(fFileName, std::strerror(EISDIR));
    if (S_ISREG(info.st_mode)) {
      fHeld = OpenHeldFile(fFileName);
      if (fHeld >= 0 && ::flock(fHeld, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        Close();
        CannotCreate(fFileName, err == EWOULDBLOCK ? kHeldElsewhere : std::strerror(err));
      }
    }
  }

  // An unnamed file is given its name through /proc (linkat with
  // AT_EMPTY_PATH needs a privilege): without /proc, take the named way.
  static const bool procMounted = ::access("/proc/self/fd", X_OK) == 0;
  if (gUnnamedAllowed.load() && procMounted) {
    do fFd = ::open(fFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    while (fFd < 0 && errno == EINTR);
    // No unnamed files on this file system (or kernel): take the named way.
    if (fFd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      const int err = errno;
      Close();
      CannotCreate(fFileName, std::strerror(err));
    }
  }
  for (int attempt = 0; fFd < 0; ++attempt) {
    fTempName = TemporaryName(fFolder, base);
    do fFd = ::open(fTempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (fFd < 0 && errno == EINTR);
    if (fFd >= 0) {
      fSlot = RegisterName(fTempName);
      break;
    }
    const int err = errno;
    if (err == EEXIST && attempt < 100) continue;
    fTempName.clear();
    Close();
    CannotCreate(fFileName, std::strerror(err));
  }
  fStream = std::make_unique<THandleStream>(fFd);
}

TPageOutput::~TPageOutput() { Close(); }

void TPageOutput::Close() noexcept {
  fStream.reset();
  if (fFd >= 0) ::close(fFd);
  fFd = -1;
  if (!fTempName.empty()) ::unlink(fTempName.c_str());
  fTempName.clear();
  UnregisterName(fSlot);
  fSlot = -1;
  if (fHeld >= 0) ::close(fHeld);  // and with it the lock
  fHeld = -1;
}

void TPageOutput::Commit() {
  if (fFd < 0) CannotCreate(fFileName, std::strerror(EBADF));
  const std::string base = fFileName.substr(fFileName.find_last_of('/') + 1);
  if (fTempName.empty()) {
    // An unnamed file gets a name of its own first: rename(2) then puts it
    // in place in one step, whatever the final name held.
    const std::string self = "/proc/self/fd/" + std::to_string(fFd);
    for (int attempt = 0;; ++attempt) {
      const std::string name = TemporaryName(fFolder, base);
      fSlot = RegisterName(name);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        fTempName = name;
        break;
      }
      const int err = errno;
      UnregisterName(fSlot);
      fSlot = -1;
      if (err == EEXIST && attempt < 100) continue;
      Close();
      CannotCreate(fFileName, std::strerror(err));
    }
  }
  ::close(fFd);
  fFd = -1;
  fStream.reset();
  if (::rename(fTempName.c_str(), fFileName.c_str()) != 0) {
    const int err = errno;
    Close();
    CannotCreate(fFileName, std::strerror(err));
  }
  fTempName.clear();
  Close();
}

std::string RemoveEarlierPage(const std::string& FileName) {
  struct stat info {};
  if (::lstat(FileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  // A file another process holds is its business (its error said so).
  const int fd = OpenHeldFile(FileName);
  if (fd >= 0) {
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return "";
  }
  if (::unlink(FileName.c_str()) != 0)
    return "; the earlier page \"" + FileName + "\" is still there: " + std::strerror(errno);
  return "; the earlier page \"" + FileName + "\" was removed";
}

void RemoveTemporaryPagesNow() noexcept {
  for (TNamedSlot& s : gSlots) {
    const unsigned before = s.Seq.load(std::memory_order_acquire);
    if ((before & 1u) != 0 || s.State.load(std::memory_order_acquire) != 2) continue;
    char path[PATH_MAX];
    std::size_t n = 0;
    while (n < PATH_MAX - 1 && (path[n] = s.Path[n].load(std::memory_order_relaxed)) != '\0') ++n;
    path[n] = '\0';
    if (s.Seq.fetch_add(0, std::memory_order_acq_rel) != before) continue;
    ::unlink(path);
  }
}

void SetUnnamedPageFiles(bool Allowed) noexcept { gUnnamedAllowed.store(Allowed); }

}  // namespace ie::harness
