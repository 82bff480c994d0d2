/*
 * Keeps an ordered list of pictures. Each entry is a TIEImageInfo record holding a handle into a
 * TIEVirtualImageList store, and a TIOMultiParams list keeps the per-entry parameter sets index
 * for index in step with the records through UpdateEx. An insertion first adds an empty record,
 * then fills it through InsertFilled, which removes the entry again if filling raises. SetImage
 * stores the new copy before freeing the old block. Structural and picture changes call DoChanged,
 * which marks the list modified, clears the entry's hash and calls OnChanged. TIEMultiBitmap adds
 * moving, swapping and whole-list assignment built the same way.
 */
#include <imaging/image/multi_bitmap.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ie {

namespace {

[[noreturn]] void IndexOutOfBounds(int idx) {
  throw EIEException("Index out of bounds (" + std::to_string(idx) + ")");
}

// A copy of a picture that could not get storage: the entry it was meant for
// would have no pixels, so the operation fails instead.
[[noreturn]] void NoStorageForCopy(int Width, int Height) {
  throw EIEException("Not enough storage for a copy of the " + std::to_string(Width) + " x " +
                     std::to_string(Height) + " picture");
}

// A copy of the part of Source inside Rect (clipped to Source), with its
// palette and alpha channel. Rows are read through a buffer: Source may
// live in a file, where a row address lasts only until the next one.
std::unique_ptr<TIEBitmap> CopyOfRect(TIEBitmap& Source, const TRect& Rect) {
  // Clipping example: Rect (-5,-5,10,10) on an 8 x 8 source becomes 0..8 on both axes, an 8 x 8
  // copy.
  const int left = std::max(Rect.Left, 0);
  const int top = std::max(Rect.Top, 0);
  const int right = std::min(Rect.Right, Source.Width());
  const int bottom = std::min(Rect.Bottom, Source.Height());
  // Raises on an empty clipped area or a null format before anything is allocated.
  if (right <= left || bottom <= top || Source.PixelFormat() == ieNull) throw EIEException("Empty rectangle");
  const int w = right - left;
  const int h = bottom - top;
  auto out = std::make_unique<TIEBitmap>(w, h, Source.PixelFormat());
  if (out->IsEmpty()) NoStorageForCopy(w, h);
  Source.CopyPaletteTo(*out);
  const int bits = Source.BitCount();
  // Read access is held for the whole row loop.
  const TIEScopedAccess readOnly(Source, iedRead);
  // Sized to the copy's full row length and zero-initialised, so bytes past the picture in each
  // row stay zero.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(out->Rowlen()));
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = Source.ScanLine(top + y);
    if (bits % 8 == 0) {
      const auto bpp = static_cast<std::size_t>(bits / 8);
      std::memcpy(row.data(), src + static_cast<std::size_t>(left) * bpp, static_cast<std::size_t>(w) * bpp);
    } else {  // ie1g: bit by bit, most significant bit first
      std::fill(row.begin(), row.end(), std::uint8_t{0});
      // Example: left=3 reads source bit mask 0x10 of byte 0 for x=0 and writes mask 0x80 of byte
      // 0 of the row.
      for (int x = 0; x < w; ++x)
        if ((src[(left + x) >> 3] & (0x80 >> ((left + x) & 7))) != 0)
          row[static_cast<std::size_t>(x >> 3)] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
    }
    std::memcpy(out->ScanLine(y), row.data(), row.size());
  }
  // The alpha channel is cut with the same Rect, and the recursion clips it against the channel's
  // own size.
  if (TIEBitmap* alpha = Source.AlphaChannelOpt()) out->ReplaceAlphaChannel(CopyOfRect(*alpha, Rect));
  return out;
}

}  // namespace

