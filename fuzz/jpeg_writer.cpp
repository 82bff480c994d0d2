// One JPEG stream from random parameters and a small random image: libjpeg
// must decode it whole, without a warning, at the bitmap's size, with the
// colour space's number of components.
//
// Input: pixel format, size, parameters, then the pixels (cycled).
#include <csetjmp>
#include <cstdint>
#include <string>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/jpeg/encoder.h>
#include <imaging/streams/memory_stream.h>
#include <imaging/streams/progress.h>
#include "fuzz_util.h"

namespace {

using namespace ie;
using namespace ie::fuzz;

// pub comes first so the pointer libjpeg keeps in cinfo->err can be cast back to the whole struct;
// jump and message carry a failure back to Decode.
struct TErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// Replaces libjpeg's default error exit: formats the message into the struct and jumps back to
// Decode's setjmp instead of returning.
void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// What Decode saw: the header's size and component count, libjpeg's warning count and the rows it
// delivered.
struct TDecoded {
  int Width = 0, Height = 0, Components = 0;
  long Warnings = 0;
  std::size_t Rows = 0;
};

// Nothing with a destructor lives between setjmp and the codec calls.
bool Decode(const Bytes& Data, jpeg_decompress_struct& d, TErrorMgr& err, TDecoded& out, JSAMPLE* row) {
  // setjmp returns 0 on the way in and nonzero when ErrorExit jumps back, which makes Decode
  // return false.
  if (setjmp(err.jump) != 0) return false;
  jpeg_mem_src(&d, Data.data(), static_cast<unsigned long>(Data.size()));
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  out.Width = static_cast<int>(d.output_width);
  out.Height = static_cast<int>(d.output_height);
  out.Components = d.num_components;
  // The row buffer holds 64 × 4 = 256 samples; a wider output is refused before any row is read.
  if (static_cast<std::size_t>(d.output_width) * d.output_components > 64 * 4) return false;
  // Rows are read one at a time into the same buffer; only their count is kept.
  while (d.output_scanline < d.output_height) {
    JSAMPROW rows[1] = {row};
    out.Rows += jpeg_read_scanlines(&d, rows, 1);
  }
  jpeg_finish_decompress(&d);
  // libjpeg counts warnings even though output_message prints nothing.
  out.Warnings = err.pub.num_warnings;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TInput in(Data, Size);
  // The input is read in a fixed order: format, size, JPEG parameters, two flags, then pixel
  // bytes.
  const TIEPixelFormat format =
      in.Pick({ie24RGB, ie1g, ie8p, ie8g, ie16g, ie32f, ieCMYK, ie48RGB, ie32RGB, ieCIELab});
  // Width is at most 64, so any output with up to four components fits Decode's 256-sample row.
  const int width = in.Range(1, 64);
  const int height = in.Range(1, 48);
  TIOParams params;
  const auto space = static_cast<TIOJPEGColorspace>(in.Range(0, 4));
  params.SetJPEG_ColorSpace(space);
  // Quality also takes values below 0 and above 100.
  params.SetJPEG_Quality(in.Range(-5, 110));
  params.SetJPEG_DCTMethod(static_cast<TIOJPEGDctMethod>(in.Range(0, 2)));
  params.SetJPEG_CromaSubsampling(static_cast<TIOJPEGCromaSubsampling>(in.Range(0, 2)));
  params.SetJPEG_OptimalHuffman(in.Flag());
  params.SetJPEG_Smooth(in.Range(0, 100));
  params.SetJPEG_Progressive(in.Flag());
  params.SetDpiX(in.Range(0, 70000));
  params.SetDpiY(in.Range(0, 70000));
  const bool plainInks = in.Flag();
  const bool alpha = in.Flag();

  TIEBitmap bitmap(width, height, format);
  // No storage for the bitmap: nothing to test.
  if (bitmap.IsEmpty()) return 0;
  std::size_t k = 0;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bitmap.ScanLine(y);
    // Row bytes are rounded up from the bit count: 10 pixels at 1 bit take 2 bytes.
    const std::size_t bytes = (static_cast<std::size_t>(width) * bitmap.BitCount() + 7) / 8;
    for (std::size_t i = 0; i < bytes; ++i) {
      std::uint8_t v = in.Cycled(k++);
      if (format == ie32f && i % 4 == 3) v &= 0x3F;  // finite floats of moderate size
      row[i] = v;
    }
  }
  // Alpha values continue the same cycled stream after the pixels.
  if (alpha)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) bitmap.SetAlpha(x, y, in.Cycled(k++));

  TMemoryStream out;
  TIEAbortFlag aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  EncodeJPEG(out, bitmap, params, progress, plainInks);
  // The encoder must not have set the abort flag.
  Check(!aborting, "encoding aborted");

  jpeg_decompress_struct d{};
  TErrorMgr err;
  // The error manager is in place before jpeg_create_decompress, so failures there also reach
  // ErrorExit.
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = &ErrorExit;
  // Messages are silenced; warnings are still counted in num_warnings.
  err.pub.output_message = [](j_common_ptr) {};
  jpeg_create_decompress(&d);
  std::vector<JSAMPLE> row(64 * 4);
  TDecoded got;
  const bool ok = Decode(out.Data(), d, err, got, row.data());
  // Runs on both the success path and the jump path.
  jpeg_destroy_decompress(&d);
  Check(ok, std::string("libjpeg cannot decode the stream: ") + err.message);
  Check(got.Warnings == 0, "libjpeg warned while decoding");
  Check(got.Width == width && got.Height == height, "decoded size differs");
  Check(got.Rows == static_cast<std::size_t>(height), "rows missing");
  // Grey gives 1 component, CMYK and YCbCrK give 4, and every other colour space gives 3.
  const int components = space == ioJPEG_GRAYLEV ? 1 : space == ioJPEG_CMYK || space == ioJPEG_YCbCrK ? 4 : 3;
  Check(got.Components == components,
        "component count " + std::to_string(got.Components) + " for colour space " + std::to_string(space));
  return 0;
}
