/*
 * Backs a buffer with a temporary store (a disk file, a store from the thread's factory, or a
 * memory stream) and lends out blocks of memory for ranges of it. Map either maps a large
 * read-only range of the file in place or fills a pooled block by reading, and records each loan
 * in fMapped. UnMap writes write-access blocks back through CopyFrom and frees them. CopyTo and
 * DeAllocate first unmap every loan, so pointers from Map are invalid after them, while
 * ReAllocateFile keeps file mappings readable past a new end. Failures return false or throw, with
 * the text kept in fLastError.
 */
#include <imaging/image/file_buffer.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <imaging/image/global_settings.h>
#include <imaging/streams/handle_stream.h>
#include <imaging/streams/memory_stream.h>
#include "image/detail/block_pool.h"
#include "image/detail/temp_files.h"

namespace ie {

TIEFileBuffer::~TIEFileBuffer() {
  DeAllocate();
  // Blocks mapped while unallocated are ours as well.
  while (!fMapped.empty()) UnMap(fMapped.back().Address);
}

bool TIEFileBuffer::AllocateFile(std::int64_t InSize, const std::string& Descriptor, bool UseDisk) {
  DeAllocate();
  // Negative sizes fail with the text of EINVAL before any store is made.
  if (InSize < 0) return Failed("Cannot size", EINVAL);
  // created records whether the store already exists, so the message can tell a failed creation
  // from a failed sizing.
  bool created = false;
  try {
    fFileName = MakeTempFileName(Descriptor);
    if (UseDisk && ThreadStoreFactory() != nullptr) {
      fSimFile = (*ThreadStoreFactory())(fFileName);
      created = true;
      fSimFile->SetSize(InSize);
    } else if (UseDisk) {
      // Another process may take the drawn name between the draw and the
      // creation: draw again a few times before giving up.
      for (int attempt = 0;; ++attempt) {
        // Up to nine creations are tried, each after drawing a new name, and only a creation that
        // failed with EEXIST is retried; any other failure goes to the catch below.
        try {
          fSimFile = std::make_unique<TIETemporaryFileStream>(fFileName);
          break;
        } catch (const EIEException&) {
          if (attempt >= 8 || LastTemporaryFileError() != EEXIST) throw;
          fFileName = MakeTempFileName(Descriptor);
        }
      }
      created = true;
      auto& file = static_cast<TIETemporaryFileStream&>(*fSimFile);
      file.SetSize(InSize);
      // Reserve the blocks now, so that a full disk shows here rather than
      // as a short write much later.
      if (InSize > 0) {
        // posix_fallocate returns its error rather than setting errno; EOPNOTSUPP and EINVAL are
        // passed over, which leaves the file at the size SetSize gave it.
        const int err = ::posix_fallocate(file.Handle(), 0, static_cast<off_t>(InSize));
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) throw EIEException(std::strerror(err));
      }
    } else {
      fSimFile = std::make_unique<TMemoryStream>();
      fSimFile->SetSize(InSize);
    }
    fSimFile->SetPosition(0);
    return true;
  } catch (const std::exception& e) {
    fSimFile.reset();
    // When creation failed and the temporary-file code recorded an errno, that errno's text is
    // used in place of the exception's.
    fLastError =
        std::string(created ? "Cannot size" : "Cannot create") + " the temporary file \"" + fFileName +
        "\": " +
        (!created && LastTemporaryFileError() != 0 ? std::strerror(LastTemporaryFileError()) : e.what());
    return false;
  } catch (...) {
    fSimFile.reset();
    fLastError = "Cannot create the temporary file \"" + fFileName + "\"";
    return false;
  }
}

// Always returns false so callers can return it directly; Error 0 stands for a write that took
// fewer bytes without setting errno.
bool TIEFileBuffer::Failed(const char* What, int Error) {
  fLastError = std::string(What) + " the temporary file \"" + fFileName +
               "\": " + (Error != 0 ? std::strerror(Error) : "the store took fewer bytes than given");
  return false;
}

// Gives -1 with no store or with a store that is not a THandleStream; callers then fall back to
// the stream's Seek, Read and Write.
int TIEFileBuffer::Handle() const {
  const auto* file = dynamic_cast<const THandleStream*>(fSimFile.get());
  return file != nullptr ? file->Handle() : -1;
}

