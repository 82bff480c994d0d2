// A large byte store in a temporary file (or in memory), accessed by mapping
// ranges into memory blocks; and the small services the image store shares:
// temporary files and names, tagged memory blocks, the physical memory query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <imaging/core/types.h>
#include <imaging/streams/handle_stream.h>

namespace ie {

/// A read/write file that only its creator sees: created exclusively under
/// FileName (which must not exist yet) and removed from the folder at once,
/// so the data goes away when the stream is closed, even if the process is
/// killed. Not shared with any other opener.
class TIETemporaryFileStream : public THandleStream {
 public:
  /// Throws EIEException("Unable to create " + FileName) when the file
  /// cannot be created.
  explicit TIETemporaryFileStream(const std::string& FileName);
  ~TIETemporaryFileStream() override;
};

/// One mapped range of a TIEFileBuffer.
struct TIEFileBufferMapping {
  std::int64_t Position;
  std::int64_t Size;
  void* Address;
  TIEDataAccess Access;
  /// The block is a private mapping of the file itself (a large read-only
  /// range), not a memory block the range was read into.
  bool FileMapped = false;
};

/// One piece of a gathered write: Size bytes at Data.
struct TIEWriteSlice {
  const void* Data;
  std::size_t Size;
};

/// A byte store in a temporary file (or a memory stream) that is read and
/// written by mapping ranges: Map copies a range into a memory block,
/// UnMap writes it back (when mapped for writing) and frees the block.
/// Not a memory-mapped file, and without a lock: the owner serialises use.
///
/// Every write, resize and read is checked: a failing one gives a false or
/// null result (or an exception where noted) and LastError names the file
/// and the system's reason.
class TIEFileBuffer {
 public:
  TIEFileBuffer() = default;
  ~TIEFileBuffer();
  TIEFileBuffer(const TIEFileBuffer&) = delete;
  TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;

  bool IsAllocated() const { return fSimFile != nullptr; }

  /// Replaces any store by a new one of InSize bytes: a temporary file named
  /// by MakeTempFileName(Descriptor) when UseDisk, else a memory stream (the
  /// name is made and kept either way). Returns false, with the buffer left
  /// unallocated and no file behind, when the file cannot be created or
  /// sized (missing or unwritable folder, full disk, negative size, no
  /// memory). Never throws.
  [[nodiscard]] bool AllocateFile(std::int64_t InSize, const std::string& Descriptor, bool UseDisk);
  /// Resizes the store, keeping the content up to the smaller size. Growth
  /// reserves the new space on disk, so a full disk shows here and not as a
  /// short write later. Throws EIEException naming the file and the system's
  /// reason when the store cannot be resized; nothing for an unallocated
  /// buffer.
  void ReAllocateFile(std::int64_t NewSize);
  /// A block of InSize bytes holding the range [InPos, InPos + InSize) when
  /// DataAccess contains iedRead; bytes past the end of the store (or of an
  /// unallocated buffer) and every byte of a block not read are 0. A range
  /// of 1 MiB or more inside a temporary file, mapped for reading only, is
  /// the file itself mapped privately (no copy: the page cache is read in
  /// place; writing into the block changes only the block). Other large
  /// blocks are taken from the process-wide pool of freed blocks when one
  /// fits. Null when memory cannot be had, the range is negative or the
  /// read fails (LastError). The block stays the buffer's until UnMap.
  [[nodiscard]] void* Map(std::int64_t InPos, std::int64_t InSize, TIEDataAccess DataAccess);
  /// Writes the block back when it was mapped with iedWrite, then frees it.
  /// False when the write-back failed (LastError says why; the block is
  /// freed all the same). True for null or an address this buffer does not
  /// hold.
  bool UnMap(void* Address);
  /// Unmaps every block, the most recent first.
  void UnMapAll();
  /// Unmaps everything and drops the store; its temporary file disappears.
  void DeAllocate();
  /// Writes Size bytes at DestPos (mapped blocks are not consulted). Nothing
  /// for an unallocated buffer. Returns false when the store took fewer
  /// bytes (disk full; LastError says why).
  [[nodiscard]] bool CopyFrom(std::int64_t DestPos, const void* Source, std::int64_t Size);
  /// Writes the slices one after the other from DestPos on, as one gathered
  /// write per IOV_MAX slices (the file is the same as with one CopyFrom
  /// per slice). Returns false as CopyFrom does.
  [[nodiscard]] bool CopyFromSlices(std::int64_t DestPos, std::span<const TIEWriteSlice> Slices);
  /// Copies InSize bytes from InPos here to InPos in Dest, in 1 MiB chunks,
  /// after unmapping everything in both. Nothing unless both are allocated.
  /// Returns false on a short read or write.
  bool CopyTo(TIEFileBuffer& Dest, std::int64_t InPos, std::int64_t InSize);
  /// Appends InSize bytes from InPos to Dest at its position, after
  /// unmapping everything. Returns false on a short read or write.
  bool CopyTo(TStream& Dest, std::int64_t InPos, std::int64_t InSize);