// Copies the descriptive fields but leaves image, parent and Hash alone. userDict is deep-copied,
// so the two records never share a map.
void TIEImageInfo::AssignFields(const TIEImageInfo& Source) {
  if (&Source == this) return;
  row = Source.row;
  col = Source.col;
  Background = Source.Background;
  Filename = Source.Filename;
  ID = Source.ID;
  DTime = Source.DTime;
  TopText = Source.TopText;
  BottomText = Source.BottomText;
  InfoText = Source.InfoText;
  InternalRect = Source.InternalRect;
  Tag = Source.Tag;
  userPointer = Source.userPointer;
  userDict =
      Source.userDict ? std::make_unique<std::map<std::string, std::string>>(*Source.userDict) : nullptr;
  SourceType = Source.SourceType;
  Checked = Source.Checked;
  CreateDate = Source.CreateDate;
  EditDate = Source.EditDate;
  FileSize = Source.FileSize;
  FileTypeIndex = Source.FileTypeIndex;
  Filtered = Source.Filtered;
  ImageOriginalWidth = Source.ImageOriginalWidth;
  ImageOriginalHeight = Source.ImageOriginalHeight;
  OnDemand = Source.OnDemand;
}

// ---- TIOMultiParams -----------------------------------------------------------

bool TIOMultiParams::IsFilled(int idx) const {
  // Reports only an existing slot; unlike GetParams it never creates one.
  return idx >= 0 && idx < Count() && fParamsList[static_cast<std::size_t>(idx)] != nullptr;
}

// Slots are created lazily. A new slot 3 copies compression info from slot 2 if slot 2 already
// exists; an invalid index gives nullptr.
TIOParams* TIOMultiParams::GetParams(int idx) {
  if (idx < 0 || idx >= Count()) return nullptr;
  auto& slot = fParamsList[static_cast<std::size_t>(idx)];
  if (!slot) {
    slot = std::make_unique<TIOParams>();
    if (idx > 0 && fParamsList[static_cast<std::size_t>(idx) - 1])
      slot->AssignCompressionInfo(*fParamsList[static_cast<std::size_t>(idx) - 1], true);
  }
  return slot.get();
}

void TIOMultiParams::UpdateEx(TIEUpdateParamsOp Operation, int Idx, int ParamEx,
                              const std::vector<int>& IndexGroup) {
  auto& list = fParamsList;
  const auto at = [&](int i) { return list.begin() + i; };
  const auto valid = [&](int i) { return i >= 0 && i < Count(); };
  switch (Operation) {
    case iepuInsert:
      // An index at or past the end appends an empty slot; a negative index adds nothing.
      if (Idx >= Count())
        list.emplace_back();
      else if (Idx >= 0)
        list.emplace(at(Idx));
      break;
    case iepuDelete:
      if (valid(Idx)) list.erase(at(Idx));
      break;
    case iepuMove:
      if (valid(Idx) && ParamEx >= 0 && ParamEx != Idx) {
        auto item = std::move(list[static_cast<std::size_t>(Idx)]);
        list.erase(at(Idx));
        // The Count after the erase is one less. Moving 1 to 10 in five slots erases to four and
        // inserts at 4, the end.
        list.insert(at(std::min(ParamEx, Count())), std::move(item));
      }
      break;
    case iepuSwap:
      if (valid(Idx) && valid(ParamEx))
        std::swap(list[static_cast<std::size_t>(Idx)], list[static_cast<std::size_t>(ParamEx)]);
      break;
    case iepuMoveGroup: {
      // Every slot is filled first, so the places the group leaves are the
      // only empty ones afterwards.
      for (int i = 0; i < Count(); ++i) GetParams(i);
      std::vector<std::unique_ptr<TIOParams>> moved;
      for (const int g : IndexGroup)
        if (valid(g) && list[static_cast<std::size_t>(g)])
          moved.push_back(std::move(list[static_cast<std::size_t>(g)]));
      // Count here still includes the holes, so dest is in the old index space. Example: slots A B
      // C D, group {0}, ParamEx 3 give null B C D, then null B C A D, then B C A D.
      const int dest = std::clamp(ParamEx, 0, Count());
      list.insert(at(dest), std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()));
      // Removes the holes. A duplicate index in the group finds its slot already empty and is
      // skipped.
      std::erase_if(list, [](const auto& p) { return p == nullptr; });
      break;
    }
    case iepuClear:
      list.clear();
      break;
    case iepuAllocate:
      // Only grows the list; a smaller ParamEx changes nothing.
      if (ParamEx > Count()) list.resize(static_cast<std::size_t>(ParamEx));
      break;
    case iepuNone:
      break;
  }
  // Recorded for every call, including ones that changed nothing, for IE_ProbeLastOperation.
  fLastOperation = Operation;
  fLastIndex = Idx;
  fLastParamEx = ParamEx;
  fLastIndexGroup = IndexGroup;
}

