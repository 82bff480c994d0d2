/*
 * Keeps a list of images as blocks in one growable file buffer, maps them into memory on demand
 * and lends them out as bitmaps. Each block holds the rows, bottom row first, then a palette area
 * for ie8p, then, for images with alpha, one "full" flag byte and the alpha rows. AllocBlock
 * places blocks first-fit in freed regions or at the insertion position, growing the store in
 * fAllocationBlock steps. MapImage keeps mapped blocks in least-recently-used order and unmaps the
 * oldest past fMaxImagesInMemory. GetBitmap lends a counted copy, which ReleaseBitmap writes back
 * when it has changed. Entry points take fLock and call one another while holding it.
 */
#include <imaging/image/virtual_image_list.h>

#include <algorithm>
#include <cstring>

namespace ie {

namespace {

// Palette area of every ie8p block, whatever the bitmap's palette length; the unused part is
// zero-filled.
constexpr std::int64_t kPaletteBytes = 768;

// Lays the pieces of a block one after the other into memory, or collects
// them for one gathered write into the file. A piece shorter than its room
// is followed by zeros.
class TBlockWriter {
 public:
  // Memory mode when Memory is given, with positions as offsets into it; file mode otherwise, with
  // positions in the file starting at Position.
  TBlockWriter(std::uint8_t* Memory, TIEFileBuffer* File, std::int64_t Position)
      : fMemory(Memory), fFile(File), fStart(Position), fPos(Position) {}
  TBlockWriter(const TBlockWriter&) = delete;
  TBlockWriter& operator=(const TBlockWriter&) = delete;

  // Puts Count bytes of Data (may be null: zeros) and moves on by Step.
  void Put(const void* Data, std::int64_t Count, std::int64_t Step) {
    // Count is clamped to 0..Step, and null Data writes Step zero bytes: Count 300 with Step 256
    // puts 256 bytes, while Count 100 puts 100 bytes and 156 zeros.
    Count = Data != nullptr ? std::clamp<std::int64_t>(Count, 0, Step) : 0;
    if (fMemory != nullptr) {
      if (Count > 0) std::memcpy(fMemory + fPos, Data, static_cast<std::size_t>(Count));
      if (Step > Count) std::memset(fMemory + fPos + Count, 0, static_cast<std::size_t>(Step - Count));
    } else {
      // In file mode the pieces only point at the caller's bytes until Flush. Zeros come from
      // kZeros in pieces of at most 4096 bytes.
      Add(Data, Count);
      for (std::int64_t gap = Step - Count; gap > 0; gap -= kZeroBytes)
        Add(kZeros, std::min<std::int64_t>(gap, kZeroBytes));
    }
    fPos += Step;
  }

  // Rows whose addresses do not last (a file-located bitmap's) go out at
  // once, together with everything collected before them.
  void PutNow(const void* Data, std::int64_t Count, std::int64_t Step) {
    Put(Data, Count, Step);
    if (fMemory == nullptr) Flush();
  }

  // Writes what was collected; throws with the system's reason when the
  // file does not take it.
  void Flush() {
    // Nothing to do in memory mode. The collected pieces are written from fStart and the next
    // batch starts where this one ended; the pieces are dropped even when the write fails.
    if (fMemory != nullptr || fSlices.empty()) return;
    const bool written = fFile->CopyFromSlices(fStart, fSlices);
    fSlices.clear();
    fStart = fPos;
    if (!written) throw EIEException(fFile->LastError());
  }

 private:
  static constexpr std::int64_t kZeroBytes = 4096;
  static constexpr std::uint8_t kZeros[kZeroBytes] = {};

  void Add(const void* Data, std::int64_t Count) {
    if (Count <= 0) return;
    const auto n = static_cast<std::size_t>(Count);
    // Rows that follow each other in memory (a bottom-up block, the order of
    // the store's layout) merge into one piece: one write for the page.
    if (!fSlices.empty() && Data != kZeros &&
        static_cast<const std::uint8_t*>(fSlices.back().Data) + fSlices.back().Size == Data) {
      fSlices.back().Size += n;
    } else {
      fSlices.push_back({Data, n});
    }
  }

