// Writes a two-page TIFF: red text on white (JPEG) and a blue page (LZW).
//
//   two_page_tiff [OUT.tif]         (default: two_pages.tif)
#include <cstdio>
#include <exception>

#include <imaging/canvas/canvas.h>
#include <imaging/image/bitmap.h>
#include <imaging/io/multi_io.h>

int main(int argc, char** argv) {
  try {
    ie::TIEBitmap text(640, 200, ie::clWhite), blue(640, 200, ie::RGBColor(0, 64, 160));
    // Storage that cannot be had is a false result (here an empty bitmap or no canvas), not an exception.
    ie::TIECanvas* canvas = text.IsEmpty() || blue.IsEmpty() ? nullptr : text.IECanvas();
    if (canvas == nullptr) {
      std::fprintf(stderr, "two_page_tiff: not enough memory\n");
      return 1;
    }
    canvas->Font().SetName("Liberation Sans");
    canvas->Font().SetSize(40);
    canvas->Font().SetColor(ie::clRed);
    canvas->DrawText(u"Page one", 40, 60);

    ie::TIEMultiIO io;  // its list keeps a copy of each page, with the page's save parameters
    io.Params(io.IEMBitmap()->AppendImage(text))->SetTIFF_Compression(ie::ioTIFF_JPEG);
    io.Params(io.IEMBitmap()->AppendImage(blue))->SetTIFF_Compression(ie::ioTIFF_LZW);
    io.SaveToFileTIFF(argc > 1 ? argv[1] : "two_pages.tif");  // throws unless the whole file was written
    return 0;
  } catch (const std::exception& e) {  // ie::EIEException and the file's errors
    std::fprintf(stderr, "two_page_tiff: %s\n", e.what());
    return 1;
  }
}