  /// The name made by the last AllocateFile (also for memory stores).
  const std::string& FileName() const { return fFileName; }
  /// The store's size, 0 when unallocated.
  std::int64_t Size() const;
  /// The ranges currently mapped, oldest first.
  const std::vector<TIEFileBufferMapping>& Mapped() const { return fMapped; }
  /// Why the last failed operation failed ("Cannot write to the temporary
  /// file "NAME": No space left on device"); empty before any failure.
  const std::string& LastError() const { return fLastError; }

 private:
  bool Failed(const char* What, int Error);
  int Handle() const;
  void* MapFileRange(std::int64_t InPos, std::int64_t InSize);
  static void UnmapFileRange(const TIEFileBufferMapping& Mapping);

  std::unique_ptr<TStream> fSimFile;
  std::string fFileName;
  std::vector<TIEFileBufferMapping> fMapped;
  std::string fLastError;
};

/// Makes the store of a temporary file buffer (AllocateFile with UseDisk)
/// from the file name; throws when it cannot. Replaceable per thread, so
/// tests can give every buffer that thread creates (a bitmap's, a block
/// store's) a store that fails as a full disk does.
using TIEFileStoreFactory = std::function<std::unique_ptr<TStream>(const std::string& FileName)>;

/// Installs Factory for the calling thread while it lives.
class TIEScopedFileStoreFactory {
 public:
  explicit TIEScopedFileStoreFactory(TIEFileStoreFactory Factory);
  ~TIEScopedFileStoreFactory();
  TIEScopedFileStoreFactory(const TIEScopedFileStoreFactory&) = delete;
  TIEScopedFileStoreFactory& operator=(const TIEScopedFileStoreFactory&) = delete;

 private:
  TIEFileStoreFactory fFactory;
  const TIEFileStoreFactory* fPrevious;
};

/// A new temporary file name: Path + Descriptor + "-" + 8 upper-case hex
/// digits + Ext. Descriptor defaults to "~ietemp"; Path to the global
/// TempPath, else $TMPDIR, else /tmp (a trailing '/' is added); Ext to ".tmp".
/// The name does not exist at the time of the call, and no two calls in this
/// process return the same name (until 2^31 - 1 draws). Thread safe.
std::string MakeTempFileName(const std::string& Descriptor = "", const std::string& Path = "",
                             const std::string& Ext = "");

/// The system's temporary folder with a trailing '/': the global TempPath
/// when set, else $TMPDIR, else /tmp.
std::string IETempFolder();

/// A block of Size bytes (plus a few spare bytes at the end). Blocks of
/// 1 MiB and more, and every block when Forced, are zero-filled pages from
/// the system; smaller ones come from the heap, not zeroed (the system is
/// tried when the heap fails). The byte before the address is the tag:
/// 0 heap, 1 system. Null for a negative size or when memory cannot be had.
/// Free with FreeTaggedBlock. The address is aligned to 16 bytes.
[[nodiscard]] void* AllocTaggedBlock(bool Forced, std::int64_t Size);
/// Frees a block of AllocTaggedBlock or AllocPooledBlock; nothing for null.
/// System blocks of 1 MiB and more go to the process-wide block pool (and
/// are unmapped when it is full or they stay unused for a few seconds).
void FreeTaggedBlock(void* Address);
/// A block of Size bytes like AllocTaggedBlock(false, Size), except that a
/// block of 1 MiB and more is first sought in the process-wide pool of
/// freed blocks (one at most an eighth larger); Zeroed tells whether the
/// content is all 0 (fresh) or undefined (reused). Null as AllocTaggedBlock.
[[nodiscard]] void* AllocPooledBlock(std::int64_t Size, bool& Zeroed);
/// The most bytes the block pool keeps (default 400 MiB, seven jobs' worth
/// of three 18 MB pages); 0 turns pooling off. Blocks beyond are unmapped.
void SetBlockPoolLimit(std::int64_t Bytes);
/// Bytes kept in the pool now.
std::int64_t BlockPoolBytes();
/// Unmaps every block the pool keeps.
void TrimBlockPool();

/// The machine's total physical memory (Available false) or the memory
/// available now (Available true), in bytes; a lower memory limit of the
/// process's control group counts instead. 0 when unknown. The total is
/// asked from the system at most once a second; the available memory every
/// time.
std::int64_t TotalPhysicalMemory(bool Available = false);

}  // namespace ie
