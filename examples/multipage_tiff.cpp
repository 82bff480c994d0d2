// Writes one picture four times into a multi-page TIFF, each page with
// another compression: LZW, Deflate, PackBits and JPEG.
//
//   multipage_tiff [OUT.tif]        (default: pages.tif)
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include <imaging/image/bitmap.h>
#include <imaging/io/multi_io.h>

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : "pages.tif";
  try {
    // A 320 × 200 colour ramp: red grows to the right, green downwards.
    ie::TIEBitmap picture(320, 200, ie::ie24RGB);
    if (picture.IsEmpty()) throw std::runtime_error("no memory for the picture");
    for (int y = 0; y < picture.Height(); ++y)
      for (int x = 0; x < picture.Width(); ++x)
        picture.SetPixels_ie24RGB(x, y,
                                  ie::TRGB{.b = 128, .g = std::uint8_t(y), .r = std::uint8_t(x * 255 / 319)});

    // Each image of the list carries its own save parameters.
    ie::TIEMultiIO io;
    for (ie::TIOTIFFCompression compression :
         {ie::ioTIFF_LZW, ie::ioTIFF_DEFLATE, ie::ioTIFF_PACKBITS, ie::ioTIFF_JPEG}) {
      const int index = io.IEMBitmap()->AppendImage(picture);
      io.Params(index)->SetTIFF_Compression(compression);
    }
    // Returns only when every page is written; a full disk or any other stop
    // throws (ie::EIEWriteError names the system's reason).
    io.SaveToFileTIFF(out);
    std::printf("%s: %d pages\n", out.c_str(), io.IEMBitmap()->Count());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "multipage_tiff: %s\n", e.what());
    return 1;
  }
}
