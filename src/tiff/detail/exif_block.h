// The EXIF block of a page: its main-IFD tags and the EXIF, GPS and
// Interoperability sub-IFDs.
#pragma once

#include <imaging/image/params.h>
#include <imaging/streams/progress.h>
#include <imaging/streams/stream.h>
#include <imaging/tiff/ifd_writer.h>

namespace ie {

/// Adds the EXIF fields of P to the page's IFD (Description, resolutions,
/// orientation, unit, software, rating, the XP strings, artist, make,
/// model, date, white point, YCbCr settings, primaries, copyright), writes
/// the EXIF IFD (with the Interop IFD when EXIF_InteropIndex is set) and the
/// GPS IFD (when EXIF_GPSVersionID is set) to Out, each at an even position
/// with its values after it, and adds their pointers 34665 and 34853.
void WriteEXIFTags(TStream& Out, TIETIFFIFDWriter& IFD, TIOParams& P, TIEAbortFlag& Aborting);

}  // namespace ie
