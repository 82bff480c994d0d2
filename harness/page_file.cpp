// loadtest --render-page: the test page written as an image to look at.
#include <png.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

#include <imaging/canvas/canvas.h>
#include <imaging/image/bitmap.h>
#include "harness/test_page.h"

#include "harness/headless.h"

namespace ie::harness {

namespace {

// Compares the last four characters case-insensitively, so "page.PNG" matches. Names shorter than
// four characters never match.
bool EndsWithPng(const std::string& Name) {
  if (Name.size() < 4) return false;
  std::string ext = Name.substr(Name.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png";
}

// Only 24-bit pages are accepted. Each 3-byte pixel has its first and third bytes swapped into a
// packed buffer in the RGB order that PNG_FORMAT_RGB expects. Row stride 0 lets libpng derive it
// from the width.
void WritePagePNG(TIEBitmap& Page, const std::string& FileName) {
  if (Page.PixelFormat() != ie24RGB) throw EIEException("PNG output needs an ie24RGB page");
  const int width = Page.Width(), height = Page.Height();
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* bgr = Page.ScanLine(y);
    std::uint8_t* row = &rgb[static_cast<std::size_t>(y) * width * 3];
    for (int x = 0; x < width; ++x) {
      row[3 * x] = bgr[3 * x + 2];
      row[3 * x + 1] = bgr[3 * x + 1];
      row[3 * x + 2] = bgr[3 * x];
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  // errno is cleared so that a system error from the write is reported with strerror; otherwise
  // libpng's own text in image.message is used.
  errno = 0;
  if (png_image_write_to_file(&image, FileName.c_str(), 0, rgb.data(), 0, nullptr) == 0) {
    const std::string reason = errno != 0 ? std::strerror(errno) : image.message;
    png_image_free(&image);
    throw EIEException("Cannot write file \"" + FileName + "\". " + reason);
  }
}

}  // namespace

// Returns 0 when the page was written; any std::exception becomes one "loadtest: <reason>" line on
// Err and a return of 1.
int RenderPageFile(const std::string& FileName, std::ostream& Err) {
  try {
    InitTextEngine();
    TIEBitmap page(TestPageWidth, TestPageHeight, clWhite, 255);
    // An empty bitmap after construction is reported as a failed allocation.
    if (page.IsEmpty()) throw EIEException("no memory for the page");
    DrawTestPageText(page);
    if (EndsWithPng(FileName))
      WritePagePNG(page, FileName);
    else
      WritePagePPM(page, FileName);
    return 0;
  } catch (const std::exception& e) {
    Err << "loadtest: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace ie::harness