void TIEFileBuffer::ReAllocateFile(std::int64_t NewSize) {
  if (!fSimFile) return;
  const std::int64_t oldSize = fSimFile->Size();
  // A mapping of the file past its new end would fault when read: such
  // blocks keep their bytes in anonymous memory at the same address.
  for (TIEFileBufferMapping& m : fMapped) {
    // Only file mappings reaching past NewSize are replaced, since pooled blocks hold their own
    // bytes. FileMapped stays set, so UnMap later unmaps the same range.
    if (!m.FileMapped || m.Position + m.Size <= NewSize) continue;
    std::vector<std::uint8_t> keep(static_cast<const std::uint8_t*>(m.Address),
                                   static_cast<const std::uint8_t*>(m.Address) + m.Size);
    static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    // The mapping began at the page boundary below Position, so Address minus Position % page is
    // its base. MAP_FIXED replaces those pages at the same address and drops their content, hence
    // the copy into keep first.
    const std::int64_t delta = m.Position % page;
    void* base = static_cast<std::uint8_t*>(m.Address) - delta;
    if (::mmap(base, static_cast<std::size_t>(m.Size + delta), PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
      Failed("Cannot resize", errno);
      throw EIEException(fLastError);
    }
    std::memcpy(m.Address, keep.data(), keep.size());
  }
  try {
    fSimFile->SetSize(NewSize);
  } catch (const EIEException& e) {
    fLastError = "Cannot resize the temporary file \"" + fFileName + "\": " + e.what();
    throw EIEException(fLastError);
  }
  // ftruncate alone makes a sparse file whose blocks may be missing when
  // they are written: reserve them now, as AllocateFile does.
  const int fd = Handle();
  // Only growth of a file store reserves blocks, counted from the old end; if reserving fails, the
  // size is put back so the store keeps its old length.
  if (fd >= 0 && NewSize > oldSize) {
    const int err = ::posix_fallocate(fd, static_cast<off_t>(oldSize), static_cast<off_t>(NewSize - oldSize));
    if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
      fSimFile->SetSize(oldSize);
      Failed("Cannot grow", err);
      throw EIEException(fLastError);
    }
  }
}

void* TIEFileBuffer::MapFileRange(std::int64_t InPos, std::int64_t InSize) {
  static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
  const int fd = Handle();
  if (fd < 0 || InPos + InSize > fSimFile->Size()) return nullptr;  // past the end would fault
  // mmap needs a page-aligned offset: with 4096-byte pages and InPos 10000, delta is 1808, so the
  // map starts at 8192 with InSize + 1808 bytes and the caller gets the address 1808 bytes in.
  const std::int64_t delta = InPos % page;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(InSize + delta), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd,
                   static_cast<off_t>(InPos - delta));
  if (p == MAP_FAILED) return nullptr;
  return static_cast<std::uint8_t*>(p) + delta;
}

// Rebuilds the base and length MapFileRange used from Position and Size, so these must be the
// values the range was mapped with.
void TIEFileBuffer::UnmapFileRange(const TIEFileBufferMapping& m) {
  static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
  const std::int64_t delta = m.Position % page;
  ::munmap(static_cast<std::uint8_t*>(m.Address) - delta, static_cast<std::size_t>(m.Size + delta));
}

