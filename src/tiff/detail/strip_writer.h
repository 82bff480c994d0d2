// The image data of one TIFF page: strips of prepared rows through the row
// coders, or one JPEG strip.
#pragma once

#include <imaging/image/bitmap.h>
#include <imaging/streams/progress.h>
#include <imaging/streams/stream.h>
#include <imaging/tiff/ifd_writer.h>
#include "tiff/detail/writer_context.h"

namespace ie {

/// Samples per pixel of the colour data for Context.Photomet: 1 for
/// WhiteIsZero, BlackIsZero, RGBPalette and TransparencyMask, 4 for CMYK,
/// 3 otherwise.
int TIFFColorSamples(const TTIFFWriterContext& Context);

/// Whether the page's alpha channel goes out as an extra sample: the bitmap
/// has an alpha channel that is not all opaque, the colour data has 3 or 4
/// 8-bit samples (not 48-bit RGB, not CIELab) and the compression is 1, 5 or
/// 32773. The page writer asks before its BitsPerSample tag, the strip
/// writer before the rows.
bool TIFFWritesAlphaSample(TIEBitmap& Bitmap, const TTIFFWriterContext& Context);

/// Writes the image data of the page at Stream's position and adds
/// RowsPerStrip (278), StripOffsets (273) and StripByteCounts (279) to IFD:
/// single LONGs for one strip, out-of-line LONG arrays after the data for
/// more. Compression 7 writes one JPEG strip (WriteJPEGStrip); 32946 one
/// Deflate strip; the others strips of TIFF_StripCount strips (0: about
/// 512 KiB of bitmap data each; more strips than rows: one row each).
///
/// Reports progress per row through Progress; stops after the current row
/// when the Aborting flag is set (by a short write or by the caller), leaving
/// the open strip unrecorded; the strip tags are added all the same. Sets
/// Context.hasalpha. Exceptions from the stream, the bitmap or zlib pass
/// through.
void WriteTIFFStrips(TStream& Stream, TIEBitmap& Bitmap, TIETIFFIFDWriter& IFD, TTIFFWriterContext& Context,
                     TProgressRec& Progress);

}  // namespace ie