// Each filled slot is copied into a new object, and empty slots stay empty.
void TIOMultiParams::Assign(const TIOMultiParams* Source) {
  if (Source == nullptr) throw EIEException("Invalid Source");
  if (Source == this) return;
  fParamsList.clear();
  fParamsList.resize(Source->fParamsList.size());
  for (std::size_t i = 0; i < fParamsList.size(); ++i)
    if (Source->fParamsList[i]) fParamsList[i] = std::make_unique<TIOParams>(*Source->fParamsList[i]);
}

void TIOMultiParams::DuplicateCompressionInfo(bool IncludePDFInfo) {
  const TIOParams* first = GetParams(0);
  if (first == nullptr) return;
  // Creates every slot from 1 on as it copies; an empty list returns at once because GetParams(0)
  // is null.
  for (int i = 1; i < Count(); ++i) GetParams(i)->AssignCompressionInfo(*first, IncludePDFInfo);
}

void TIOMultiParams::IE_ProbeLastOperation(TIEUpdateParamsOp& LastOp, int& LastIdx, int& LastParamEx,
                                           bool ResetOp) {
  std::vector<int> group;
  IE_ProbeLastOperation(LastOp, LastIdx, LastParamEx, group, ResetOp);
}

void TIOMultiParams::IE_ProbeLastOperation(TIEUpdateParamsOp& LastOp, int& LastIdx, int& LastParamEx,
                                           std::vector<int>& LastIndexGroup, bool ResetOp) {
  LastOp = fLastOperation;
  LastIdx = fLastIndex;
  LastParamEx = fLastParamEx;
  LastIndexGroup = fLastIndexGroup;
  // With ResetOp a second probe sees iepuNone until the next UpdateEx.
  if (ResetOp) fLastOperation = iepuNone;
}

// ---- TIECustomMultiBitmap ---------------------------------------------------------

TIECustomMultiBitmap::TIECustomMultiBitmap()
    : fParamsList(std::make_unique<TIOMultiParams>()), fImageList(MakeStore()) {}

// A change of disk setting calls Clear, which marks the list modified; the next line undoes that.
TIECustomMultiBitmap::TIECustomMultiBitmap(bool bCacheToDisk) : TIECustomMultiBitmap() {
  SetImageCacheUseDisk(bCacheToDisk);
  fModified = false;  // a new list, whatever store it got
}

TIECustomMultiBitmap::~TIECustomMultiBitmap() {
  while (!fImageInfo.empty()) fImageInfo.pop_back();
  fImageList.reset();
}

// Uses the current disk and cache-size fields, so callers set these fields before making a store.
std::unique_ptr<TIEVirtualImageList> TIECustomMultiBitmap::MakeStore() const {
  auto store = std::make_unique<TIEVirtualImageList>("ILIST", fImageCacheUseDisk);
  store->SetMaxImagesInMemory(fImageCacheSize);
  return store;
}

// Pass -1 for list-wide changes; no hash is cleared then.
void TIECustomMultiBitmap::DoChanged(int idx) {
  fModified = true;
  if (ValidIndex(idx)) fImageInfo[static_cast<std::size_t>(idx)]->Hash.clear();
  if (OnChanged) OnChanged(this, idx);
}

int TIECustomMultiBitmap::AppendImage() { return InsertImage(Count()); }

int TIECustomMultiBitmap::AppendImage(TIEBitmap& Bitmap) { return InsertImage(Count(), Bitmap); }

int TIECustomMultiBitmap::AppendImage(TIEBitmap& Bitmap, const TRect& Rect) {
  return InsertImage(Count(), Bitmap, Rect);
}

int TIECustomMultiBitmap::AppendImage(TIECustomMultiBitmap& MBitmap) { return InsertImage(Count(), MBitmap); }

