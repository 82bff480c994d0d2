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
/// event fires whenever the integer percentage changes (0 .. 100).
///
/// Failures: a call that returns wrote the whole stream (SOI to EOI). One
/// that did not throws EIEException or a subclass, whose message names the
/// reason, whether or not Progress has an Aborting flag:
/// - EIEWriteError when the stream accepts fewer bytes than offered (a full
///   disk): the stream keeps exactly what it accepted, no EOI; the message
///   and SystemReason() carry the system's reason ("No space left on
///   device") when the stream gives one (TStream::LastWriteError);
/// - EIEAborted when the caller raised *Progress.Aborting to cancel (from
///   the progress event or another thread; the encoding stops after the
///   current row, the stream then ends without EOI), or had raised it
///   before the call (nothing written);
/// - EIEException for a zero width or height and for no storage for the
///   ie24RGB work copy of a bitmap of another format (nothing written);
/// - EIEJpegException on a codec error ("JPEG Corrupted (#n)" with n the
///   codec's message code plus one) and when the external engine is chosen
///   but its library is missing; and what the stream throws passes on.
/// Everything the call made is freed first. A flag passed in is left
/// raised after a stop (the failure it keeps is the one thrown; see
/// TIEAbortFlag); clear it before reusing it.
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
