// The bitmap's text canvas: TIEBitmap's side of the attachment lives here,
// beside the canvas, so that the image store needs only a forward declaration.
#include <memory>

#include <imaging/canvas/canvas.h>
#include <imaging/image/bitmap.h>

namespace ie {

void TIEBitmap::TIECanvasDeleter::operator()(TIECanvas* p) const noexcept {
  std::default_delete<TIECanvas>()(p);
}

TIECanvas* TIEBitmap::IECanvas() {
  if (!fIECanvas) {
    TCanvas* canvas = Canvas();
    // A failed attach throws and leaves no canvas, so the next call tries again.
    if (canvas != nullptr)
      fIECanvas.reset(std::make_unique<TIECanvas>(canvas, true, true, nullptr).release());
  }
  return fIECanvas.get();
}

void TIEBitmap::FreeIECanvas() { fIECanvas.reset(); }

}  // namespace ie
