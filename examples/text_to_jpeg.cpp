// Draws a line of text on a white page and saves the page as a JPEG.
//
//   text_to_jpeg [OUT.jpg] [TEXT]   (default: hello.jpg "Hello, imaging!")
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include <imaging/canvas/canvas.h>
#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/jpeg/encoder.h>
#include <imaging/streams/file_stream.h>

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : "hello.jpg";
  const std::string text = argc > 2 ? argv[2] : "Hello, imaging!";
  try {
    ie::TIEBitmap page(800, 200, ie::clWhite);
    if (page.IsEmpty()) throw std::runtime_error("no memory for the page");

    // The page's canvas draws anti-aliased text with the font it holds.
    ie::TIECanvas* canvas = page.IECanvas();
    if (canvas == nullptr) throw std::runtime_error("the page has no canvas");
    canvas->Font().SetName("Times New Roman");
    canvas->Font().SetSize(48);
    canvas->Font().SetColor(ie::clRed);
    canvas->DrawText(std::string_view(text), 40, 60);

    ie::TIOParams params;
    params.SetJPEG_Quality(90);
    ie::TFileStream file(out, ie::fmCreate);
    // EncodeJPEG returns only when the whole stream is written; a full disk
    // or any other stop throws (ie::EIEWriteError names the system's reason).
    ie::TProgressRec progress;
    ie::EncodeJPEG(file, page, params, progress);
    std::printf("%s: %d x %d\n", out.c_str(), page.Width(), page.Height());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "text_to_jpeg: %s\n", e.what());
    return 1;
  }
}