void* TIEFileBuffer::Map(std::int64_t InPos, std::int64_t InSize, TIEDataAccess DataAccess) {
  if (InPos < 0 || InSize < 0) return nullptr;
  // Only plain read access of at least kSystemThreshold bytes is mapped in place, and a failed
  // mapping falls back to a pooled block. If recording the loan throws, the mapping is undone and
  // null is returned.
  if (fSimFile && DataAccess == iedRead && InSize >= kSystemThreshold) {
    // Read in place: one copy of the range less than reading it into a block.
    if (void* p = MapFileRange(InPos, InSize)) {
      try {
        fMapped.push_back({InPos, InSize, p, DataAccess, true});
        return p;
      } catch (...) {
        UnmapFileRange({InPos, InSize, p, DataAccess, true});
        return nullptr;
      }
    }
  }
  bool zeroed = false;
  // zeroed reports whether the block is already all zero, which lets the clearing below be
  // skipped.
  void* block = AllocPooledBlock(InSize, zeroed);
  if (block == nullptr) return nullptr;
  auto* bytes = static_cast<std::uint8_t*>(block);
  std::int64_t filled = 0;
  // Without read access nothing is read, and the block comes back all zero.
  if (fSimFile && (DataAccess & iedRead) != 0) {
    const int fd = Handle();
    if (fd >= 0) {
      // pread: no seek, and a failing read is told apart from the end.
      while (filled < InSize) {
        const ssize_t n = ::pread(fd, bytes + filled, static_cast<std::size_t>(InSize - filled),
                                  static_cast<off_t>(InPos + filled));
        // EINTR restarts the same read, and n == 0 marks the end of the store, after which the
        // rest is cleared below. A failing read frees the block and returns null, with the error
        // in fLastError.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          const int err = errno;
          FreeTaggedBlock(block);
          Failed("Cannot read from", err);
          return nullptr;
        }
        if (n == 0) break;
        filled += n;
      }
    } else if (fSimFile->Seek(InPos, TSeekOrigin::soBeginning) == InPos) {
      // Reached only when the seek landed on InPos; a failed seek leaves filled at 0, so the whole
      // block is cleared.
      filled = fSimFile->Read(block, InSize);
    }
  }
  // Reused and heap blocks hold old bytes: clear what the read left.
  if (!zeroed && filled < InSize) std::memset(bytes + filled, 0, static_cast<std::size_t>(InSize - filled));
  try {
    // If recording fails, the block is freed and null is returned, so no loan is left untracked.
    fMapped.push_back({InPos, InSize, block, DataAccess});
  } catch (...) {
    FreeTaggedBlock(block);
    return nullptr;
  }
  return block;
}

// Null and unknown addresses succeed without effect. The search runs from the newest loan, and
// erase takes the base of the next reverse iterator to reach the element found.
bool TIEFileBuffer::UnMap(void* Address) {
  if (Address == nullptr) return true;
  const auto it =
      std::find_if(fMapped.rbegin(), fMapped.rend(), [&](const auto& m) { return m.Address == Address; });
  if (it == fMapped.rend()) return true;
  const TIEFileBufferMapping m = *it;
  fMapped.erase(std::next(it).base());
  // File mappings were taken for reading only and are private, so nothing is written back.
  if (m.FileMapped) {
    UnmapFileRange(m);
    return true;
  }
  bool ok = true;
  // Write-access blocks are written back whole; the block is freed even when that write fails, and
  // the result reports the failure.
  if (fSimFile && (m.Access & iedWrite) != 0) ok = CopyFrom(m.Position, m.Address, m.Size);
  FreeTaggedBlock(m.Address);
  return ok;
}

// Write-back failures from UnMap are not reported here. With no store it does nothing, which is
// why the destructor empties fMapped itself.
void TIEFileBuffer::UnMapAll() {
  if (!fSimFile) return;
  while (!fMapped.empty()) UnMap(fMapped.back().Address);
}

void TIEFileBuffer::DeAllocate() {
  if (!fSimFile) return;
  UnMapAll();
  // The temporary file was unlinked when it was created; closing it frees
  // its data. It is not deleted by name: the name may belong to a new file.
  fSimFile.reset();
}

bool TIEFileBuffer::CopyFrom(std::int64_t DestPos, const void* Source, std::int64_t Size) {
  // Sizes of 0 or less succeed without writing anything.
  if (!fSimFile || Size <= 0) return true;
  const TIEWriteSlice slice{Source, static_cast<std::size_t>(Size)};
  return CopyFromSlices(DestPos, std::span(&slice, 1));
}

