// The JPEG encoder driver: one bitmap into one complete JPEG stream.
#pragma once

#include <imaging/image/params.h>
#include <imaging/streams/progress.h>
#include <imaging/streams/stream.h>

namespace ie {

class TIEBitmap;

/// Writes Bitmap as one complete JPEG stream (SOI to EOI) at Stream's
/// position, with the settings of Params: JPEG_ColorSpace, JPEG_Quality
/// (baseline tables), JPEG_DCTMethod, JPEG_CromaSubsampling,
/// JPEG_OptimalHuffman, JPEG_Smooth, JPEG_Progressive, the JFIF density
/// from DpiX/DpiY (the global defaults for 0; low 16 bits), the input ICC
/// profile as APP2 chunks, and JPEG_MarkerList (sorted; APP14 entries are
/// never written). The engine is the global ActiveJPEGEngine.
///
/// Progress: per1 := 100 / height and val counts the rows written; the
/// event fires whenever the integer percentage changes (0 .. 100). The
/// Aborting flag stops the encoding after the current row; the stream then
/// ends without EOI. Nothing is thrown for:
/// - a zero width or height: Aborting set, nothing written;
/// - a stream that accepts fewer bytes than offered: Aborting set, the
///   stream keeps exactly what it accepted, no EOI;
/// - no storage for the ie24RGB work copy of a bitmap of another format:
///   Aborting set.
/// Throws EIEJpegException on a codec error (Aborting set, "JPEG Corrupted
/// (#n)" with n the codec's message code plus one), when the external engine
/// is chosen but its library is missing, and passes on what the stream
/// throws; everything the call made is freed first.
///
/// Bitmap keeps its pixels and format: an alpha channel is merged over white
/// on a saved state for the length of the call and comes back afterwards; a
/// format other than ie24RGB is encoded from a temporary ie24RGB copy.
/// When the ICC profile is written, Params' marker list keeps its APP2
/// chunks. One call per thread at a time on the same bitmap and parameters.
///
/// CMYK and YCbCrK streams carry Adobe's inverted inks (255 = no ink), as
/// readers of JPEG files with an Adobe segment expect; PlainInks writes
/// 0 = no ink instead, as a TIFF page's separated samples are read.
void EncodeJPEG(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                bool PlainInks = false);

/// Replaces the APP2 entries of Params' marker list by the input ICC
/// profile in chunks of at most 32000 bytes, each prefixed with
/// "ICC_PROFILE\0", its sequence number (1 based) and the chunk count.
void AddICCProfileMarkers(TIOParams& Params);

}  // namespace ie
