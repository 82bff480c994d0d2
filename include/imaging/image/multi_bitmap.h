// The multi-image list: images kept as copies in a block store, each with
// its information record and its own I/O parameter set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <imaging/core/types.h>
#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/image/virtual_image_list.h>
#include <imaging/streams/progress.h>

namespace ie {

/// Structural operations on a parameter list, remembered for a view.
enum TIEUpdateParamsOp : int {
  iepuNone,
  iepuInsert,
  iepuDelete,
  iepuMove,
  iepuSwap,
  iepuMoveGroup,
  iepuClear,
  iepuAllocate,
};

/// The parameter sets of a list, one slot per image. A slot stays empty until
/// first asked for; a set then made takes the compression settings of the
/// set before it (when that one exists), so sets made in order inherit the
/// compression of the image before them.
class TIOMultiParams {
 public:
  TIOMultiParams() = default;
  TIOMultiParams(const TIOMultiParams&) = delete;
  TIOMultiParams& operator=(const TIOMultiParams&) = delete;

  /// The set of slot idx, made on first request; null outside 0 ... Count - 1.
  TIOParams* GetParams(int idx);
  int Count() const { return static_cast<int>(fParamsList.size()); }
  /// Whether slot idx holds a set yet.
  bool IsFilled(int idx) const;

  /// iepuInsert: an empty slot at Idx (appended when Idx >= Count).
  /// iepuDelete: slot Idx removed. iepuMove: slot Idx moved to ParamEx.
  /// iepuSwap: slots Idx and ParamEx swapped. iepuMoveGroup: the slots of
  /// IndexGroup, in that order, moved to positions from ParamEx.
  /// iepuClear: all removed. iepuAllocate: at least ParamEx slots.
  /// Invalid indexes are ignored. The operation is remembered.
  void UpdateEx(TIEUpdateParamsOp Operation, int Idx, int ParamEx, const std::vector<int>& IndexGroup = {});
  /// At least Count slots.
  void Allocate(int Count) { UpdateEx(iepuAllocate, -1, Count); }
  void Clear() { UpdateEx(iepuClear, -1, -1); }
  /// As many slots as Source, each a copy of Source's set. Throws
  /// EIEException("Invalid Source") for null.
  void Assign(const TIOMultiParams* Source);
  /// Copies the compression settings of set 0 into every other set.
  void DuplicateCompressionInfo(bool IncludePDFInfo);
  /// The last structural operation; ResetOp sets it back to iepuNone.
  void IE_ProbeLastOperation(TIEUpdateParamsOp& LastOp, int& LastIdx, int& LastParamEx, bool ResetOp);
  void IE_ProbeLastOperation(TIEUpdateParamsOp& LastOp, int& LastIdx, int& LastParamEx,
                             std::vector<int>& LastIndexGroup, bool ResetOp);

 private:
  std::vector<std::unique_ptr<TIOParams>> fParamsList;
  TIEUpdateParamsOp fLastOperation = iepuNone;
  int fLastIndex = -1;
  int fLastParamEx = -1;
  std::vector<int> fLastIndexGroup;
};

class TIECustomMultiBitmap;

/// Where an entry's image comes from. The list only ever stores images
/// handed to it, so every entry is iestDefault.
enum TIESourceType : int { iestDefault };

/// The information record of one image.
struct TIEImageInfo {
  TIECustomMultiBitmap* parent = nullptr;
  PIEVirtualImage image = nullptr;       ///< the image's block, or null
  PIEVirtualImage cacheImage = nullptr;  ///< a view's cached rendering (the list makes none)
  int row = 0;                           ///< a view's grid position
  int col = 0;
  TColor Background = 0xFFFFFF;
  std::string Filename;
  int ID = -1;
  double DTime = 0;
  std::string TopText, BottomText, InfoText;
  TRect InternalRect;  ///< a view's placement of the image
  int Tag = 0;
  void* userPointer = nullptr;
  std::unique_ptr<std::map<std::string, std::string>> userDict;
  TIESourceType SourceType = iestDefault;
  bool Checked = false;
  double CreateDate = 0;  ///< days since 30 December 1899, 0 unknown
  double EditDate = 0;
  std::int64_t FileSize = 0;
  int FileTypeIndex = 0;
  std::string Hash;
  bool Filtered = false;
  int ImageOriginalWidth = 0;
  int ImageOriginalHeight = 0;
  bool OnDemand = false;

