// Inserts a new page into an existing TIFF file, in place: the page's data
// and directory are appended and linked into the chain at the index asked
// for; the other pages stay as they are.
//
//   insert_page FILE.tif [INDEX]    (default index 0: the new first page)
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/streams/file_stream.h>
#include <imaging/tiff/page_writer.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: insert_page FILE.tif [INDEX]\n");
    return 2;
  }
  const std::string file = argv[1];
  try {
    const int index = argc > 2 ? std::stoi(argv[2]) : 0;
    // A grey 160 × 100 page with a dark frame.
    ie::TIEBitmap page(160, 100, ie::ie8g);
    if (page.IsEmpty()) throw std::runtime_error("no memory for the page");
    page.Fill(200);
    for (int y = 0; y < page.Height(); ++y)
      for (int x = 0; x < page.Width(); ++x)
        if (x == 0 || y == 0 || x == page.Width() - 1 || y == page.Height() - 1) page.SetPixels_ie8(x, y, 0);

    ie::TIOParams params;
    params.UpdateBitDepth(page.PixelFormat(), 1);  // 1: a TIFF page (one grey sample)
    params.SetTIFF_Compression(ie::ioTIFF_LZW);
    params.SetTIFF_ImageIndex(index);

    ie::TFileStream stream(file, ie::fmOpenReadWrite | ie::fmShareExclusive);
    // WriteTIFFPage returns only when the whole page is in; a file it cannot
    // insert into, a full disk or any other stop throws.
    ie::TProgressRec progress;
    const int pages = ie::WriteTIFFPage(stream, true, &page, params, progress);
    std::printf("%s: %d pages\n", file.c_str(), pages);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "insert_page: %s\n", e.what());
    return 1;
  }
}
