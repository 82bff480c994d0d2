// Writes one page into a TIFF stream: a new little-endian TIFF, or a further
// page inserted into the chain of an existing one.
#pragma once

#include <cstdint>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/streams/progress.h>
#include <imaging/streams/stream.h>

namespace ie {

/// Writes Bitmap with the settings of IOParams as one TIFF page.
///
/// New file (IsInsertion false): a complete classic little-endian TIFF
/// (header, out-of-line values, image data, IFD) from Stream's position;
/// offsets are stream positions, so the TIFF must start at position 0.
/// Returns 1. Insertion: Stream holds a little-endian classic TIFF from its
/// position; the page is appended at the end of the stream and its IFD
/// linked in as page TIFF_ImageIndex (0-based; at or past the page count,
/// and for a negative index, as the last page). Returns the chain's page
/// count plus one.
///
/// Failures: a call that returns wrote the whole page. One that did not
/// throws EIEException or a subclass whose message names the reason,
/// whether or not Progress has an Aborting flag:
/// - EIEWriteError when the stream takes fewer bytes than offered (a full
///   disk), with the system's reason in its message and SystemReason();
/// - EIEAborted when the caller raised *Progress.Aborting to cancel (from
///   the progress event or another thread), or had raised it before the
///   call (nothing written);
/// - EIEException for an empty bitmap (the header placeholder of a new file
///   and the values before the image data are written), and, with nothing
///   written, for an insertion into a stream that is not a little-endian
///   classic TIFF (big-endian, BigTIFF, anything else) or whose chain the
///   link patch could damage: an IFD that starts inside the header (below
///   offset 8), runs past the end of the stream or overlaps an IFD already
///   walked (a loop, a link into itself);
/// - ETIFFOffsetLimit (classic TIFF offsets are 32-bit) for a page that
///   would put any byte at or past 4 GiB, before that byte is written; an
///   inserting call also cuts the stream back to its old length;
/// - and what the stream, the bitmap and the coders throw.
/// A page that failed gets no IFD and the header or chain link is not
/// touched, so earlier pages stay readable. Everything the call made is
/// freed first. A flag passed in is left raised after a stop (see
/// TIEAbortFlag); clear it before reusing it.
///
/// IOParams is normalised first and keeps what was written: BitsPerSample,
/// SamplesPerPixel, TIFF_PhotometInterpret and TIFF_Compression may change
/// (a fax coding asked for a page that is not written as one bit becomes
/// ioTIFF_UNCOMPRESSED). A fax coding asks for a bilevel page: a grey or
/// palette page asked for one bit per sample with one is reduced to black
/// and white, as an RGB page is. Bitmap may be null in new-file mode: an IFD
/// of metadata only. Bitmap is borrowed and not changed, except that a fully
/// opaque alpha channel is discarded. Pixel formats ie32RGB and ieCIELab are
/// written from an ie24RGB copy that keeps the bitmap's DefaultDitherMethod.
///
/// Progress: reports per row.
int WriteTIFFPage(TStream& Stream, bool IsInsertion, TIEBitmap* Bitmap, TIOParams& IOParams,
                  TProgressRec& Progress);

/// A place in the IFD chain of a TIFF that pages are being written into:
/// the link field the next page's IFD offset goes into. Remembered from one
/// WriteTIFFPage call to the next, it spares each page a walk over every
/// IFD before it, so writing N pages costs O(N) rather than O(N²).
struct TTIFFChainLink {
  /// Stream position of the 4-byte link field; negative while unknown (the
  /// next insertion walks the chain to find its place).
  std::int64_t Position = -1;
  /// The value the field holds: the IFD that will follow the next page
  /// (0: it will be the last).
  std::uint32_t Next = 0;
  /// IFDs in the chain.
  int Pages = 0;

  bool Known() const { return Position >= 0; }
};

/// WriteTIFFPage, remembering in Chain where the page went so that the
/// next page follows it without a walk.
///
/// A new file, or an insertion with Chain not Known(), is written as by
/// WriteTIFFPage, with all its checks (the insertion walks the chain once,
/// to TIFF_ImageIndex). An insertion with Chain Known() walks nothing and
/// ignores TIFF_ImageIndex: the page is appended at the end of the stream
/// and linked in at Chain.Position, so it directly follows the page the
/// previous call wrote. Between the calls the stream must only have been
/// written by them; a link field that lies outside the stream, before the
/// TIFF's first link (Stream's position + 4) or no longer holds Chain.Next
/// is refused like a damaged chain: EIEException, nothing written. The
/// bytes written are the same either way. Failures throw as WriteTIFFPage
/// says.
///
/// Once the page's IFD is linked, Chain names that IFD's own link field
/// (holding what the page now links to) and counts the page; a page that
/// is not linked (refused, aborted, an exception) leaves Chain as it was.
/// Returns what WriteTIFFPage returns: 1 for a new file, else Chain.Pages
/// after the call (the pages now in the chain).
int WriteTIFFPage(TStream& Stream, bool IsInsertion, TIEBitmap* Bitmap, TIOParams& IOParams,
                  TProgressRec& Progress, TTIFFChainLink& Chain);

}  // namespace ie
