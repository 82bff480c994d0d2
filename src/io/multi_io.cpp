#include <imaging/io/multi_io.h>

#include <imaging/image/global_settings.h>
#include <imaging/streams/file_stream.h>
#include <imaging/tiff/page_writer.h>

namespace ie {

TIEMultiIO::TIEMultiIO(void* Owner)
    : fOwner(Owner), fOwnList(std::make_unique<TIEMultiBitmap>()), fIEMBitmap(fOwnList.get()) {}

TIEMultiIO::~TIEMultiIO() = default;

void TIEMultiIO::SetIEMBitmap(TIECustomMultiBitmap* Value) {
  if (Value == fIEMBitmap) return;
  fIEMBitmap = Value;
  fOwnList.reset();
  fIEMBitmapCreated = false;
}

int TIEMultiIO::ParamsCount() { return fIEMBitmap != nullptr ? fIEMBitmap->ParamsList().Count() : 0; }

TIOParams* TIEMultiIO::Params(int idx) { return fIEMBitmap != nullptr ? fIEMBitmap->Params(idx) : nullptr; }

void TIEMultiIO::SaveToFileTIFF(const std::string& FileName, bool SelectedOnly) {
  fAborting = false;
  auto stream = std::make_unique<TFileStream>(FileName, fmCreate);
  try {
    SaveToStreamTIFF(*stream, SelectedOnly);
  } catch (...) {
    stream.reset();
    if (fIEMBitmap != nullptr) fIEMBitmap->SetFilename(FileName);
    throw;
  }
  stream.reset();
  if (fIEMBitmap != nullptr) fIEMBitmap->SetFilename(FileName);
}

void TIEMultiIO::SaveToStreamTIFF(TStream& Stream, bool /*SelectedOnly*/) {
  std::unique_ptr<TIEBitmap> work;
  try {
    fAborting = false;
    const int n = fIEMBitmap != nullptr ? fIEMBitmap->Count() : 0;
    if (n > 0) {
      fProgressTask = ietSaving;
      TProgressRec outer;
      SetupProgress(this, &fAborting, outer, OnProgress);
      TProgressRec page;
      ResetProgress(&fAborting, true, page);
      work = std::make_unique<TIEBitmap>();
      const std::int64_t start = Stream.Position();
      const double step = 100.0 / n;
      // Each page is linked in where the one before it ended: no walk over
      // the pages already written.
      TTIFFChainLink chain;
      for (int i = 0; !fAborting && i < n; ++i)
        SavePage(Stream, i, i, start, *work, outer, page, step, chain);
    }
  } catch (...) {
    work.reset();
    try {
      DoFinishWork();
    } catch (...) {
      // The page's error is the one the caller needs to see.
    }
    throw;
  }
  work.reset();
  DoFinishWork();
  // A page stopped by a short write, an empty image or the progress handler:
  // the output is incomplete, and the caller hears of it the one way.
  ThrowIfStopped(&fAborting, "SaveToStreamTIFF");
}

void TIEMultiIO::SavePage(TStream& Stream, int ImageIndex, int Page, std::int64_t Start, TIEBitmap& Work,
                          TProgressRec& Outer, TProgressRec& PageProgress, double Step,
                          TTIFFChainLink& Chain) {
  Stream.SetPosition(Start);
  fIEMBitmap->CopyToIEBitmap(ImageIndex, Work);
  TIOParams& params = *fIEMBitmap->Params(ImageIndex);
  params.SetImageIndex(Page);
  Work.SetDefaultDitherMethod(fDefaultDitherMethod);
  if (GlobalSettings()->AutoSetBitDepth()) params.UpdateBitDepth(Work.PixelFormat(), 1);
  if (OnPageCopied) OnPageCopied(this, Page);
  WriteTIFFPage(Stream, Page != 0, &Work, params, PageProgress, Chain);
  ReportProgress(Outer, static_cast<int>(Page * Step));
}

void TIEMultiIO::DoFinishWork() {
  struct TTaskReset {
    TIETask& task;
    ~TTaskReset() { task = ietUnknown; }
  } reset{fProgressTask};
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

}  // namespace ie