int TIECustomMultiBitmap::AppendImage(TBitmap& Bitmap) { return InsertImage(Count(), Bitmap); }

int TIECustomMultiBitmap::AppendImage(int Width, int Height, TIEPixelFormat PixelFormat) {
  return InsertImage(Count(), Width, Height, PixelFormat);
}

// A negative index raises. An index past the end is clamped, so Idx 10 on three entries inserts at
// 3.
int TIECustomMultiBitmap::InsertImage(int Idx) {
  if (Idx < 0) IndexOutOfBounds(Idx);
  auto info = std::make_unique<TIEImageInfo>();
  info->parent = this;
  info->Background = fBackground;
  Idx = std::min(Idx, Count());
  fImageInfo.insert(fImageInfo.begin() + Idx, std::move(info));
  try {
    // If the parameter list cannot grow, the record goes again, keeping records and slots the same
    // length.
    fParamsList->UpdateEx(iepuInsert, Idx, -1);
  } catch (...) {
    fImageInfo.erase(fImageInfo.begin() + Idx);
    throw;
  }
  DoChanged(-1);
  return Idx;
}

// Inserts an empty entry at Idx and has Fill give it its picture and
// parameters. When Fill raises (a store that cannot take the picture, say),
// the entry goes again, with whatever Fill had stored, before the error
// passes on: a failed insertion leaves the list as it was.
int TIECustomMultiBitmap::InsertFilled(int Idx, const std::function<void(int At)>& Fill) {
  Idx = InsertImage(Idx);
  try {
    Fill(Idx);
  } catch (...) {
    DeleteImage(Idx);
    throw;
  }
  return Idx;
}

int TIECustomMultiBitmap::InsertImage(int Idx, TIEBitmap& Bitmap) {
  return InsertFilled(Idx, [&](int at) {
    SetImage(at, Bitmap);
    // Parameters are copied only when this list and the bitmap both have them enabled.
    if (fParamsEnabled && Bitmap.ParamsEnabled()) Params(at)->Assign(Bitmap.Params());
  });
}

int TIECustomMultiBitmap::InsertImage(int Idx, TIEBitmap& Bitmap, const TRect& Rect) {
  if (Idx < 0) IndexOutOfBounds(Idx);
  std::unique_ptr<TIEBitmap> part = CopyOfRect(Bitmap, Rect);  // refuses before the list changes
  return InsertFilled(Idx, [&](int at) {
    SetImage(at, *part);
    if (fParamsEnabled && Bitmap.ParamsEnabled()) Params(at)->Assign(Bitmap.Params());
  });
}

int TIECustomMultiBitmap::InsertImage(int Idx, TIECustomMultiBitmap& MBitmap) {
  if (Idx < 0) IndexOutOfBounds(Idx);
  // n is read before the loop, so inserting a list into itself copies only its original entries.
  Idx = std::min(Idx, Count());
  const int n = MBitmap.Count();
  TIEBitmap work;
  int inserted = 0;
  try {
    for (int i = 0; i < n; ++i, ++inserted) {
      InsertFilled(Idx + i, [&](int at) {
        // Inserting into this list itself moves its images from Idx on along
        // by the entries inserted so far, this one included.
        const int from = &MBitmap == this && i >= Idx ? i + i + 1 : i;
        const TIEImageInfo& source = *MBitmap.fImageInfo[static_cast<std::size_t>(from)];
        TIEImageInfo& info = *fImageInfo[static_cast<std::size_t>(at)];
        info.AssignFields(source);
        if (source.image != nullptr) {
          // One work bitmap is reused for every entry.
          MBitmap.CopyToIEBitmap(from, work);
          SetImage(at, work);
          // SetImage set the original size to the copy's size, so the source's values are put
          // back.
          info.ImageOriginalWidth = source.ImageOriginalWidth;
          info.ImageOriginalHeight = source.ImageOriginalHeight;
        }
        if (fParamsEnabled && MBitmap.fParamsEnabled && MBitmap.fParamsList->IsFilled(from))
          Params(at)->Assign(*MBitmap.fParamsList->GetParams(from));
      });
    }
  } catch (...) {
    // All or nothing: the copies already in go again.
    while (inserted > 0) DeleteImage(Idx + --inserted);
    throw;
  }
  return Idx;
}

