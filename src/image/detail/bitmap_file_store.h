// The temporary file buffer as the bitmap uses it. Until the shared buffer
// component is in the tree a minimal one over an unlinked temporary file
// stands in for it, with the same calls.
#pragma once

#if __has_include("image/file_buffer.h")
#include "image/file_buffer.h"
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/types.h"

// Puts the caller's bytes 16 bytes into a heap block, so FreeTaggedBlock must step back by the
// same 16; forced requests and those of 1 MiB and over come zeroed from calloc, smaller ones
// uninitialised from malloc, and no tag byte is written.
inline void* AllocTaggedBlock(bool Forced, std::int64_t Size) {
  const auto n = static_cast<std::size_t>(Size) + 16;
  void* p = Forced || Size >= (1 << 20) ? std::calloc(1, n) : std::malloc(n);
  return p == nullptr ? nullptr : static_cast<std::uint8_t*>(p) + 16;
}
inline void FreeTaggedBlock(void* p) {
  if (p != nullptr) std::free(static_cast<std::uint8_t*>(p) - 16);
}

class TIEFileBuffer {
 public:
  TIEFileBuffer() = default;
  ~TIEFileBuffer() { DeAllocate(); }
  TIEFileBuffer(const TIEFileBuffer&) = delete;
  TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;
  bool IsAllocated() const { return fFd >= 0; }
  // Drops any open file and opens a fresh unnamed O_TMPFILE under /tmp sized to InSize; Descriptor
  // and UseDisk are ignored, and false comes back when open or ftruncate fails.
  bool AllocateFile(std::int64_t InSize, const std::string& /*Descriptor*/, bool /*UseDisk*/) {
    DeAllocate();
    fFd = open("/tmp", O_TMPFILE | O_RDWR | O_EXCL, 0600);
    if (fFd < 0) return false;
    if (ftruncate(fFd, InSize) != 0) return false;
    return true;
  }
  // Hands out a private heap copy rather than a shared mapping: the bytes are read in from the
  // file only when Access includes iedRead, and the range is recorded so UnMap knows where to
  // write it back.
  void* Map(std::int64_t InPos, std::int64_t InSize, TIEDataAccess Access) {
    void* p = AllocTaggedBlock(false, InSize);
    if (p == nullptr) return nullptr;
    if (fFd >= 0 && (Access & iedRead) != 0) {
      const ssize_t got = pread(fFd, p, static_cast<std::size_t>(InSize), InPos);
      (void)got;
    }
    fMapped.push_back({InPos, InSize, p, Access});
    return p;
  }
  // The copy is written back only when it was mapped with iedWrite, then freed; an address Map did
  // not record is ignored.
  void UnMap(void* p) {
    if (p == nullptr) return;
    auto it = std::find_if(fMapped.begin(), fMapped.end(), [p](const Mapping& m) { return m.Address == p; });
    if (it == fMapped.end()) return;
    if (fFd >= 0 && (it->Access & iedWrite) != 0) {
      const ssize_t put = pwrite(fFd, p, static_cast<std::size_t>(it->Size), it->Pos);
      (void)put;
    }
    fMapped.erase(it);
    FreeTaggedBlock(p);
  }
  // UnMap erases each entry it handles, so taking the back each time ends the loop.
  void UnMapAll() {
    while (!fMapped.empty()) UnMap(fMapped.back().Address);
  }
  void DeAllocate() {
    if (fFd < 0) return;
    UnMapAll();
    close(fFd);
    fFd = -1;
  }
  // Unmaps both buffers first so pending copies reach their files, then copies InSize bytes from
  // InPos to the same offset in Dest in pieces of 1 MiB (2.5 MiB goes as 1, 1 and 0.5), stopping
  // at the first short read or write.
  void CopyTo(TIEFileBuffer& Dest, std::int64_t InPos, std::int64_t InSize) {
    if (!IsAllocated() || !Dest.IsAllocated()) return;
    UnMapAll();
    Dest.UnMapAll();
    std::vector<std::uint8_t> buf(1 << 20);
    std::int64_t pos = InPos;
    while (InSize > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(InSize, 1 << 20));
      if (pread(fFd, buf.data(), n, pos) != static_cast<ssize_t>(n)) return;
      if (pwrite(Dest.fFd, buf.data(), n, pos) != static_cast<ssize_t>(n)) return;
      pos += static_cast<std::int64_t>(n);
      InSize -= static_cast<std::int64_t>(n);
    }
  }

 private:
  struct Mapping {
    std::int64_t Pos;
    std::int64_t Size;
    void* Address;
    TIEDataAccess Access;
  };
  // -1 while no file is open; IsAllocated and DeAllocate test it.
  int fFd = -1;
  std::vector<Mapping> fMapped;
};
#endif
