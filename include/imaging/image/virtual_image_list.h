// The image block store: many images kept as blocks in one temporary file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <imaging/core/types.h>
#include <imaging/image/bitmap.h>
#include <imaging/image/file_buffer.h>

namespace ie {

/// One stored image: where its block lies and what it holds. Owned by the
/// store; valid until the image is deleted or the store cleared.
struct TIEVirtualImage {
  std::int64_t position = 0;  ///< offset of the block in the file buffer
  std::int64_t size = 0;      ///< length of the block
  std::uint8_t* mapped = nullptr;
  bool onLoan = false;
  bool hasAlpha = false;
  TIEDataAccess access = iedWrite;
  int width = 0;
  int height = 0;
  int bitCount = 0;
  TIEPixelFormat pixelFormat = ieNull;
  std::int32_t identifier = 0;
};
using PIEVirtualImage = TIEVirtualImage*;

/// The pixel data of many images as blocks in one file buffer (a
/// delete-on-close temporary file, or memory without disk use).
///
/// Block layout for width w, height h, bit count b: the h rows of
/// RowLength(w, b, 32) bytes, bottom row first; for ie8p the 256-entry
/// palette (768 bytes); with alpha one byte (the alpha channel's Full flag)
/// and the h alpha rows of RowLength(w, 8, 32) bytes, bottom row first.
///
/// Blocks are mapped into memory only while used; at most
/// MaxImagesInMemory + 1 stay mapped, the least recently used written back
/// (when mapped for writing) and dropped first. Deleted regions are reused
/// first-fit; the file grows in steps of the allocation block.
///
/// Every operation holds one re-entrant lock, so a store may be shared
/// between threads. Addresses handed out (GetImageBits...) stay valid only
/// until the next operation that maps another image.
///
/// Storage failures are never silent. Appending or writing an image throws
/// EIEException naming the temporary file and the system's reason when the
/// file cannot be created, grown (growth reserves the space, so a full disk
/// shows here) or written; the image is then not kept. Reading an image
/// back throws when its block cannot be read or held in memory, and a block
/// changed in memory that cannot be written back throws when it is
/// unmapped. GetBitmap returns null when the block cannot be mapped.
class TIEVirtualImageList {
 public:
  /// Creates the file buffer at once (262,144 bytes; a temporary file named
  /// Descriptor-XXXXXXXX.tmp when UseDisk).
  TIEVirtualImageList(const std::string& Descriptor, bool UseDisk);
  ~TIEVirtualImageList();
  TIEVirtualImageList(const TIEVirtualImageList&) = delete;
  TIEVirtualImageList& operator=(const TIEVirtualImageList&) = delete;

  int MaxImagesInMemory() const;
  void SetMaxImagesInMemory(int Value);
  int ImageCount() const;
  /// Number of blocks mapped now.
  int ImagesInMemory() const;
  /// Whether the file buffer exists (false after it could not be created).
  bool IsAllocated() const;
  /// The size the file buffer is held at.
  std::int64_t StoreSize() const;
  /// The file buffer's actual size (0 without one).
  std::int64_t FileSize() const;
  std::int64_t AllocationBlock() const;
  std::int64_t InsertionPosition() const;
  /// The temporary file's name (it is removed from its folder at creation).
  std::string FileName() const;

  /// Grows the file so that ImageCount images of this geometry can be
  /// appended without further growth.
  void PrepareSpaceFor(int Width, int Height, int Bitcount, int ImageCount);
  /// A new block for an image of this geometry, appended to the images;
  /// mapped for writing when MapNow.
  PIEVirtualImage AddBlankImage(int Width, int Height, int Bitcount, TIEPixelFormat PixelFormat,
                                bool HasAlpha, bool MapNow);
  /// Stores a copy of Bitmap, writing it straight into the file buffer row
  /// by row. Returns the new image (null if no block could be made).
  PIEVirtualImage AddIEBitmapNoMap(TIEBitmap& Bitmap);
  /// Stores a copy of Bitmap through a block mapped for writing (it reaches
  /// the file when unmapped).
  PIEVirtualImage AddIEBitmap(TIEBitmap& Bitmap);

  /// Makes Bitmap a copy of the image (size, format, rows, palette, alpha;
  /// an alpha channel Bitmap had is removed when the image has none).
  /// Throws EIEException when the block cannot be mapped or Bitmap cannot
  /// get storage for the copy (Bitmap is then empty).
  void CopyToIEBitmap(PIEVirtualImage Image, TIEBitmap& Bitmap);
  /// Replaces the image's pixels by Bitmap's; a new block is made when the
  /// size, bit count, pixel format or the presence of alpha differ.
  void CopyFromIEBitmap(PIEVirtualImage Image, TIEBitmap& Bitmap);

