// The multi-image input/output component: saves every image of its list as
// the pages of one TIFF file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <imaging/image/bitmap.h>
#include <imaging/image/multi_bitmap.h>
#include <imaging/image/params.h>
#include <imaging/streams/progress.h>
#include <imaging/streams/stream.h>

namespace ie {

struct TTIFFChainLink;

/// What a component is busy with.
enum TIETask : int {
  ietUnknown,
  ietLoading,
  ietSaving,
  ietOtherIO,
  ietAcquisition,
  ietPrinting,
  ietFilling,
  ietProcessing,
  ietAnalysis,
  ietResampling,
  ietRotating,
  ietLayers,
  ietSearching,
};

/// Owns (or borrows) a multi-image list and writes it as one multi-page
/// TIFF: page 0 as a new file, every further page inserted in list order.
///
/// Failures: a save that did not write the whole file throws EIEException
/// (or a subclass) whose message gives the reason: EIEWriteError for a
/// short write (full disk), with the system's reason in its message and in
/// SystemReason(); EIEAborted when the progress handler (or another thread)
/// raised Aborting to cancel; EIEException for an empty image, a store or
/// codec error. A save that returns wrote every page. Aborting is false when
/// a save starts and true after a stopped one; pages after the stop are not
/// written. One thread at a time; the events run on the saving thread.
class TIEMultiIO {
 public:
  /// A component with its own empty list. Owner is kept for the caller.
  explicit TIEMultiIO(void* Owner = nullptr);
  ~TIEMultiIO();
  TIEMultiIO(const TIEMultiIO&) = delete;
  TIEMultiIO& operator=(const TIEMultiIO&) = delete;

  /// The list the component works on.
  TIECustomMultiBitmap* IEMBitmap() { return fIEMBitmap; }
  /// Works on Value (borrowed; null means none) instead; the own list, if
  /// any, is freed.
  void SetIEMBitmap(TIECustomMultiBitmap* Value);
  /// Number of parameter sets of the list; 0 without a list.
  int ParamsCount();
  /// Parameter set of image idx; null without a list or for a bad index.
  TIOParams* Params(int idx);

  /// Creates FileName anew (exclusively; EFCreateError "Cannot create file
  /// "\<path>". \<reason>" when that fails, and nothing else happens), saves
  /// the list into it, closes it and sets the list's Filename, also when the
  /// save raised. Throws as SaveToStreamTIFF; the incomplete file is left
  /// for the caller to remove. SelectedOnly is ignored (no view is attached).
  void SaveToFileTIFF(const std::string& FileName, bool SelectedOnly = false);
  /// Writes the list as TIFF from Stream's position (offsets are stream
  /// positions: start at 0 for a valid file). Reports 0, 100/n, ... through
  /// OnProgress, then 100 and OnFinishWork, also when the save fails; then
  /// throws as the class comment says. An empty list writes nothing.
  void SaveToStreamTIFF(TStream& Stream, bool SelectedOnly = false);

  /// True after a save that was stopped (which also threw); the progress
  /// handler, or another thread, may set it to cancel the save at its next
  /// checkpoint.
  bool Aborting() const { return fAborting; }
  void SetAborting(bool Value) { fAborting = Value; }
  TIETask ProgressTask() const { return fProgressTask; }
  TIEDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TIEDitherMethod Value) { fDefaultDitherMethod = Value; }
  void* Owner() const { return fOwner; }

  /// Progress, Sender = this component.
  TIEProgressEvent OnProgress;
  std::function<void(TIEMultiIO* Sender)> OnFinishWork;
  /// Fired on the saving thread when a page has been copied out of the
  /// list into the save's work bitmap, just before it is encoded and
  /// written; Page counts from 0. Lets a caller time the two apart.
  std::function<void(TIEMultiIO* Sender, int Page)> OnPageCopied;

 private:
  void SavePage(TStream& Stream, int ImageIndex, int Page, std::int64_t Start, TIEBitmap& Work,
                TProgressRec& Outer, TProgressRec& PageProgress, double Step, TTIFFChainLink& Chain);
  void DoFinishWork();

  void* fOwner;
  std::unique_ptr<TIEMultiBitmap> fOwnList;
  TIECustomMultiBitmap* fIEMBitmap;
  bool fIEMBitmapCreated = true;
  TIEDitherMethod fDefaultDitherMethod = ieThreshold;
  TIEAbortFlag fAborting{false};
  TIETask fProgressTask = ietUnknown;
};

}  // namespace ie
