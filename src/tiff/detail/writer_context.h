// The per-page state shared by the TIFF page writer, the strip writer and
// the JPEG strip writers.
#pragma once

#include <memory>

#include <imaging/image/params.h>
#include "tiff/detail/quantizer.h"

namespace ie {

/// Settled by WriteTIFFPage before the image data is written; one per call,
/// on the calling thread.
struct TTIFFWriterContext {
  int Compression = 1;                              ///< TIFF Compression code written: 1 to 7, 32773 or 32946
  int T4Options = 0;                                ///< Group 3: 1 = two-dimensional coding
  int FillOrder = 1;                                ///< fax codings: TIFF_FillOrder as given (2: LSB first)
  TIOTIFFPhotometInterpret Photomet = ioTIFF_RGB;   ///< effective photometric interpretation
  int Predictor = 0;                                ///< 0 undecided, 1 none, 2 horizontal differencing
  std::unique_ptr<TIEQuantizer> qt;                 ///< palette or grey index quantizer, when used
  int BitsPerSample = 8;                            ///< effective bits per sample
  int jpegquality = 80;                             ///< compression 6 and 7
  TIOJPEGColorspace jpegcolorspace = ioJPEG_YCbCr;  ///< compression 6 and 7
  TIOParams* RefParams = nullptr;                   ///< the page's parameters (not owned)
  bool hasalpha = false;                            ///< the alpha channel goes out as an extra sample
};

}  // namespace ie
