// JPEG-compressed TIFF pages: the whole image as one JPEG interchange stream
// in one strip (Compression 7), or in the old-style layout (Compression 6).
#pragma once

#include <imaging/image/bitmap.h>
#include <imaging/streams/progress.h>
#include <imaging/streams/stream.h>
#include <imaging/tiff/ifd_writer.h>
#include "tiff/detail/writer_context.h"

namespace ie {

/// Encodes Bitmap as one complete JPEG stream at Stream's position, leaving
/// the position at its end. Only Context.jpegquality and
/// Context.jpegcolorspace reach the encoder; every other encoder setting is
/// the default of a fresh parameter set (so the page's own JPEG settings,
/// DPI, profile and markers do not). CMYK strips carry plain inks
/// (0 = no ink), as a separated page's samples are read. Progress and
/// Aborting as EncodeJPEG:
/// an empty bitmap, a short write or cancellation set Aborting; codec errors
/// throw EIEJpegException.
void WriteJPEGStrip(TStream& Stream, TIEBitmap& Bitmap, TTIFFWriterContext& Context, TProgressRec& Progress);

/// Compression 6: encodes into memory, copies the stream out and adds
/// JPEGInterchangeFormatLength (514), JPEGInterchangeFormat (513),
/// RowsPerStrip, StripByteCounts and StripOffsets (the strip starts at the
/// stream's start-of-scan marker), JPEGProc (512) = 1 and, on YCbCr pages
/// only, YCbCrSubSampling (530) = 2, 2. The tags are added only when the
/// encoder returned; a failed copy throws the stream's write error.
void WriteOldJPEGStrip(TStream& Stream, TIEBitmap& Bitmap, TIETIFFIFDWriter& IFD, TTIFFWriterContext& Context,
                       TProgressRec& Progress);

}  // namespace ie