  /// Copies the descriptive fields of Source (not parent, the blocks or the
  /// hash); the dictionary is copied, the user pointer shared.
  void AssignFields(const TIEImageInfo& Source);
};

/// An ordered list of images stored as copies in a block store (one
/// temporary file per list, "ILIST-XXXXXXXX.tmp", removed when the list goes),
/// each with an information record and a parameter slot kept index for
/// index. Bitmaps handed in stay the caller's; copies come back out.
///
/// Every change sets Modified and calls OnChanged(list, index), index -1 for
/// the whole list. No lock: one thread at a time (the store below has its own).
///
/// Failures: an operation that raises leaves the list as it was (count,
/// pictures, information fields, parameter sets). A store that cannot take a
/// picture (a full disk) raises EIEException with the system's reason, and a
/// copy of a picture that cannot get memory raises EIEException too, since
/// the entry would have no pixels.
class TIECustomMultiBitmap {
 public:
  /// An empty list whose store already has its temporary file.
  TIECustomMultiBitmap();
  /// As above, with the store on disk (true) or in memory (false).
  explicit TIECustomMultiBitmap(bool bCacheToDisk);
  virtual ~TIECustomMultiBitmap();
  TIECustomMultiBitmap(const TIECustomMultiBitmap&) = delete;
  TIECustomMultiBitmap& operator=(const TIECustomMultiBitmap&) = delete;

  int Count() const { return static_cast<int>(fImageInfo.size()); }

  /// Appends an empty entry; returns its index.
  virtual int AppendImage();
  /// Appends a copy of Bitmap (pixels, palette, alpha; its parameters when it
  /// has its own); returns the new index.
  virtual int AppendImage(TIEBitmap& Bitmap);
  /// Appends a copy of the part of Bitmap inside Rect (Right and Bottom
  /// exclusive; clipped to the bitmap), with Bitmap's parameters when it has
  /// its own. Throws EIEException("Empty rectangle") when nothing of the
  /// bitmap lies inside Rect; the list is unchanged then.
  virtual int AppendImage(TIEBitmap& Bitmap, const TRect& Rect);
  /// Appends a copy of every image of MBitmap (which may be this list) with
  /// its information fields and, when both lists keep parameter sets, the
  /// sets MBitmap has made; returns the index of the first one (Count() when
  /// MBitmap is empty).
  virtual int AppendImage(TIECustomMultiBitmap& MBitmap);
  /// Appends a copy of a DIB's picture (as TIEBitmap::AssignEx takes it).
  virtual int AppendImage(TBitmap& Bitmap);
  /// Appends a new black image of this size and format.
  virtual int AppendImage(int Width, int Height, TIEPixelFormat PixelFormat);
  /// Inserts an empty entry at Idx (appended when Idx >= Count); returns the
  /// index used. Throws EIEException("Index out of bounds (%d)") for Idx < 0.
  virtual int InsertImage(int Idx);
  /// Inserts a copy of Bitmap at Idx (appended when Idx >= Count); returns
  /// the index used.
  virtual int InsertImage(int Idx, TIEBitmap& Bitmap);
  /// The rectangle form of InsertImage(Idx, Bitmap); see AppendImage.
  virtual int InsertImage(int Idx, TIEBitmap& Bitmap, const TRect& Rect);
  /// Inserts copies of every image of MBitmap from Idx on; see AppendImage.
  virtual int InsertImage(int Idx, TIECustomMultiBitmap& MBitmap);
  virtual int InsertImage(int Idx, TBitmap& Bitmap);
  virtual int InsertImage(int Idx, int Width, int Height, TIEPixelFormat PixelFormat);
  /// Replaces the pixels of image idx by a copy of srcImage. Nothing for an
  /// invalid index or a null image. The copy is stored before the old picture
  /// goes, so srcImage may be the bitmap GetTIEBitmap(idx) lent; that bitmap
  /// goes with the old picture (a later ReleaseBitmap(idx) does nothing).
  virtual void SetImage(int idx, TIEBaseBitmap* srcImage);
  void SetImage(int idx, TIEBitmap& srcImage) { SetImage(idx, static_cast<TIEBaseBitmap*>(&srcImage)); }
  /// Replaces the pixels of image idx by a copy of the part of srcImage
  /// inside Rect (as for AppendImage). Nothing for an invalid index.
  void SetImage(int idx, TIEBitmap& srcImage, const TRect& Rect);
  /// Replaces image idx by a copy of image SourceIdx of MBitmap (pixels and,
  /// when both lists keep parameter sets, the parameter set). Nothing for an
  /// invalid index; Throws EIEException("Index out of bounds (%d)") for an
  /// invalid SourceIdx.
  void SetImage(int idx, TIECustomMultiBitmap& MBitmap, int SourceIdx);
  /// Replaces the pixels of image idx by a copy of a DIB's picture.
  void SetImage(int idx, TBitmap& srcImage);
  /// Replaces image idx by a new black image of this size and format.
  virtual void SetImage(int idx, int Width, int Height, TIEPixelFormat PixelFormat);
  /// Removes image idx with its block and parameter slot.
  virtual void DeleteImage(int idx);
  /// Removes every image; the store is replaced by a new one.
  virtual void Clear();

  /// The parameter set of image idx (made on first request); null for an
  /// invalid index.
  TIOParams* Params(int idx);
  TIOMultiParams& ParamsList() { return *fParamsList; }
  bool ParamsEnabled() const { return fParamsEnabled; }
  void SetParamsEnabled(bool Value) { fParamsEnabled = Value; }