  /// Lends the image as a bitmap owned by the store; borrowing again returns
  /// the same bitmap. Null when the block cannot be mapped.
  TIEBitmap* GetBitmap(PIEVirtualImage Image);
  /// Gives a borrowed bitmap back (written into its image when Changed);
  /// the bitmap is freed after as many releases as borrowings. A write that
  /// raises (the file cannot take a grown picture) leaves the bitmap lent
  /// and the image's block as it was.
  void ReleaseBitmap(TIEBitmap* Bitmap, bool Changed);
  void ReleaseBitmapByImage(PIEVirtualImage Image, bool Changed);

  /// Removes the image and frees its region for reuse; the last image going
  /// shrinks the file back to one allocation block.
  void Delete(PIEVirtualImage Image);
  /// Unmaps everything, forgets the free regions and resizes the file to
  /// StoreSize (or creates the file buffer anew when it is missing).
  void ReallocateStore();
  /// Removes every image and releases the file buffer.
  void ClearStore();

  int GetImageWidth(PIEVirtualImage Image);
  int GetImageHeight(PIEVirtualImage Image);
  int GetImageBitCount(PIEVirtualImage Image);
  TIEPixelFormat GetImagePixelFormat(PIEVirtualImage Image);
  /// The image at Index; null out of range.
  PIEVirtualImage GetImageFromIndex(int Index) const;
  /// The index of Image; -1 when not stored here.
  int FindImageIndex(PIEVirtualImage Image) const;
  std::int64_t GetImageFilePos(PIEVirtualImage Image) const;
  /// The first stored row (the bottom one) of the mapped block, or of the
  /// lent bitmap; Origin tells which end that is.
  std::uint8_t* GetImageBits(PIEVirtualImage Image, TIEBitmapOrigin& Origin);
  /// The palette bytes of the mapped block, or of the lent bitmap.
  TRGB* GetImagePalette(PIEVirtualImage Image);
  /// The alpha rows; null without alpha or when the stored alpha is full.
  std::uint8_t* GetAlphaBits(PIEVirtualImage Image, TIEBitmapOrigin& Origin);
  /// Tags the image with the 32-bit hash of Value (0 for empty).
  void SetImageIdentifier(PIEVirtualImage Image, const std::string& Value);
  /// The first image tagged with Value's hash; null when none.
  PIEVirtualImage GetImageByIdentifier(const std::string& Value) const;

  /// Size of the block of an image of this geometry.
  static std::int64_t BlockSize(int Width, int Height, int Bitcount, TIEPixelFormat PixelFormat,
                                bool HasAlpha);

 private:
  struct TFreeBlock {
    std::int64_t position;
    std::int64_t size;
  };
  struct TReleaseEntry {
    PIEVirtualImage image;
    std::unique_ptr<TIEBitmap> bitmap;
    int count;
  };

  void AllocBlock(TIEVirtualImage& Image, int Width, int Height, int Bitcount, TIEPixelFormat PixelFormat,
                  bool HasAlpha, bool MapNow);
  void MergeFreeBlocks();
  void MapImage(TIEVirtualImage& Image, TIEDataAccess Access);
  void UnmapImage(TIEVirtualImage& Image, bool Check = true);
  void WriteIntoBlock(TIEVirtualImage& Image, TIEBitmap& Bitmap);
  void CopyBlockToBitmap(const TIEVirtualImage& Image, TIEBitmap& Bitmap);
  TReleaseEntry* FindEntry(PIEVirtualImage Image);
  void FreeEntry(PIEVirtualImage Image);
  bool Owns(PIEVirtualImage Image) const;

  std::unique_ptr<TIEFileBuffer> fmemmap;
  bool fUseDisk;
  std::int64_t fSize;
  std::vector<std::unique_ptr<TIEVirtualImage>> fImageInfo;
  std::vector<PIEVirtualImage> fToDiscardList;
  std::vector<TFreeBlock> fFreeBlocks;
  std::int64_t fInsPos = 0;
  std::int64_t fAllocationBlock = 262144;
  int fMaxImagesInMemory = 10;
  int fImagesInMemory = 0;
  std::vector<TReleaseEntry> fBmpToRelease;
  std::int64_t fLastVImageSize = 0;
  std::string fDescriptor;
  mutable std::recursive_mutex fLock;
};

}  // namespace ie
