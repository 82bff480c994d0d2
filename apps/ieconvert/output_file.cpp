#include "output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string_view>

namespace ie::convert {

namespace {

constexpr std::size_t kGather = 1 << 20;

// The signals that end the program and that it cleans up after.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The named temporary file to remove when a signal ends the program.
char gTemporaryName[PATH_MAX + 1];
// The file an insertion writes into, cut back to gCutSize when a signal
// ends the program before the new pages are linked (while gCutArmed).
volatile std::sig_atomic_t gCutArmed = 0;
volatile int gCutHandle = -1;
volatile off_t gCutSize = 0;
// While set, an ending signal is kept in gHeldSignal and acted on when the
// hold ends. (A handler, not a signal mask: the mask of one thread does not
// keep a signal sent to the process from the library's other threads.)
volatile std::sig_atomic_t gHolding = 0;
volatile std::sig_atomic_t gHeldSignal = 0;

extern "C" void CleanUpAndDie(int Signal) {
  if (gHolding != 0) {
    gHeldSignal = Signal;
    return;
  }
  if (gCutArmed != 0 && ftruncate(gCutHandle, gCutSize) != 0) {
    // Nothing more can be done here: the tail is cut at the next insertion.
  }
  if (gTemporaryName[0] != '\0') unlink(gTemporaryName);
  std::signal(Signal, SIG_DFL);
  raise(Signal);
}

// A signal ignored when the program started (a background job's Ctrl-C,
// nohup's SIGHUP) stays ignored.
void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  for (int s : kEndingSignals) {
    struct sigaction now {};
    if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = CleanUpAndDie;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    sigaction(s, &handler, nullptr);
  }
  installed = true;
}

void ArmCutBack(int Handle, std::int64_t Size) {
  InstallSignalHandlers();
  gCutArmed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gCutHandle = Handle;
  gCutSize = static_cast<off_t>(Size);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gCutArmed = 1;
}

void DisarmCutBack() {
  gCutArmed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Holds off the ending signals until ReleaseSignals; one that arrived
// meanwhile then ends the program (after its clean-up).
void HoldSignals() {
  InstallSignalHandlers();
  gHeldSignal = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gHolding = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void ReleaseSignals() {
  gHolding = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (gHeldSignal != 0) CleanUpAndDie(gHeldSignal);
}

// HoldSignals for its lifetime.
class TSignalsHeld {
 public:
  TSignalsHeld() { HoldSignals(); }
  ~TSignalsHeld() { ReleaseSignals(); }
  TSignalsHeld(const TSignalsHeld&) = delete;
  TSignalsHeld& operator=(const TSignalsHeld&) = delete;
};

void SetTemporaryName(const std::string& Name) {
  InstallSignalHandlers();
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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies bytes [From, To) of Source to the same places in Target; throws
// EOutputError with the system's reason (the caller names the file).
void CopyRange(int Source, int Target, std::int64_t From, std::int64_t To) {
  std::vector<std::uint8_t> buf(
      static_cast<std::size_t>(std::min<std::int64_t>(kGather, std::max<std::int64_t>(To - From, 1))));
  for (std::int64_t pos = From; pos < To;) {
    const ssize_t n =
        pread(Source, buf.data(), std::min<std::size_t>(buf.size(), static_cast<std::size_t>(To - pos)),
              static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EOutputError("reading the temporary file back: " + Reason(n < 0 ? errno : EIO));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = pwrite(Target, buf.data() + done, static_cast<std::size_t>(n - done),
                               static_cast<off_t>(pos + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw EOutputError(Reason(w < 0 ? errno : ENOSPC));
      done += w;
    }
    pos += n;
  }
}

// --- The references of a TIFF, to tell an unlinked tail from its data ---

constexpr char kBatchMagic[16] = {'i', 'e', 'c', 'o', 'n', 'v', 'e', 'r',
                                  't', ' ', 'b', 'a', 't', 'c', 'h', '\x1a'};
// How far past the end of what the chain refers to the batch mark is looked
// for (a file may end in bytes nothing refers to).
constexpr std::int64_t kMarkWindow = std::int64_t{1} << 20;

std::uint64_t LittleEndian(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Walks the IFDs of a little-endian classic TIFF and finds the end of every
// byte they refer to: IFDs, values stored apart, strips, tiles, the JPEG
// stream of old-style pages, and the sub-IFDs (SubIFDs, EXIF, GPS,
// interoperability). Values of tags it does not know that could be offsets
// are kept, so that a tail they might point into is left alone.
class TReferenceScan {
 public:
  // The scan reads at most about twice the file (plus a little): a file
  // whose IFDs or arrays are shared many times over is not followed.
  TReferenceScan(int AHandle, std::int64_t ASize)
      : fHandle(AHandle), fSize(ASize), fBudget(2 * static_cast<std::uint64_t>(ASize) + (1 << 20)) {}

  // False when the file is not one whose references can be followed.
  bool Run() {
    std::uint8_t header[8];
    if (!ReadAt(0, header, 8) || std::memcmp(header, "II*\0", 4) != 0) return false;
    Extent(0, 8);
    Chain(LittleEndian(header + 4, 4), 0);
    return fOk;
  }
  std::int64_t End() const { return fEnd; }
  // True when a value that might be an offset lies in [From, To).
  bool MayPointInto(std::int64_t From, std::int64_t To) const {
    const auto it = fMaybeOffsets.lower_bound(static_cast<std::uint64_t>(From));
    return it != fMaybeOffsets.end() && *it < static_cast<std::uint64_t>(To);
  }

 private:
  static constexpr int kMaxIFDs = 1 << 17;

  bool ReadAt(std::uint64_t pos, void* buf, std::size_t n) {
    if (pos > static_cast<std::uint64_t>(fSize) || n > static_cast<std::uint64_t>(fSize) - pos) return false;
    if (n > fBudget) return false;
    fBudget -= n;
    auto* out = static_cast<std::uint8_t*>(buf);
    for (std::size_t done = 0; done < n;) {
      const ssize_t r = pread(fHandle, out + done, n - done, static_cast<off_t>(pos + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }
  void Extent(std::uint64_t pos, std::uint64_t n) {
    if (pos > static_cast<std::uint64_t>(fSize) || n > static_cast<std::uint64_t>(fSize) - pos) {
      fOk = false;  // a reference past the end: a damaged file, left as it is
      return;
    }
    fEnd = std::max(fEnd, static_cast<std::int64_t>(pos + n));
  }
  static int TypeSize(unsigned type) {
    switch (type) {
      case TIFF_BYTE:
      case TIFF_ASCII:
      case TIFF_SBYTE:
      case TIFF_UNDEFINED:
        return 1;
      case TIFF_SHORT:
      case TIFF_SSHORT:
        return 2;
      case TIFF_LONG:
      case TIFF_SLONG:
      case TIFF_FLOAT:
      case TIFF_IFD:
        return 4;
      case TIFF_RATIONAL:
      case TIFF_SRATIONAL:
      case TIFF_DOUBLE:
      case TIFF_LONG8:
      case TIFF_SLONG8:
      case TIFF_IFD8:
        return 8;
      default:
        return 0;
    }
  }
  // The values of an entry (integers only), at most Limit of them.
  bool Values(const std::uint8_t* entry, std::vector<std::uint64_t>& out, std::size_t Limit) {
    const unsigned type = static_cast<unsigned>(LittleEndian(entry + 2, 2));
    const std::uint64_t count = LittleEndian(entry + 4, 4);
    const int size = TypeSize(type);
    if (size == 0 || size == 8 || count > Limit) return false;
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(count) * static_cast<std::size_t>(size));
    if (raw.size() <= 4) {
      std::memcpy(raw.data(), entry + 8, raw.size());
    } else if (!ReadAt(LittleEndian(entry + 8, 4), raw.data(), raw.size())) {
      return false;
    }
    out.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = LittleEndian(&raw[i * static_cast<std::size_t>(size)], size);
    return true;
  }
  void Chain(std::uint64_t ifd, int depth) {
    for (; ifd != 0 && fOk; ifd = Ifd(ifd, depth)) {
    }
  }
  // Walks one IFD; returns the next one of its chain.
  std::uint64_t Ifd(std::uint64_t ifd, int depth) {
    if (depth > 4 || !fIFDs.insert(ifd).second || fIFDs.size() > kMaxIFDs) {
      fOk = false;
      return 0;
    }
    std::uint8_t count[2];
    if (!ReadAt(ifd, count, 2)) {
      fOk = false;
      return 0;
    }
    const std::size_t n = static_cast<std::size_t>(LittleEndian(count, 2));
    std::vector<std::uint8_t> entries(12 * n + 4);
    if (!ReadAt(ifd + 2, entries.data(), entries.size())) {
      fOk = false;
      return 0;
    }
    Extent(ifd, 2 + entries.size());
    std::vector<std::uint64_t> offsets[3], counts[3];  // strips, tiles, old JPEG
    for (std::size_t i = 0; i < n && fOk; ++i) {
      const std::uint8_t* e = &entries[12 * i];
      const unsigned tag = static_cast<unsigned>(LittleEndian(e, 2));
      const unsigned type = static_cast<unsigned>(LittleEndian(e + 2, 2));
      const std::uint64_t values = LittleEndian(e + 4, 4);
      const int size = TypeSize(type);
      if (size == 0) {
        fOk = false;  // a type whose size is not known
        break;
      }
      const std::uint64_t bytes = values * static_cast<std::uint64_t>(size);
      if (bytes > 4) Extent(LittleEndian(e + 8, 4), bytes);
      std::vector<std::uint64_t> v;
      constexpr std::size_t kMany = std::size_t{1} << 20;
      switch (tag) {
        case TIFFTAG_STRIPOFFSETS:
          fOk = fOk && Values(e, offsets[0], kMany);
          break;
        case TIFFTAG_STRIPBYTECOUNTS:
          fOk = fOk && Values(e, counts[0], kMany);
          break;
        case TIFFTAG_TILEOFFSETS:
          fOk = fOk && Values(e, offsets[1], kMany);
          break;
        case TIFFTAG_TILEBYTECOUNTS:
          fOk = fOk && Values(e, counts[1], kMany);
          break;
        case TIFFTAG_JPEGIFOFFSET:
          fOk = fOk && Values(e, offsets[2], 1);
          break;
        case TIFFTAG_JPEGIFBYTECOUNT:
          fOk = fOk && Values(e, counts[2], 1);
          break;
        case TIFFTAG_SUBIFD:
        case TIFFTAG_EXIFIFD:
        case TIFFTAG_GPSIFD:
        case TIFFTAG_INTEROPERABILITYIFD:
          if (!Values(e, v, 1 << 16)) {
            fOk = false;
            break;
          }
          for (std::uint64_t sub : v) Chain(sub, depth + 1);
          break;
        // Sizes and counts, never offsets.
        case TIFFTAG_SUBFILETYPE:
        case TIFFTAG_OSUBFILETYPE:
        case TIFFTAG_IMAGEWIDTH:
        case TIFFTAG_IMAGELENGTH:
        case TIFFTAG_ROWSPERSTRIP:
        case TIFFTAG_T4OPTIONS:
        case TIFFTAG_T6OPTIONS:
        case TIFFTAG_TILEWIDTH:
        case TIFFTAG_TILELENGTH:
        case TIFFTAG_PAGENUMBER:
          break;
        default:
          if (type == TIFF_LONG || type == TIFF_SLONG || type == TIFF_IFD) {
            if (!Values(e, v, 1 << 16)) {
              fOk = false;
              break;
            }
            fMaybeOffsets.insert(v.begin(), v.end());
          }
      }
    }
    for (int k = 0; k < 3 && fOk; ++k) {
      if (offsets[k].size() != counts[k].size()) {
        fOk = false;
        break;
      }
      for (std::size_t i = 0; i < offsets[k].size() && fOk; ++i) Extent(offsets[k][i], counts[k][i]);
    }
    return fOk ? LittleEndian(&entries[12 * n], 4) : 0;
  }

  int fHandle;
  std::int64_t fSize;
  std::int64_t fEnd = 0;
  bool fOk = true;
  std::uint64_t fBudget;
  std::set<std::uint64_t> fIFDs;
  std::set<std::uint64_t> fMaybeOffsets;
};

}  // namespace

void MakeBatchMark(std::int64_t Position, std::uint8_t (&Mark)[kBatchMarkSize]) {
  std::memcpy(Mark, kBatchMagic, sizeof kBatchMagic);
  const auto p = static_cast<std::uint64_t>(Position);
  for (int i = 0; i < 8; ++i) {
    Mark[16 + i] = static_cast<std::uint8_t>(p >> (8 * i));
    Mark[24 + i] = static_cast<std::uint8_t>(~p >> (8 * i));
  }
}

std::int64_t FindUnlinkedTail(int Handle, std::int64_t Size) {
  TReferenceScan scan(Handle, Size);
  if (!scan.Run()) return -1;
  const std::int64_t from = scan.End();
  const std::int64_t to = std::min(Size, from + kMarkWindow);
  if (to - from < static_cast<std::int64_t>(kBatchMarkSize)) return -1;
  std::vector<std::uint8_t> window(static_cast<std::size_t>(to - from));
  for (std::size_t done = 0; done < window.size();) {
    const ssize_t r = pread(Handle, window.data() + done, window.size() - done,
                            static_cast<off_t>(from) + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    done += static_cast<std::size_t>(r);
  }
  const std::string_view bytes(reinterpret_cast<const char*>(window.data()), window.size());
  for (std::size_t at = bytes.find(std::string_view(kBatchMagic, sizeof kBatchMagic));
       at != std::string_view::npos;
       at = bytes.find(std::string_view(kBatchMagic, sizeof kBatchMagic), at + 1)) {
    if (at + kBatchMarkSize > window.size()) break;
    const std::int64_t position = from + static_cast<std::int64_t>(at);
    std::uint8_t expected[kBatchMarkSize];
    MakeBatchMark(position, expected);
    if (std::memcmp(window.data() + at, expected, kBatchMarkSize) != 0) continue;
    // Nothing of the file may point into what would be cut off.
    if (scan.MayPointInto(position, Size)) return -1;
    return position;
  }
  return -1;
}

int OpenLocked(const std::string& Name, int Flags, const std::function<void(int)>& Between) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const std::string target = FollowLinks(Name);
    const int fd = open(target.c_str(), Flags | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return -1;
      throw EOutputError(Name + ": cannot open (" + Reason(errno) + ")");
    }
    if (Between) Between(attempt);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) throw EOutputError(Name + ": locked by another process; left unchanged");
      throw EOutputError(Name + ": cannot lock (" + Reason(err) + ")");
    }
    // The lock holds the file the name leads to now, or another was renamed
    // over it since it was opened: then that one is the file to lock.
    struct stat locked {
    }, named{};
    const bool named_ok = stat(Name.c_str(), &named) == 0;
    const int err = errno;
    if (fstat(fd, &locked) == 0 && named_ok && SameFile(locked, named)) return fd;
    close(fd);
    if (!named_ok && err == ENOENT) {
      errno = ENOENT;
      return -1;
    }
  }
  throw EOutputError(Name + ": replaced by another program on each of " + std::to_string(kLockAttempts) +
                     " attempts to lock it; left unchanged");
}

// --- TOutputStream ---

TOutputStream::TOutputStream(int AHandle, std::string AName, bool ASeekable, std::int64_t AProtectedEnd,
                             std::int64_t ADiskSize)
    : fHandle(AHandle), fName(std::move(AName)), fSeekable(ASeekable), fProtectedEnd(AProtectedEnd) {
  fFileSize = fProtectedEnd;
  fDiskSize = std::max(fProtectedEnd, ADiskSize);
  fBuffer.reserve(kGather);
}

TOutputStream::~TOutputStream() {
  if (fCutBack) DisarmCutBack();
}

void TOutputStream::CutBackOnSignal() {
  fCutBack = true;
  ArmCutBack(fHandle, fProtectedEnd);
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
  const std::int64_t end = Pos + static_cast<std::int64_t>(Count);
  fDiskSize = std::max(fDiskSize, end);
  if (end > fProtectedEnd) fWroteAppended = true;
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
  // The stream ends at its size, also where the file on disk goes on.
  Count = std::min(Count, std::max<std::int64_t>(fFileSize - fPos, 0));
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
  fDiskSize = NewSize;
  fPos = std::min(fPos, NewSize);
}

std::int64_t TOutputStream::Size() { return fFileSize; }

void TOutputStream::Commit() {
  Flush();
  if (!fSeekable) return;
  // What is left of an earlier attempt's tail past the new end goes.
  if (fDiskSize > fFileSize) {
    if (ftruncate(fHandle, static_cast<off_t>(fFileSize)) != 0) Fail("cannot resize", errno);
    fDiskSize = fFileSize;
  }
  if (fdatasync(fHandle) != 0) Fail("cannot write", errno);
  if (!fHeld.empty()) {
    // From here on the file holds the new pages: a signal no longer cuts it back.
    if (fCutBack) DisarmCutBack();
    for (const auto& [pos, bytes] : fHeld) WriteAt(pos, bytes.data(), bytes.size());
    fHeld.clear();
    if (fdatasync(fHandle) != 0) Fail("cannot write", errno);
  }
  fProtectedEnd = fFileSize;
  fWroteAppended = false;
  if (fCutBack) ArmCutBack(fHandle, fProtectedEnd);
}

void TOutputStream::Rollback() {
  fBuffer.clear();
  fHeld.clear();
  // Cut back only what this stream wrote: a file it never wrote to stays
  // byte for byte as it was.
  if (fSeekable && fWroteAppended) {
    if (ftruncate(fHandle, static_cast<off_t>(fProtectedEnd)) == 0) fDiskSize = fProtectedEnd;
    fWroteAppended = false;
  }
  fFileSize = fProtectedEnd;
  fPos = std::min(fPos, fFileSize);
}

// --- TOutputFile ---

TOutputFile::TOutputFile(const std::string& FileName, TOutputMode Mode, bool InPlace)
    : fName(FileName), fMode(Mode), fInPlace(InPlace) {
  if (FileName == "-") {
    fName = "standard output";
    fStandardOutput = true;
    fHandle = STDOUT_FILENO;
    fStream = std::make_unique<TOutputStream>(fHandle, fName, WritableInPlace(fHandle));
    return;
  }
  OpenExisting(FileName, Mode);
  if (fStandardOutput) return;
  if (Mode == TOutputMode::Insert) {
    fHandle = fLockHandle;
    struct stat st {};
    if (fstat(fHandle, &st) != 0)
      throw EOutputError(fName + ": cannot insert into it (" + Reason(errno) + ")");
    const auto size = static_cast<std::int64_t>(st.st_size);
    // The new pages go where the file ended before an insertion that was
    // killed, over what it left.
    const std::int64_t tail = FindUnlinkedTail(fHandle, size);
    const std::int64_t end = tail >= 0 ? tail : size;
    fStream = std::make_unique<TOutputStream>(fHandle, fName, true, end, size);
    fStream->CutBackOnSignal();
    std::uint8_t mark[kBatchMarkSize];
    MakeBatchMark(end, mark);
    fStream->SetPosition(end);
    fStream->WriteBuffer(mark, sizeof mark);
    fBatchMark = end;
    return;
  }
  OpenTemporary();
  fStream = std::make_unique<TOutputStream>(fHandle, fName, true);
}

// Looks at an existing OUT and locks it; a device or named pipe is written
// like standard output.
void TOutputFile::OpenExisting(const std::string& FileName, TOutputMode Mode) {
  fTarget = FollowLinks(FileName);
  struct stat st {};
  if (stat(fTarget.c_str(), &st) != 0) {
    if (Mode == TOutputMode::Insert)
      throw EOutputError(fName + ": cannot insert into it (" + Reason(errno) + ")");
    return;
  }
  if (S_ISDIR(st.st_mode)) throw EOutputError(fName + ": is a directory");
  if (!S_ISREG(st.st_mode)) {
    if (Mode == TOutputMode::Insert) throw EOutputError(fName + ": not a regular file to insert into");
    fHandle = open(fTarget.c_str(), O_WRONLY | O_CLOEXEC);
    if (fHandle < 0) throw EOutputError(fName + ": cannot open (" + Reason(errno) + ")");
    fStandardOutput = true;
    fStream = std::make_unique<TOutputStream>(fHandle, fName, false);
    return;
  }
  const bool write = Mode == TOutputMode::Insert || fInPlace;
  fLockHandle = OpenLocked(FileName, write ? O_RDWR : O_RDONLY);
  if (fLockHandle < 0) {
    // Gone since it was looked at: a new file.
    if (Mode == TOutputMode::Insert)
      throw EOutputError(fName + ": cannot insert into it (" + Reason(ENOENT) + ")");
    fTarget = FollowLinks(FileName);
    return;
  }
  fTarget = FollowLinks(FileName);
  if (fstat(fLockHandle, &st) != 0) throw EOutputError(fName + ": cannot open (" + Reason(errno) + ")");
  fExisted = true;
  fOldMode = st.st_mode & 07777;
  fOldLinks = static_cast<unsigned>(st.st_nlink);
  fOldUid = st.st_uid;
  fOldGid = st.st_gid;
  if (Mode == TOutputMode::NewFile && fOldLinks > 1 && !fInPlace) {
    CloseHandle(fLockHandle);
    RefuseHardLinks(fOldLinks);
  }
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

void TOutputFile::LinkPages() {
  // Once linked, the pages are numbered and the mark cleared before a signal
  // may end the program: an interruption leaves the old pages or the whole
  // new file.
  HoldSignals();
  fHoldingSignals = true;
  fStream->Commit();
}

void TOutputFile::Finish() {
  if (fMode == TOutputMode::Insert) {
    // The mark has done its work once the pages are linked.
    if (fBatchMark >= 0) {
      const std::uint8_t zeros[kBatchMarkSize] = {};
      const std::int64_t at = fStream->Position();
      fStream->SetPosition(fBatchMark);
      fStream->WriteBuffer(zeros, sizeof zeros);
      fStream->SetPosition(at);
    }
    fStream->Commit();
    if (fHoldingSignals) {
      fHoldingSignals = false;
      ReleaseSignals();
    }
  } else if (fStandardOutput) {
    FinishStandardOutput();
  } else if (fExisted && fInPlace) {
    fStream->Flush();
    RewriteInPlace();
  } else {
    fStream->Flush();
    if (fsync(fHandle) != 0) throw EOutputError(fName + ": cannot write (" + Reason(errno) + ")");
    PutIntoPlace();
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

// The existing file (all its hard links) gets the new content in place:
// the space is reserved first, so a full disk fails before an old byte is
// touched; the growth past the old end is written next, the old bytes last,
// with the ending signals held off from the first write to the last sync.
// kill -9 or a crash while the old bytes are overwritten leaves a mixture.
void TOutputFile::RewriteInPlace() {
  const int out = fLockHandle;
  struct stat st {};
  if (fstat(out, &st) != 0) throw EOutputError(fName + ": cannot write (" + Reason(errno) + ")");
  const auto oldSize = static_cast<std::int64_t>(st.st_size);
  const std::int64_t newSize = fStream->Size();
  const TSignalsHeld held;
  if (newSize > 0 && fallocate(out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(newSize)) != 0) {
    // Without fallocate the growth written first still claims the new
    // blocks before an old byte is overwritten.
    if (errno != EOPNOTSUPP && errno != ENOSYS)
      throw EOutputError(fName + ": cannot write (" + Reason(errno) + "); left unchanged");
  }
  try {
    if (newSize > oldSize) {
      CopyRange(fHandle, out, oldSize, newSize);
      if (fdatasync(out) != 0) throw EOutputError(Reason(errno));
    }
  } catch (const EOutputError& e) {
    if (ftruncate(out, static_cast<off_t>(oldSize)) != 0) {
      // The old content is whole; only the growth may stay.
    }
    throw EOutputError(fName + ": cannot write (" + e.what() + "); left unchanged");
  }
  try {
    CopyRange(fHandle, out, 0, std::min(oldSize, newSize));
    if (newSize < oldSize && ftruncate(out, static_cast<off_t>(newSize)) != 0)
      throw EOutputError(Reason(errno));
    if (fsync(out) != 0) throw EOutputError(Reason(errno));
  } catch (const EOutputError& e) {
    throw EOutputError(fName + ": rewriting in place failed part way (" + e.what() +
                       "); the file is damaged");
  }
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
    if (!fExisted) LockNewcomer();
    NameTemporaryBeside(self);
  } else if (!fExisted) {
    LockNewcomer();
  }
  if (rename(fNamedTemporary.c_str(), fTarget.c_str()) != 0)
    throw EOutputError(fName + ": cannot replace (" + Reason(errno) + ")");
  fNamedTemporary.clear();
  SetTemporaryName("");
}

// A file that appeared under the name while the pages were written is
// replaced as one that was there: under its lock, and not when it has
// other names.
void TOutputFile::LockNewcomer() {
  if (fLockHandle >= 0) return;
  fLockHandle = OpenLocked(fName, O_RDONLY);
  struct stat st {};
  if (fLockHandle >= 0 && fstat(fLockHandle, &st) == 0 && st.st_nlink > 1)
    RefuseHardLinks(static_cast<unsigned>(st.st_nlink));
}

void TOutputFile::RefuseHardLinks(unsigned Links) const {
  throw EOutputError(fName + ": has " + std::to_string(Links) +
                     " hard links; left unchanged (--in-place rewrites the file all of them share, which "
                     "kill -9 or a crash part way can damage; or remove " +
                     fName + " first for a new file under this name alone)");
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
  if (fHoldingSignals) ReleaseSignals();
}

}  // namespace ie::convert