  std::uint8_t* fMemory;
  TIEFileBuffer* fFile;
  // File position of the first collected piece; fPos is where the next piece goes, an offset in
  // memory mode.
  std::int64_t fStart;
  std::int64_t fPos;
  std::vector<TIEWriteSlice> fSlices;
};

// Writes a bitmap's rows (bottom row first), palette and alpha channel in
// the block layout; the caller flushes.
void WriteBitmapPieces(TIEBitmap& Bitmap, TBlockWriter& Out) {
  TIEScopedAccess access(Bitmap, iedRead);
  const int w = Bitmap.Width(), h = Bitmap.Height();
  // Block rows are this long; a bitmap row of another length is cut, or padded with zeros, to fit.
  const std::int64_t rowLen = RowLength(w, Bitmap.BitCount(), 32);
  const bool lasting = Bitmap.Location() != ieFile;
  for (int i = 0; i < h; ++i) {
    if (lasting) {
      Out.Put(Bitmap.ScanLine(h - 1 - i), Bitmap.RowLen64(), rowLen);
    } else {
      Out.PutNow(Bitmap.ScanLine(h - 1 - i), Bitmap.RowLen64(), rowLen);
    }
  }
  // GetPaletteLen entries of 3 bytes, cut or zero-filled to the fixed palette area.
  if (Bitmap.PixelFormat() == ie8p)
    Out.Put(Bitmap.GetPaletteBuffer(), std::int64_t{Bitmap.GetPaletteLen()} * 3, kPaletteBytes);
  if (TIEBitmap* alpha = Bitmap.HasAlphaChannel(false) ? Bitmap.AlphaChannelOpt() : nullptr) {
    TIEScopedAccess alphaAccess(*alpha, iedRead);
    const bool alphaLasting = alpha->Location() != ieFile;
    // Static: the byte may be written only when the writer flushes.
    static constexpr std::uint8_t kFull[2] = {0, 1};
    // 1 for a full alpha channel, 0 otherwise; GetAlphaBits reports no alpha rows when the byte is
    // 1.
    Out.Put(&kFull[alpha->Full() ? 1 : 0], 1, 1);
    const std::int64_t alphaLen = RowLength(w, 8, 32);
    for (int i = 0; i < h; ++i) {
      // Rows past the alpha channel's height are written as zeros.
      const std::uint8_t* row = i < alpha->Height() ? alpha->ScanLine(alpha->Height() - 1 - i) : nullptr;
      if (alphaLasting) {
        Out.Put(row, alpha->RowLen64(), alphaLen);
      } else {
        Out.PutNow(row, alpha->RowLen64(), alphaLen);
      }
    }
  }
}

// FNV-1a over the bytes. 0 is kept for "no identifier": the empty string gives 0, and a hash that
// comes out 0 becomes 1.
std::int32_t IdentifierHash(const std::string& Value) {
  if (Value.empty()) return 0;
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (const char c : Value) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return static_cast<std::int32_t>(h == 0 ? 1 : h);
}

}  // namespace

// The store starts at 262144 bytes.
TIEVirtualImageList::TIEVirtualImageList(const std::string& Descriptor, bool UseDisk)
    : fmemmap(std::make_unique<TIEFileBuffer>()), fUseDisk(UseDisk), fSize(262144), fDescriptor(Descriptor) {
  // Without a file buffer the store carries on; the next append tries again.
  [[maybe_unused]] const bool allocated = fmemmap->AllocateFile(fSize, fDescriptor, fUseDisk);
}

TIEVirtualImageList::~TIEVirtualImageList() { ClearStore(); }

int TIEVirtualImageList::MaxImagesInMemory() const {
  std::lock_guard g(fLock);
  return fMaxImagesInMemory;
}

void TIEVirtualImageList::SetMaxImagesInMemory(int Value) {
  std::lock_guard g(fLock);
  fMaxImagesInMemory = Value;
}

int TIEVirtualImageList::ImageCount() const {
  std::lock_guard g(fLock);
  return static_cast<int>(fImageInfo.size());
}

int TIEVirtualImageList::ImagesInMemory() const {
  std::lock_guard g(fLock);
  return fImagesInMemory;
}

bool TIEVirtualImageList::IsAllocated() const {
  std::lock_guard g(fLock);
  return fmemmap->IsAllocated();
}

std::int64_t TIEVirtualImageList::StoreSize() const {
  std::lock_guard g(fLock);
  return fSize;
}

std::int64_t TIEVirtualImageList::FileSize() const {
  std::lock_guard g(fLock);
  return fmemmap->Size();
}

std::int64_t TIEVirtualImageList::AllocationBlock() const {
  std::lock_guard g(fLock);
  return fAllocationBlock;
}

std::int64_t TIEVirtualImageList::InsertionPosition() const {
  std::lock_guard g(fLock);
  return fInsPos;
}

std::string TIEVirtualImageList::FileName() const {
  std::lock_guard g(fLock);
  return fmemmap->FileName();
}

std::int64_t TIEVirtualImageList::BlockSize(int Width, int Height, int Bitcount, TIEPixelFormat PixelFormat,
                                            bool HasAlpha) {
  // Negative sizes count as 0. With image rows of R bytes and alpha rows of A bytes, a 10-row ie8p
  // image with alpha takes 10R + 768 + 1 + 10A bytes.
  const std::int64_t w = std::max(Width, 0), h = std::max(Height, 0);
  std::int64_t s = h * RowLength(w, Bitcount, 32);
  if (PixelFormat == ie8p) s += kPaletteBytes;
  if (HasAlpha) s += 1 + h * RowLength(w, 8, 32);
  return s;
}

// Adds room for ImageCount images' rows (palette and alpha not counted) and reallocates at once;
// nothing happens when the width, height or count is 0 or below.
void TIEVirtualImageList::PrepareSpaceFor(int Width, int Height, int Bitcount, int ImageCount) {
  std::lock_guard g(fLock);
  const std::int64_t more =
      RowLength(std::max(Width, 0), Bitcount, 32) * std::max(Height, 0) * std::max(ImageCount, 0);
  if (more <= 0) return;
  fSize += more;
  ReallocateStore();
}

// Joins a free block with the next one in the list when the two touch, so {0,100} and {100,50}
// become {0,150}. Only neighbours in the list are joined.
void TIEVirtualImageList::MergeFreeBlocks() {
  for (std::size_t i = 0; i + 1 < fFreeBlocks.size();) {
    if (fFreeBlocks[i].position + fFreeBlocks[i].size == fFreeBlocks[i + 1].position) {
      fFreeBlocks[i].size += fFreeBlocks[i + 1].size;
      fFreeBlocks.erase(fFreeBlocks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }
}

void TIEVirtualImageList::AllocBlock(TIEVirtualImage& Image, int Width, int Height, int Bitcount,
                                     TIEPixelFormat PixelFormat, bool HasAlpha, bool MapNow) {
  // A store whose file could not be made (or was cleared) gets another try;
  // without one an image would be kept as black rows.
  if (!fmemmap->IsAllocated()) ReallocateStore();
  if (!fmemmap->IsAllocated()) throw EIEException(fmemmap->LastError());
  const std::int64_t s = BlockSize(Width, Height, Bitcount, PixelFormat, HasAlpha);
  // First fit among the free blocks, taking the front of a larger one; otherwise the block goes at
  // fInsPos.
  MergeFreeBlocks();
  const auto free =
      std::find_if(fFreeBlocks.begin(), fFreeBlocks.end(), [s](const TFreeBlock& f) { return f.size >= s; });
  bool atEnd = false;
  std::int64_t newEnd = 0;
  if (free != fFreeBlocks.end()) {
    Image.position = free->position;
    if (free->size == s) {
      fFreeBlocks.erase(free);
    } else {
      free->position += s;
      free->size -= s;
    }
  } else {
    atEnd = true;
    // A block larger than the growth step raises the step to its size plus the size of the
    // previously appended block.
    if (s > fAllocationBlock) fAllocationBlock = s + fLastVImageSize;
    fLastVImageSize = s;
    Image.position = fInsPos;
    newEnd = fInsPos + s;
    // With fInsPos 900, fSize 1000, s 250 and a step of 400, newEnd is 1150 and fSize grows to
    // 1400. A failed reallocation restores fSize, and fInsPos moves only after success.
    if (newEnd > fSize) {
      const std::int64_t oldSize = fSize;
      while (newEnd > fSize) fSize += fAllocationBlock;
      try {
        ReallocateStore();
      } catch (...) {
        fSize = oldSize;
        throw;
      }
    }
  }
  // The block starts unmapped, not lent, and without an identifier.
  Image.size = s;
  Image.mapped = nullptr;
  Image.onLoan = false;
  Image.hasAlpha = HasAlpha;
  Image.access = iedWrite;
  Image.width = Width;
  Image.height = Height;
  Image.bitCount = Bitcount;
  Image.pixelFormat = PixelFormat;
  Image.identifier = 0;
  if (atEnd) fInsPos = newEnd;
  if (MapNow) MapImage(Image, iedWrite);
}

// fImageInfo owns the record. The returned pointer stays valid until Delete or ClearStore,
// including across CopyFromIEBitmap, which replaces the record's contents in place.
PIEVirtualImage TIEVirtualImageList::AddBlankImage(int Width, int Height, int Bitcount,
                                                   TIEPixelFormat PixelFormat, bool HasAlpha, bool MapNow) {
  std::lock_guard g(fLock);
  auto image = std::make_unique<TIEVirtualImage>();
  AllocBlock(*image, Width, Height, Bitcount, PixelFormat, HasAlpha, MapNow);
  fImageInfo.push_back(std::move(image));
  return fImageInfo.back().get();
}

// The block is not mapped, so the rows go straight into the file as gathered writes.
PIEVirtualImage TIEVirtualImageList::AddIEBitmapNoMap(TIEBitmap& Bitmap) {
  std::lock_guard g(fLock);
  const PIEVirtualImage image = AddBlankImage(Bitmap.Width(), Bitmap.Height(), Bitmap.BitCount(),
                                              Bitmap.PixelFormat(), Bitmap.HasAlphaChannel(false), false);
  WriteIntoBlock(*image, Bitmap);
  return image;
}

// The block is mapped for writing first, so the rows are copied into the mapping.
PIEVirtualImage TIEVirtualImageList::AddIEBitmap(TIEBitmap& Bitmap) {
  std::lock_guard g(fLock);
  const PIEVirtualImage image = AddBlankImage(Bitmap.Width(), Bitmap.Height(), Bitmap.BitCount(),
                                              Bitmap.PixelFormat(), Bitmap.HasAlphaChannel(false), true);
  WriteIntoBlock(*image, Bitmap);
  return image;
}

void TIEVirtualImageList::WriteIntoBlock(TIEVirtualImage& Image, TIEBitmap& Bitmap) {
  try {
    // A block that is not mapped is written straight into the file.
    TBlockWriter out(Image.mapped, fmemmap.get(), Image.mapped != nullptr ? 0 : Image.position);
    // In memory mode positions are offsets into the mapping, hence the start at 0.
    WriteBitmapPieces(Bitmap, out);
    out.Flush();
  } catch (...) {
    // The image did not reach the store: it is not kept as if it had.
    Delete(&Image);
    throw;
  }
}

// A mapping with another access is dropped first. Before a new mapping, the oldest images are
// unmapped while more than fMaxImagesInMemory are mapped, so with a limit of 2 and 2 mapped, a
// third is mapped without eviction. A failed Map leaves mapped null, which the callers check.
void TIEVirtualImageList::MapImage(TIEVirtualImage& Image, TIEDataAccess Access) {
  if (Image.access != Access) UnmapImage(Image);
  if (Image.mapped == nullptr) {
    while (fImagesInMemory > fMaxImagesInMemory && !fToDiscardList.empty())
      UnmapImage(*fToDiscardList.front());
    // Whatever the read does not fill comes back zero-filled.
    auto* p = static_cast<std::uint8_t*>(fmemmap->Map(Image.position, Image.size, Access));
    if (p != nullptr) {
      Image.mapped = p;
      ++fImagesInMemory;
      fToDiscardList.push_back(&Image);
    }
    Image.access = Access;
  } else {
    const auto it = std::find(fToDiscardList.begin(), fToDiscardList.end(), &Image);
    // An image that is already mapped moves to the back, making it the last to be discarded.
    if (it != fToDiscardList.end()) std::rotate(it, it + 1, fToDiscardList.end());
  }
}

// The bookkeeping is undone before the check, so even an unmap that throws leaves the image
// unmapped and off the discard list.
void TIEVirtualImageList::UnmapImage(TIEVirtualImage& Image, bool Check) {
  if (Image.mapped == nullptr) return;
  const bool written = fmemmap->UnMap(Image.mapped);
  std::erase(fToDiscardList, &Image);
  --fImagesInMemory;
  Image.mapped = nullptr;
  // A block changed in memory that did not reach the file is a lost picture.
  if (Check && !written) throw EIEException(fmemmap->LastError());
}

// Image must be mapped. The block is read in layout order, with p moving past the rows, the
// palette and the alpha flag.
void TIEVirtualImageList::CopyBlockToBitmap(const TIEVirtualImage& Image, TIEBitmap& Bitmap) {
  // Every row is written below (tails beyond the stored row length too).
  // A copy that cannot get storage raises: an empty bitmap handed back as
  // the image would be stored or saved as a picture of nothing.
  if (!Bitmap.AllocateForOverwrite(Image.width, Image.height, Image.pixelFormat))
    throw EIEException("Not enough memory to copy an image of the list");
  const int w = Image.width, h = Image.height;
  const std::uint8_t* p = Image.mapped;
  const std::int64_t rowLen = RowLength(w, Image.bitCount, 32);
  const std::int64_t bitmapLen = Bitmap.RowLen64();
  const std::int64_t copyLen = std::min(rowLen, bitmapLen);
  TIEScopedAccess access(Bitmap, iedWrite);
  // One copy when the bitmap is a single bottom-up memory block with the same row length, starting
  // at the bottom row's address.
  if (Bitmap.Location() == ieMemory && Bitmap.FragmentsCount() == 0 && Bitmap.Origin() == ieboBOTTOMLEFT &&
      bitmapLen == rowLen) {
    // The block's rows are the memory block's rows, in the same order.
    std::memcpy(Bitmap.ScanLine(h - 1), p, static_cast<std::size_t>(rowLen * h));
    p += rowLen * h;
  } else {
    // Otherwise row by row, bottom row first, copying the shorter row length and zeroing the rest
    // of each bitmap row.
    for (int k = 0; k < h; ++k, p += rowLen) {
      if (std::uint8_t* row = Bitmap.ScanLine(h - 1 - k)) {
        std::memcpy(row, p, static_cast<std::size_t>(copyLen));
        if (bitmapLen > copyLen) std::memset(row + copyLen, 0, static_cast<std::size_t>(bitmapLen - copyLen));
      }
    }
  }
  if (Image.pixelFormat == ie8p) {
    // Copies only as many palette bytes as the bitmap's palette holds, but always skips the whole
    // palette area.
    const std::int64_t n = std::min<std::int64_t>(kPaletteBytes, std::int64_t{Bitmap.GetPaletteLen()} * 3);
    std::memcpy(Bitmap.GetPaletteBuffer(), p, static_cast<std::size_t>(n));
    p += kPaletteBytes;
  }
  if (Image.hasAlpha) {
    TIEBitmap* alpha = Bitmap.AlphaChannel();
    const bool full = *p++ != 0;
    const std::int64_t alphaLen = RowLength(w, 8, 32);
    const std::int64_t alphaCopy = std::min(alphaLen, alpha->RowLen64());
    // Alpha rows past the alpha channel's height are skipped; the flag read above restores Full.
    for (int k = 0; k < h && k < alpha->Height(); ++k, p += alphaLen)
      if (std::uint8_t* row = alpha->ScanLine(alpha->Height() - 1 - k))
        std::memcpy(row, p, static_cast<std::size_t>(alphaCopy));
    alpha->SetFull(full);
    if (alpha->Location() == ieFile) alpha->UnmapAllRows();
  } else {
    // A block without alpha leaves the bitmap without an alpha channel too.
    Bitmap.RemoveAlphaChannel(false);
  }
  if (Bitmap.Location() == ieFile) Bitmap.UnmapAllRows();
}

void TIEVirtualImageList::CopyToIEBitmap(PIEVirtualImage Image, TIEBitmap& Bitmap) {
  std::lock_guard g(fLock);
  // Images not in this list are ignored.
  if (!Owns(Image)) return;
  MapImage(*Image, iedRead);
  // A copy that silently left Bitmap as it was would pass for the picture.
  if (Image->mapped == nullptr)
    throw EIEException(!fmemmap->LastError().empty() ? fmemmap->LastError()
                                                     : "Not enough memory to read an image of the list back");
  // A lent image is copied from its lent bitmap, which may hold changes not yet written back;
  // copying it onto itself does nothing.
  if (TReleaseEntry* entry = Image->onLoan ? FindEntry(Image) : nullptr) {
    if (entry->bitmap.get() == &Bitmap) return;
    Bitmap.AssignEx(*entry->bitmap, false);
    // AssignEx leaves an empty bitmap when it gets no storage: that is no
    // copy of the lent picture.
    if (Bitmap.IsEmpty() && !entry->bitmap->IsEmpty())
      throw EIEException("Not enough memory to copy an image of the list");
    return;
  }
  CopyBlockToBitmap(*Image, Bitmap);
}

// Images not in this list, and a failed mapping, return without writing. A bitmap of the same
// shape is copied over the mapped block.
void TIEVirtualImageList::CopyFromIEBitmap(PIEVirtualImage Image, TIEBitmap& Bitmap) {
  std::lock_guard g(fLock);
  if (!Owns(Image)) return;
  MapImage(*Image, iedReadWrite);
  if (Image->mapped == nullptr) return;
  const bool hasAlpha = Bitmap.HasAlphaChannel(false);
  if (Bitmap.Width() != Image->width || Bitmap.Height() != Image->height ||
      Bitmap.BitCount() != Image->bitCount || Bitmap.PixelFormat() != Image->pixelFormat ||
      hasAlpha != Image->hasAlpha) {
    // The new block is made and written whole before the old region is
    // freed: when the file cannot take it, the image keeps its old picture.
    TIEVirtualImage fresh;
    AllocBlock(fresh, Bitmap.Width(), Bitmap.Height(), Bitmap.BitCount(), Bitmap.PixelFormat(), hasAlpha,
               false);
    try {
      TBlockWriter out(nullptr, fmemmap.get(), fresh.position);
      WriteBitmapPieces(Bitmap, out);
      out.Flush();
    } catch (...) {
      // The unused new block goes back to the free list.
      fFreeBlocks.push_back({fresh.position, fresh.size});
      throw;
    }
    UnmapImage(*Image, false);  // its bytes are replaced
    fFreeBlocks.push_back({Image->position, Image->size});
    // *Image = fresh keeps the record's address, so pointers that callers hold still name this
    // image; identifier and loan state carry over.
    fresh.identifier = Image->identifier;
    fresh.onLoan = Image->onLoan;
    *Image = fresh;
    return;
  }
  TBlockWriter out(Image->mapped, fmemmap.get(), Image->mapped != nullptr ? 0 : Image->position);
  WriteBitmapPieces(Bitmap, out);
  out.Flush();
}

TIEVirtualImageList::TReleaseEntry* TIEVirtualImageList::FindEntry(PIEVirtualImage Image) {
  const auto it = std::find_if(fBmpToRelease.begin(), fBmpToRelease.end(),
                               [Image](const auto& e) { return e.image == Image; });
  return it != fBmpToRelease.end() ? &*it : nullptr;
}

void TIEVirtualImageList::FreeEntry(PIEVirtualImage Image) {
  std::erase_if(fBmpToRelease, [Image](const auto& e) { return e.image == Image; });
  Image->onLoan = false;
}

bool TIEVirtualImageList::Owns(PIEVirtualImage Image) const {
  return Image != nullptr && std::any_of(fImageInfo.begin(), fImageInfo.end(),
                                         [Image](const auto& p) { return p.get() == Image; });
}

// Every call for the same image returns the same lent bitmap and raises its count, and only the
// first builds it from the block. Each call needs a matching release.
TIEBitmap* TIEVirtualImageList::GetBitmap(PIEVirtualImage Image) {
  std::lock_guard g(fLock);
  if (!Owns(Image)) return nullptr;
  MapImage(*Image, iedRead);
  if (Image->mapped == nullptr) return nullptr;
  if (TReleaseEntry* entry = FindEntry(Image)) {
    ++entry->count;
    return entry->bitmap.get();
  }
  auto bitmap = std::make_unique<TIEBitmap>();
  CopyBlockToBitmap(*Image, *bitmap);
  fBmpToRelease.push_back({Image, std::move(bitmap), 1});
  Image->onLoan = true;
  return fBmpToRelease.back().bitmap.get();
}

// Finds the image lent as this bitmap; a bitmap not lent by this list is ignored.
void TIEVirtualImageList::ReleaseBitmap(TIEBitmap* Bitmap, bool Changed) {
  std::lock_guard g(fLock);
  if (Bitmap == nullptr) return;
  const auto it = std::find_if(fBmpToRelease.begin(), fBmpToRelease.end(),
                               [Bitmap](const auto& e) { return e.bitmap.get() == Bitmap; });
  if (it == fBmpToRelease.end()) return;
  ReleaseBitmapByImage(it->image, Changed);
}

void TIEVirtualImageList::ReleaseBitmapByImage(PIEVirtualImage Image, bool Changed) {
  std::lock_guard g(fLock);
  TReleaseEntry* entry = Image != nullptr ? FindEntry(Image) : nullptr;
  if (entry == nullptr) return;
  TIEBitmap& bitmap = *entry->bitmap;
  if (bitmap.Location() == ieTBitmap) bitmap.UpdateFromTBitmap();
  // A write that raises leaves the bitmap lent as before, and the image its
  // old picture.
  if (Changed) CopyFromIEBitmap(Image, bitmap);
  entry = FindEntry(Image);  // CopyFromIEBitmap may have moved entries
  // The loan ends when the count reaches 0, and the bitmap is destroyed with its entry.
  if (entry != nullptr && --entry->count <= 0) FreeEntry(Image);
}

// The block goes to the free list, the loan ends and the record is destroyed, so the pointer must
// not be used afterwards. Deleting the last image shrinks the store to one growth step and puts
// insertion back at 0.
void TIEVirtualImageList::Delete(PIEVirtualImage Image) {
  std::lock_guard g(fLock);
  if (!Owns(Image)) return;
  fFreeBlocks.push_back({Image->position, Image->size});
  FreeEntry(Image);
  UnmapImage(*Image, false);  // the image goes: its bytes are not needed
  std::erase_if(fImageInfo, [Image](const auto& p) { return p.get() == Image; });
  if (fImageInfo.empty()) {
    fSize = fAllocationBlock;
    fInsPos = 0;
    ReallocateStore();
  }
}

// Empties the free list. With a file, every mapped image is unmapped with the write check, so a
// lost write raises, before the resize; later accesses map again.
void TIEVirtualImageList::ReallocateStore() {
  std::lock_guard g(fLock);
  fFreeBlocks.clear();
  if (fmemmap->IsAllocated()) {
    while (!fToDiscardList.empty()) UnmapImage(*fToDiscardList.front());
    fmemmap->ReAllocateFile(fSize);
  } else {
    // Stored records keep their places: their blocks held no data without a
    // file buffer, and callers still hold them.
    [[maybe_unused]] const bool allocated = fmemmap->AllocateFile(fSize, fDescriptor, fUseDisk);
  }
}

// Drops all records, loans and mappings without write checks, frees the file and sets the size
// back to one growth step; the next AllocBlock reallocates.
void TIEVirtualImageList::ClearStore() {
  std::lock_guard g(fLock);
  for (auto& image : fImageInfo) {
    FreeEntry(image.get());
    UnmapImage(*image, false);  // the whole store goes: nothing to keep
  }
  fImageInfo.clear();
  fToDiscardList.clear();
  fFreeBlocks.clear();
  fBmpToRelease.clear();
  fImagesInMemory = 0;
  fmemmap->DeAllocate();
  fInsPos = 0;
  fSize = fAllocationBlock;
}

// A lent image reports its lent bitmap's size, which the borrower may have changed before release;
// 0 for images not in this list.
int TIEVirtualImageList::GetImageWidth(PIEVirtualImage Image) {
  std::lock_guard g(fLock);
  if (!Owns(Image)) return 0;
  if (TReleaseEntry* e = Image->onLoan ? FindEntry(Image) : nullptr) return e->bitmap->Width();
  return Image->width;
}

int TIEVirtualImageList::GetImageHeight(PIEVirtualImage Image) {
  std::lock_guard g(fLock);
  if (!Owns(Image)) return 0;
  if (TReleaseEntry* e = Image->onLoan ? FindEntry(Image) : nullptr) return e->bitmap->Height();
  return Image->height;
}

int TIEVirtualImageList::GetImageBitCount(PIEVirtualImage Image) {
  std::lock_guard g(fLock);
  if (!Owns(Image)) return 0;
  if (TReleaseEntry* e = Image->onLoan ? FindEntry(Image) : nullptr) return e->bitmap->BitCount();
  return Image->bitCount;
}

TIEPixelFormat TIEVirtualImageList::GetImagePixelFormat(PIEVirtualImage Image) {
  std::lock_guard g(fLock);
  if (!Owns(Image)) return ieNull;
  if (TReleaseEntry* e = Image->onLoan ? FindEntry(Image) : nullptr) return e->bitmap->PixelFormat();
  return Image->pixelFormat;
}

// Null outside 0..ImageCount()-1.
PIEVirtualImage TIEVirtualImageList::GetImageFromIndex(int Index) const {
  std::lock_guard g(fLock);
  if (Index < 0 || Index >= static_cast<int>(fImageInfo.size())) return nullptr;
  return fImageInfo[static_cast<std::size_t>(Index)].get();
}

int TIEVirtualImageList::FindImageIndex(PIEVirtualImage Image) const {
  std::lock_guard g(fLock);
  for (std::size_t i = 0; i < fImageInfo.size(); ++i)
    if (fImageInfo[i].get() == Image) return static_cast<int>(i);
  return -1;
}

std::int64_t TIEVirtualImageList::GetImageFilePos(PIEVirtualImage Image) const {
  std::lock_guard g(fLock);
  return Owns(Image) ? Image->position : 0;
}

// A lent image gives the lent bitmap's memory and origin; otherwise the mapped block with
// bottom-up rows. Null for images not in this list or after a failed mapping.
std::uint8_t* TIEVirtualImageList::GetImageBits(PIEVirtualImage Image, TIEBitmapOrigin& Origin) {
  std::lock_guard g(fLock);
  Origin = ieboBOTTOMLEFT;
  if (!Owns(Image)) return nullptr;
  if (TReleaseEntry* e = Image->onLoan ? FindEntry(Image) : nullptr) {
    Origin = e->bitmap->Origin();
    return e->bitmap->Memory();
  }
  MapImage(*Image, iedRead);
  return Image->mapped;
}

TRGB* TIEVirtualImageList::GetImagePalette(PIEVirtualImage Image) {
  std::lock_guard g(fLock);
  if (!Owns(Image)) return nullptr;
  if (TReleaseEntry* e = Image->onLoan ? FindEntry(Image) : nullptr) return e->bitmap->GetPaletteBuffer();
  MapImage(*Image, iedRead);
  if (Image->mapped == nullptr || Image->pixelFormat != ie8p) return nullptr;
  // The palette follows the height times row length image bytes.
  return reinterpret_cast<TRGB*>(Image->mapped +
                                 std::int64_t{Image->height} * RowLength(Image->width, Image->bitCount, 32));
}

std::uint8_t* TIEVirtualImageList::GetAlphaBits(PIEVirtualImage Image, TIEBitmapOrigin& Origin) {
  std::lock_guard g(fLock);
  Origin = ieboBOTTOMLEFT;
  if (!Owns(Image)) return nullptr;
  if (TReleaseEntry* e = Image->onLoan ? FindEntry(Image) : nullptr) {
    TIEBitmap* alpha = e->bitmap->AlphaChannelOpt();
    if (alpha == nullptr || alpha->Full()) return nullptr;
    Origin = alpha->Origin();
    return alpha->Memory();
  }
  if (!Image->hasAlpha) return nullptr;
  MapImage(*Image, iedRead);
  if (Image->mapped == nullptr) return nullptr;
  std::uint8_t* p =
      Image->mapped + std::int64_t{Image->height} * RowLength(Image->width, Image->bitCount, 32);
  if (Image->pixelFormat == ie8p) p += kPaletteBytes;
  // A nonzero flag (full alpha) gives null; otherwise the alpha rows start right after the flag.
  return *p != 0 ? nullptr : p + 1;
}

void TIEVirtualImageList::SetImageIdentifier(PIEVirtualImage Image, const std::string& Value) {
  std::lock_guard g(fLock);
  if (Owns(Image)) Image->identifier = IdentifierHash(Value);
}

PIEVirtualImage TIEVirtualImageList::GetImageByIdentifier(const std::string& Value) const {
  std::lock_guard g(fLock);
  const std::int32_t id = IdentifierHash(Value);
  // The empty string matches nothing. Two values with the same hash find the same image, the first
  // in list order.
  if (id == 0) return nullptr;
  for (const auto& p : fImageInfo)
    if (p->identifier == id) return p.get();
  return nullptr;
}

}  // namespace ie