bool TIEFileBuffer::CopyFromSlices(std::int64_t DestPos, std::span<const TIEWriteSlice> Slices) {
  if (!fSimFile) return true;
  if (DestPos < 0) return Failed("Cannot write to", EINVAL);
  const int fd = Handle();
  if (fd < 0) {
    // A memory store: one write per slice.
    if (fSimFile->Seek(DestPos, TSeekOrigin::soBeginning) != DestPos)
      return Failed("Cannot write to", EINVAL);
    for (const TIEWriteSlice& s : Slices) {
      const auto n = static_cast<std::int64_t>(s.Size);
      // errno is cleared so that a short write that sets none reaches Failed as the store taking
      // fewer bytes.
      errno = 0;
      if (fSimFile->Write(s.Data, n) != n) return Failed("Cannot write to", errno);
    }
    return true;
  }
  // Gathered writes: the page cache is charged per folio touched, not per
  // byte, so a few large writes cost far less than one small write per row.
  std::vector<iovec> iov;
  // Slices go out in batches of at most IOV_MAX, the most pwritev takes in one call. Empty slices
  // are left out, and first advances by the slices looked at, not by those kept.
  iov.reserve(std::min<std::size_t>(Slices.size(), IOV_MAX));
  std::int64_t pos = DestPos;
  for (std::size_t first = 0; first < Slices.size();) {
    iov.clear();
    for (std::size_t i = first; i < Slices.size() && iov.size() < IOV_MAX; ++i)
      if (Slices[i].Size > 0) iov.push_back({const_cast<void*>(Slices[i].Data), Slices[i].Size});
    first += std::min<std::size_t>(Slices.size() - first, IOV_MAX);
    std::size_t k = 0;
    // Repeats until the batch is fully written at pos: EINTR retries the same write, while 0 or an
    // error fails.
    while (k < iov.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(iov.size() - k, IOV_MAX));
      errno = 0;
      const ssize_t n = ::pwritev(fd, iov.data() + k, count, static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failed("Cannot write to", errno);
      pos += n;
      // Step over what went out; a partial write resumes inside a slice.
      auto left = static_cast<std::size_t>(n);
      while (k < iov.size() && left >= iov[k].iov_len) left -= iov[k++].iov_len;
      // Example: slices of 100 and 200 bytes with n = 150 step k past the first and leave left =
      // 50, so the second resumes 50 bytes in with 150 bytes to go.
      if (left > 0) {
        iov[k].iov_base = static_cast<std::uint8_t*>(iov[k].iov_base) + left;
        iov[k].iov_len -= left;
      }
    }
  }
  return true;
}

// Both buffers' loans are written back and unmapped first, so the copy sees their latest bytes.
// The range InPos to InPos + InSize goes to the same offsets in Dest in chunks of at most 1 MiB; a
// negative InSize copies nothing and succeeds.
bool TIEFileBuffer::CopyTo(TIEFileBuffer& Dest, std::int64_t InPos, std::int64_t InSize) {
  if (!fSimFile || !Dest.fSimFile) return true;
  UnMapAll();
  Dest.UnMapAll();
  if (InPos < 0 || fSimFile->Seek(InPos, TSeekOrigin::soBeginning) != InPos ||
      Dest.fSimFile->Seek(InPos, TSeekOrigin::soBeginning) != InPos)
    return false;
  constexpr std::int64_t kChunk = 1048576;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::clamp<std::int64_t>(InSize, 0, kChunk)));
  for (std::int64_t left = InSize; left > 0;) {
    const std::int64_t n = std::min(left, kChunk);
    errno = 0;
    if (fSimFile->Read(buffer.data(), n) != n) return Failed("Cannot read from", errno);
    errno = 0;
    // A failed write is recorded in Dest's fLastError, not in this buffer's.
    if (Dest.fSimFile->Write(buffer.data(), n) != n) return Dest.Failed("Cannot write to", errno);
    left -= n;
  }
  return true;
}

// Works as the other CopyTo but writes at Dest's current position; a short write to Dest returns
// false without setting fLastError.
bool TIEFileBuffer::CopyTo(TStream& Dest, std::int64_t InPos, std::int64_t InSize) {
  if (!fSimFile) return true;
  UnMapAll();
  if (InPos < 0 || fSimFile->Seek(InPos, TSeekOrigin::soBeginning) != InPos) return false;
  constexpr std::int64_t kChunk = 1048576;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::clamp<std::int64_t>(InSize, 0, kChunk)));
  for (std::int64_t left = InSize; left > 0;) {
    const std::int64_t n = std::min(left, kChunk);
    errno = 0;
    if (fSimFile->Read(buffer.data(), n) != n) return Failed("Cannot read from", errno);
    if (Dest.Write(buffer.data(), n) != n) return false;
    left -= n;
  }
  return true;
}

// Gives 0 when no store is allocated.
std::int64_t TIEFileBuffer::Size() const { return fSimFile ? fSimFile->Size() : 0; }

}  // namespace ie