int TIECustomMultiBitmap::InsertImage(int Idx, TBitmap& Bitmap) {
  if (Idx < 0) IndexOutOfBounds(Idx);
  TIEBitmap copy;
  copy.AssignEx(Bitmap);
  // Raises only when a non-empty picture could not be copied. An empty source inserts an entry
  // with no picture.
  if (copy.IsEmpty() && Bitmap.Width() > 0 && Bitmap.Height() > 0)
    NoStorageForCopy(Bitmap.Width(), Bitmap.Height());
  return InsertFilled(Idx, [&](int at) {
    if (!copy.IsEmpty()) SetImage(at, copy);
  });
}

int TIECustomMultiBitmap::InsertImage(int Idx, int Width, int Height, TIEPixelFormat PixelFormat) {
  if (Idx < 0) IndexOutOfBounds(Idx);
  TIEBitmap black;
  BlackImage(black, Width, Height, PixelFormat);
  return InsertImage(Idx, black);
}

// A new black image of this size and format in Black; raises when a picture
// of a real size cannot get storage.
void TIECustomMultiBitmap::BlackImage(TIEBitmap& Black, int Width, int Height, TIEPixelFormat PixelFormat) {
  // Zero sizes or ieNull pass without raising, and the fill then runs on whatever Allocate left.
  if (!Black.Allocate(Width, Height, PixelFormat) && Width > 0 && Height > 0 && PixelFormat != ieNull)
    NoStorageForCopy(Width, Height);
  Black.Fill(0);
}

void TIECustomMultiBitmap::SetImage(int idx, TIEBaseBitmap* srcImage) {
  // An invalid index or null source is ignored without raising.
  if (!ValidIndex(idx) || srcImage == nullptr) return;
  auto* bitmap = dynamic_cast<TIEBitmap*>(srcImage);
  std::unique_ptr<TIEBitmap> converted;
  if (bitmap == nullptr) {
    converted = std::make_unique<TIEBitmap>();
    // Sources that are not TIEBitmap are converted into a temporary first.
    converted->AssignEx(srcImage, false);
    if (converted->IsEmpty() && srcImage->Width() > 0 && srcImage->Height() > 0)
      NoStorageForCopy(srcImage->Width(), srcImage->Height());
    bitmap = converted.get();
  }
  TIEImageInfo& info = *fImageInfo[static_cast<std::size_t>(idx)];
  // The new copy is stored before the old block goes: a store that cannot
  // take it leaves the entry its picture, and srcImage may be the bitmap the
  // old block lent (GetTIEBitmap), which goes with that block.
  const PIEVirtualImage fresh = fImageList->AddIEBitmapNoMap(*bitmap);
  const PIEVirtualImage old = std::exchange(info.image, fresh);
  info.ImageOriginalWidth = bitmap->Width();
  info.ImageOriginalHeight = bitmap->Height();
  // If storing raises, this is never reached and the entry keeps its old block.
  if (old != nullptr) fImageList->Delete(old);
  DoChanged(idx);
}

void TIECustomMultiBitmap::SetImage(int idx, TIEBitmap& srcImage, const TRect& Rect) {
  if (!ValidIndex(idx)) return;
  std::unique_ptr<TIEBitmap> part = CopyOfRect(srcImage, Rect);
  SetImage(idx, *part);
}

void TIECustomMultiBitmap::SetImage(int idx, TIECustomMultiBitmap& MBitmap, int SourceIdx) {
  if (!ValidIndex(idx)) return;
  // The same entry of the same list only validates the index and changes nothing.
  if (&MBitmap == this && idx == SourceIdx) {
    if (!ValidIndex(SourceIdx)) IndexOutOfBounds(SourceIdx);
    return;
  }
  TIEBitmap work;
  // Raises on a bad source index or a missing picture before this entry changes.
  MBitmap.CopyToIEBitmap(SourceIdx, work);
  // The parameter set is copied before the picture changes, so that nothing
  // can fail between the two.
  std::optional<TIOParams> params;
  if (fParamsEnabled && MBitmap.fParamsEnabled && MBitmap.fParamsList->IsFilled(SourceIdx))
    params.emplace(*MBitmap.fParamsList->GetParams(SourceIdx));
  // Fetched before SetImage because it may have to create the slot.
  TIOParams* target = params ? Params(idx) : nullptr;
  SetImage(idx, work);
  // The swap leaves the entry's old parameters in params, which are dropped at return.
  if (target != nullptr) std::swap(*target, *params);
}

