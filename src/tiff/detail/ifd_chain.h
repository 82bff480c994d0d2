// The chain of IFDs in an existing classic little-endian TIFF: finding where
// a new page links in, and moving an IFD's offsets when its bytes move.
#pragma once

#include <cstdint>

#include <imaging/streams/stream.h>

namespace ie {

/// Where a new IFD joins the chain.
struct TInsertionPoint {
  std::int64_t Link = 0;   ///< where the link to the new IFD goes
  std::uint32_t Next = 0;  ///< what the new IFD links to
  int Pages = 0;           ///< pages in the chain
};

/// Walks the IFD chain from the header at Start and finds where page Index
/// goes (past the last page when Index is negative or beyond the chain).
/// Returns false for every chain whose link patch could damage the file or
/// that a reader could not follow: an IFD that starts before the TIFF or
/// inside its header, runs past the end of the stream, or overlaps an IFD
/// already walked (which also ends every loop).
bool FindInsertionPoint(TStream& Stream, std::int64_t Start, int Index, TInsertionPoint& Out);

/// True when a link field remembered from an earlier page (At, holding
/// Next) can still be patched: it lies after the header's byte order and
/// version (Start + 4 or later), inside the stream, and still holds Next.
/// The one check left when a page is linked in without a walk; it catches
/// a stream changed since, or a link from another stream.
bool RememberedLinkFits(TStream& Stream, std::int64_t Start, std::int64_t At, std::uint32_t Next);

/// Adds Delta to every out-of-line offset of the IFD at IFDPosition in
/// Target, and follows the EXIF, GPS and Interop pointers (34665, 34853,
/// 40965) into Source, relocating those IFDs too. Both streams are classic
/// little-endian TIFF, as every file the writer makes. Target's position is
/// restored.
void RelocateIFD(TStream& Target, TStream& Source, std::int64_t IFDPosition, std::int64_t Delta);

}  // namespace ie
