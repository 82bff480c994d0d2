// The floor the JPEG benchmarks are judged against: libjpeg-turbo alone on a
// page's own B, G, R rows (no copy), quality 80, a JFIF header at 300 dpi,
// the default 2x2 chroma sampling, one row per call as the encoder driver
// feeds it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include <imaging/image/bitmap.h>

namespace ie {

/// Encodes Height rows of Width B, G, R pixels, row y at Row(y), into Out
/// and returns the stream's size. A stream larger than Out is encoded in full
/// but not kept.
template <typename RowOf>
std::size_t BareEncode(int Width, int Height, RowOf Row, std::vector<unsigned char>& Out) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = Out.data();
  unsigned long size = Out.size();
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(Width);
  cinfo.image_height = static_cast<JDIMENSION>(Height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  cinfo.density_unit = 1;
  cinfo.X_density = 300;
  cinfo.Y_density = 300;
  jpeg_set_quality(&cinfo, 80, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = Row(static_cast<int>(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // A stream larger than Out lives in a buffer of libjpeg's own.
  if (buffer != Out.data()) std::free(buffer);
  jpeg_destroy_compress(&cinfo);
  return size;
}

/// Encodes Page (ie24RGB) into Out and returns the stream's size.
inline std::size_t BareEncodeJPEG(TIEBitmap& Page, std::vector<unsigned char>& Out) {
  return BareEncode(
      Page.Width(), Page.Height(), [&Page](int y) { return Page.ScanLine(y); }, Out);
}

}  // namespace ie