void TIECustomMultiBitmap::SetImage(int idx, TBitmap& srcImage) {
  if (!ValidIndex(idx)) return;
  TIEBitmap copy;
  copy.AssignEx(srcImage);
  if (copy.IsEmpty() && srcImage.Width() > 0 && srcImage.Height() > 0)
    NoStorageForCopy(srcImage.Width(), srcImage.Height());
  // A zero-sized source leaves the entry unchanged.
  if (!copy.IsEmpty()) SetImage(idx, copy);
}

void TIECustomMultiBitmap::SetImage(int idx, int Width, int Height, TIEPixelFormat PixelFormat) {
  if (!ValidIndex(idx)) return;
  TIEBitmap black;
  BlackImage(black, Width, Height, PixelFormat);
  SetImage(idx, black);
}

void TIECustomMultiBitmap::DeleteImage(int idx) {
  if (!ValidIndex(idx)) return;
  const auto it = fImageInfo.begin() + idx;
  // The store block goes with the entry, then later parameter slots move down by one.
  if ((*it)->image != nullptr) fImageList->Delete((*it)->image);
  fImageInfo.erase(it);
  fParamsList->UpdateEx(iepuDelete, idx, -1);
  DoChanged(-1);
}

void TIECustomMultiBitmap::Clear() {
  std::unique_ptr<TIEVirtualImageList> store = MakeStore();  // may raise: nothing has changed yet
  while (!fImageInfo.empty()) fImageInfo.pop_back();
  // The new store was made first, so the swap below cannot leave the list without a store.
  fParamsList->UpdateEx(iepuClear, -1, -1);
  fImageList = std::move(store);
  DoChanged(-1);
}

TIOParams* TIECustomMultiBitmap::Params(int idx) {
  if (!ValidIndex(idx)) return nullptr;
  // Creates the slot on first use; an invalid index gives nullptr.
  return fParamsList->GetParams(idx);
}

void TIECustomMultiBitmap::CopyToIEBitmap(int idx, TIEBitmap& Bitmap) {
  if (!ValidIndex(idx)) IndexOutOfBounds(idx);
  const TIEImageInfo& info = *fImageInfo[static_cast<std::size_t>(idx)];
  // Entries are only ever filled from bitmaps here; none loads on demand.
  if (info.image == nullptr) throw EIEException("Bitmap is unavailable");
  // Copies out of the store, so changes to Bitmap do not reach the entry.
  fImageList->CopyToIEBitmap(info.image, Bitmap);
}

TIEBitmap* TIECustomMultiBitmap::GetTIEBitmap(int idx) {
  if (!ValidIndex(idx)) return nullptr;
  const TIEImageInfo& info = *fImageInfo[static_cast<std::size_t>(idx)];
  if (info.image == nullptr) return nullptr;
  // The bitmap is lent by the store. ReleaseBitmap hands it back.
  TIEBitmap* bitmap = fImageList->GetBitmap(info.image);
  if (bitmap != nullptr && fParamsEnabled) {
    bitmap->SetParamsEnabled(true);
    // The entry's parameters are copied in on each call, replacing any on the bitmap.
    bitmap->Params().Assign(*Params(idx));
  }
  return bitmap;
}

void TIECustomMultiBitmap::ReleaseBitmap(int idx, bool SaveChanges) {
  if (!ValidIndex(idx)) return;
  const TIEImageInfo& info = *fImageInfo[static_cast<std::size_t>(idx)];
  if (info.image == nullptr) return;
  fImageList->ReleaseBitmapByImage(info.image, SaveChanges);
  // Only saved changes mark the entry changed and clear its hash.
  if (SaveChanges) DoChanged(idx);
}

