// How a page is laid out in the file: the writer's parameters brought into
// a form the strip writers can take (bit depth, samples, photometric, coding)
// and the work bitmap whose pixels are written.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include "tiff/detail/writer_context.h"

namespace ie {

// The bitmap whose pixels are written: the caller's, or a copy the writer
// owns.
class TWorkBitmap {
 public:
  explicit TWorkBitmap(TIEBitmap& Caller) : fCurrent(&Caller) {}
  TIEBitmap& operator*() const { return *fCurrent; }
  TIEBitmap* operator->() const { return fCurrent; }
  bool IsCallers() const { return !fCopy; }

  // A copy of the current work bitmap converted to Format.
  void ConvertTo(TIEPixelFormat Format) {
    if (fCurrent->IsEmpty()) {
      // Nothing to convert: an empty page of the new format, so the tags
      // before the image data still describe it.
      auto empty = std::make_unique<TIEBitmap>();
      empty->SetPixelFormat(Format);
      empty->SetDefaultDitherMethod(fCurrent->DefaultDitherMethod());
      Adopt(std::move(empty));
      return;
    }
    auto copy = std::make_unique<TIEBitmap>(fCurrent->Width(), fCurrent->Height(), Format);
    if (copy->IsEmpty()) throw EIEException("WriteTIFFPage: no storage for the work bitmap");
    // A later conversion of the copy (to one bit) dithers as the caller chose.
    copy->SetDefaultDitherMethod(fCurrent->DefaultDitherMethod());
    copy->CopyAndConvertFormat(*fCurrent);
    if (TIEBitmap* alpha = fCurrent->AlphaChannelOpt())
      copy->ReplaceAlphaChannel(std::make_unique<TIEBitmap>(*alpha));
    Adopt(std::move(copy));
  }

  // A private copy, for changing the pixels.
  void MakePrivate() {
    if (fCopy) return;
    auto copy = std::make_unique<TIEBitmap>();
    copy->AssignEx(*fCurrent, false);
    if (copy->IsEmpty() && !fCurrent->IsEmpty())
      throw EIEException("WriteTIFFPage: no storage for the work bitmap");
    Adopt(std::move(copy));
  }

  void Adopt(std::unique_ptr<TIEBitmap> Copy) {
    fCopy = std::move(Copy);
    fCurrent = fCopy.get();
  }

 private:
  TIEBitmap* fCurrent;
  std::unique_ptr<TIEBitmap> fCopy;
};

/// Brings P into a form the writer can take for the work bitmap, converting
/// or reducing the bitmap where the target asks for it. The rules run in
/// order, each seeing the effects of the ones before.
void Normalise(TIOParams& P, TWorkBitmap& Work, TTIFFWriterContext& Context);

/// Fills the writer context (compression code, photometric, predictor, fill
/// order, ...) from the normalised parameters; inverts a private copy of the
/// pixels where the coding stores them negated.
void DeriveContext(TIOParams& P, TWorkBitmap& Work, TTIFFWriterContext& Context);

/// The BitsPerSample values of the page, with the alpha sample when Alpha.
std::vector<std::uint16_t> BitsPerSampleValues(TIEBitmap& Work, const TTIFFWriterContext& Context,
                                               const TIOParams& P, bool Alpha);

/// The PhotometricInterpretation tag value of p.
std::uint16_t PhotometricTag(TIOTIFFPhotometInterpret p);

}  // namespace ie