  /// Makes Bitmap a copy of image idx. Throws EIEException "Index out of
  /// bounds (idx)" for an invalid index and "Bitmap is unavailable" for an
  /// entry without pixels; Bitmap is unchanged then.
  void CopyToIEBitmap(int idx, TIEBitmap& Bitmap);
  /// Lends image idx as a bitmap owned by the store (with its parameters when
  /// parameter sets are enabled); null for an invalid index or no pixels.
  TIEBitmap* GetTIEBitmap(int idx);
  /// Gives image idx's lent bitmap back, writing it into the store when
  /// SaveChanges; when that write raises, the image keeps its old picture.
  virtual void ReleaseBitmap(int idx, bool SaveChanges);

  int ImageCacheSize() const { return fImageCacheSize; }
  void SetImageCacheSize(int Value);
  bool ImageCacheUseDisk() const { return fImageCacheUseDisk; }
  /// Changing it empties the list.
  void SetImageCacheUseDisk(bool Value);
  void PrepareSpaceFor(int Width, int Height, int Bitcount, int ImageCount);
  /// The block store.
  TIEVirtualImageList& ImageList() { return *fImageList; }

  void LockUpdate() { ++fLockUpdate; }
  void UnlockUpdate();
  int LockUpdateDepth() const { return fLockUpdate; }
  virtual void Update() { UpdateEx(true); }
  virtual void UpdateEx(bool bFullUpdate);

  int ImageWidth(int idx);
  int ImageHeight(int idx);
  int ImageBitCount(int idx);
  TIEPixelFormat ImagePixelFormat(int idx);
  /// The size when stored; the current size when unknown.
  int ImageOriginalWidth(int idx);
  int ImageOriginalHeight(int idx);
  int ImageTag(int idx) const;
  void SetImageTag(int idx, int Value);
  void* ImageUserPointer(int idx) const;
  void SetImageUserPointer(int idx, void* Value);
  std::string ImageFilename(int idx) const;
  void SetImageFilename(int idx, const std::string& Value);
  /// The image's dictionary, made on first use; null for an invalid index.
  std::map<std::string, std::string>* ImageDictionary(int idx);
  TColor ImageBackground(int idx) const;
  void SetImageBackground(int idx, TColor Value);
  double ImageDelayTime(int idx) const;
  void SetImageDelayTime(int idx, double Value);
  std::string ImageHash(int idx) const;
  void SetImageHash(int idx, const std::string& Value);
  /// The information record of image idx; null for an invalid index.
  TIEImageInfo* ImageInfo(int idx);

  bool Modified() const { return fModified; }
  /// true sends the change notification for the whole list.
  void SetModified(bool Value);
  const std::string& Filename() const { return fFilename; }
  void SetFilename(const std::string& Value) { fFilename = Value; }
  TColor Background() const { return fBackground; }
  void SetBackground(TColor Value) { fBackground = Value; }

  std::function<void(TIECustomMultiBitmap* Sender, int idx)> OnChanged;
  TIEProgressEvent OnProgress;

 protected:
  bool ValidIndex(int idx) const { return idx >= 0 && idx < Count(); }
  /// Modified := true, the image's Hash cleared, OnChanged.
  void DoChanged(int idx);
  /// A new empty store with this list's settings.
  std::unique_ptr<TIEVirtualImageList> MakeStore() const;
  /// Inserts an empty entry at Idx and calls Fill with its index; drops the
  /// entry again when Fill raises, so a failed insertion leaves the list
  /// unchanged. Returns the index used.
  int InsertFilled(int Idx, const std::function<void(int At)>& Fill);
  static void BlackImage(TIEBitmap& Black, int Width, int Height, TIEPixelFormat PixelFormat);

  int fImageCacheSize = 100;
  bool fImageCacheUseDisk = true;
  std::unique_ptr<TIOMultiParams> fParamsList;
  bool fParamsEnabled = true;
  int fLockUpdate = 0;
  bool fModified = false;
  std::string fFilename;
  TColor fBackground = clWindow;
  bool fUpdatePending = true;
  std::unique_ptr<TIEVirtualImageList> fImageList;
  std::vector<std::unique_ptr<TIEImageInfo>> fImageInfo;
};

/// The list as applications use it, with the moves between positions.
class TIEMultiBitmap : public TIECustomMultiBitmap {
 public:
  using TIECustomMultiBitmap::TIECustomMultiBitmap;

  /// Moves image idx to position DestIdx (appended when beyond the end);
  /// nothing for invalid or equal indexes.
  void MoveImage(int idx, int DestIdx);
  /// Swaps two images; nothing for invalid indexes.
  void SwapImages(int idx1, int idx2);
  /// AppendImage(Source).
  void AppendImages(TIECustomMultiBitmap& Source) { AppendImage(Source); }
  /// Makes this list a copy of Source; when the copy raises, the list stays
  /// as it was.
  void Assign(TIECustomMultiBitmap& Source);
};

}  // namespace ie