void TIECustomMultiBitmap::SetImageCacheSize(int Value) {
  fImageCacheSize = Value;
  fImageList->SetMaxImagesInMemory(Value);
}

void TIECustomMultiBitmap::SetImageCacheUseDisk(bool Value) {
  if (Value == fImageCacheUseDisk) return;
  fImageCacheUseDisk = Value;
  // Changing the setting empties the whole list, since Clear builds the new store with it.
  Clear();
}

void TIECustomMultiBitmap::PrepareSpaceFor(int Width, int Height, int Bitcount, int ImageCount) {
  fImageList->PrepareSpaceFor(Width, Height, Bitcount, ImageCount);
}

void TIECustomMultiBitmap::UnlockUpdate() {
  // Never drops below zero. A refresh noted while locked runs when the last lock is released.
  if (fLockUpdate > 0) --fLockUpdate;
  if (fLockUpdate == 0 && fUpdatePending) Update();
}

// Sets pending to true while locked and clears it otherwise.
void TIECustomMultiBitmap::UpdateEx(bool /*bFullUpdate*/) {
  // Without an owning view there is nothing to refresh; a locked list only
  // remembers that a refresh is due.
  fUpdatePending = fLockUpdate > 0;
}

TIEImageInfo* TIECustomMultiBitmap::ImageInfo(int idx) {
  return ValidIndex(idx) ? fImageInfo[static_cast<std::size_t>(idx)].get() : nullptr;
}

int TIECustomMultiBitmap::ImageWidth(int idx) {
  const TIEImageInfo* info = ImageInfo(idx);
  return info != nullptr && info->image != nullptr ? fImageList->GetImageWidth(info->image) : 0;
}

int TIECustomMultiBitmap::ImageHeight(int idx) {
  const TIEImageInfo* info = ImageInfo(idx);
  return info != nullptr && info->image != nullptr ? fImageList->GetImageHeight(info->image) : 0;
}

int TIECustomMultiBitmap::ImageBitCount(int idx) {
  const TIEImageInfo* info = ImageInfo(idx);
  return info != nullptr && info->image != nullptr ? fImageList->GetImageBitCount(info->image) : 0;
}

TIEPixelFormat TIECustomMultiBitmap::ImagePixelFormat(int idx) {
  const TIEImageInfo* info = ImageInfo(idx);
  return info != nullptr && info->image != nullptr ? fImageList->GetImagePixelFormat(info->image) : ieNull;
}

int TIECustomMultiBitmap::ImageOriginalWidth(int idx) {
  const TIEImageInfo* info = ImageInfo(idx);
  if (info == nullptr) return 0;
  // Zero means unset and falls back to the stored width.
  return info->ImageOriginalWidth != 0 ? info->ImageOriginalWidth : ImageWidth(idx);
}

int TIECustomMultiBitmap::ImageOriginalHeight(int idx) {
  const TIEImageInfo* info = ImageInfo(idx);
  if (info == nullptr) return 0;
  return info->ImageOriginalHeight != 0 ? info->ImageOriginalHeight : ImageHeight(idx);
}

int TIECustomMultiBitmap::ImageTag(int idx) const {
  // An invalid index gives -1 rather than raising.
  return ValidIndex(idx) ? fImageInfo[static_cast<std::size_t>(idx)]->Tag : -1;
}

void TIECustomMultiBitmap::SetImageTag(int idx, int Value) {
  if (TIEImageInfo* info = ImageInfo(idx)) info->Tag = Value;
}

void* TIECustomMultiBitmap::ImageUserPointer(int idx) const {
  return ValidIndex(idx) ? fImageInfo[static_cast<std::size_t>(idx)]->userPointer : nullptr;
}

void TIECustomMultiBitmap::SetImageUserPointer(int idx, void* Value) {
  if (TIEImageInfo* info = ImageInfo(idx)) info->userPointer = Value;
}

std::string TIECustomMultiBitmap::ImageFilename(int idx) const {
  return ValidIndex(idx) ? fImageInfo[static_cast<std::size_t>(idx)]->Filename : std::string();
}

void TIECustomMultiBitmap::SetImageFilename(int idx, const std::string& Value) {
  if (TIEImageInfo* info = ImageInfo(idx)) info->Filename = Value;
}

std::map<std::string, std::string>* TIECustomMultiBitmap::ImageDictionary(int idx) {
  TIEImageInfo* info = ImageInfo(idx);
  if (info == nullptr) return nullptr;
  // Created on first request, so asking for it on a valid index always gives a map.
  if (!info->userDict) info->userDict = std::make_unique<std::map<std::string, std::string>>();
  return info->userDict.get();
}

TColor TIECustomMultiBitmap::ImageBackground(int idx) const {
  return ValidIndex(idx) ? fImageInfo[static_cast<std::size_t>(idx)]->Background : 0;
}

void TIECustomMultiBitmap::SetImageBackground(int idx, TColor Value) {
  if (TIEImageInfo* info = ImageInfo(idx)) {
    info->Background = Value;
    // Background and delay changes call DoChanged; tag, pointer, filename and hash changes do not.
    DoChanged(idx);
  }
}

double TIECustomMultiBitmap::ImageDelayTime(int idx) const {
  return ValidIndex(idx) ? fImageInfo[static_cast<std::size_t>(idx)]->DTime : 0;
}

void TIECustomMultiBitmap::SetImageDelayTime(int idx, double Value) {
  if (TIEImageInfo* info = ImageInfo(idx)) {
    info->DTime = Value;
    DoChanged(idx);
  }
}

std::string TIECustomMultiBitmap::ImageHash(int idx) const {
  return ValidIndex(idx) ? fImageInfo[static_cast<std::size_t>(idx)]->Hash : std::string();
}

void TIECustomMultiBitmap::SetImageHash(int idx, const std::string& Value) {
  // Any later DoChanged on this entry clears the value again.
  if (TIEImageInfo* info = ImageInfo(idx)) info->Hash = Value;
}

void TIECustomMultiBitmap::SetModified(bool Value) {
  // Setting true goes through DoChanged, so OnChanged fires.
  if (Value)
    DoChanged(-1);
  else
    fModified = false;
}

// ---- TIEMultiBitmap -------------------------------------------------------------

void TIEMultiBitmap::MoveImage(int idx, int DestIdx) {
  // Negative destinations and no-op moves are ignored; a destination past the end moves the entry
  // to the end.
  if (!ValidIndex(idx) || DestIdx < 0 || DestIdx == idx) return;
  auto info = std::move(fImageInfo[static_cast<std::size_t>(idx)]);
  fImageInfo.erase(fImageInfo.begin() + idx);
  // Same rule as the iepuMove case in UpdateEx: moving 0 to 2 in A B C D gives B C A D, so records
  // and slots stay aligned.
  fImageInfo.insert(fImageInfo.begin() + std::min(DestIdx, Count()), std::move(info));
  fParamsList->UpdateEx(iepuMove, idx, DestIdx);
  DoChanged(-1);
}

void TIEMultiBitmap::SwapImages(int idx1, int idx2) {
  if (!ValidIndex(idx1) || !ValidIndex(idx2)) return;
  std::swap(fImageInfo[static_cast<std::size_t>(idx1)], fImageInfo[static_cast<std::size_t>(idx2)]);
  fParamsList->UpdateEx(iepuSwap, idx1, idx2);
  DoChanged(-1);
}

void TIEMultiBitmap::Assign(TIECustomMultiBitmap& Source) {
  if (&Source == this) return;
  // The copy is made apart and taken over whole: a copy that fails leaves
  // this list as it was.
  TIEMultiBitmap copy(fImageCacheUseDisk);
  copy.SetImageCacheSize(fImageCacheSize);
  copy.SetParamsEnabled(fParamsEnabled);
  copy.SetBackground(fBackground);
  // Uses the all-or-nothing self-list insertion, so a failure raises before the swaps.
  copy.AppendImage(Source);
  std::swap(fImageInfo, copy.fImageInfo);
  std::swap(fParamsList, copy.fParamsList);
  std::swap(fImageList, copy.fImageList);
  // Records taken from the copy still name it as parent. The old contents die with copy at return.
  for (const auto& info : fImageInfo) info->parent = this;
  DoChanged(-1);
}

}  // namespace ie
