/*
 * Walks and patches the chain of classic little-endian TIFF IFDs hanging from a header at Start.
 * FindInsertionPoint follows the next-IFD links to find the link a new page should be chained
 * from. RememberedLinkFits checks that a link found earlier still holds the same value.
 * RelocateIFD adds a byte shift to every offset inside an IFD, and inside its Exif, GPS and
 * Interop sub-IFDs, after their data has moved. Each IFD is read as a 2-byte count, 12-byte
 * entries and a 4-byte next link.
 */
#include "tiff/detail/ifd_chain.h"

#include <array>
#include <iterator>
#include <map>
#include <vector>

#include <imaging/tiff/ifd_writer.h>
#include "tiff/detail/settings.h"
#include "tiff/detail/tiff_vocabulary.h"

namespace ie {

namespace {

// Reads four bytes little-endian at the current position; false on a short read, leaving V
// untouched.
bool ReadU32(TStream& S, std::uint32_t& V) {
  std::uint8_t b[4];
  if (S.Read(b, 4) != 4) return false;
  V = GetLE32(b);
  return true;
}

bool ReadU16(TStream& S, std::uint16_t& V) {
  std::uint8_t b[2];
  if (S.Read(b, 2) != 2) return false;
  V = GetLE16(b);
  return true;
}

// More IFDs than any real file holds: a chain this long is refused rather
// than walked for hours.
constexpr int kMaxChainLength = 1 << 20;

}  // namespace

bool FindInsertionPoint(TStream& Stream, std::int64_t Start, int Index, TInsertionPoint& Out) {
  const std::int64_t size = Stream.Size();
  // Start -> end of every span in use: the header and each IFD walked. The
  // spans never overlap, so the one starting last before an end is the only
  // one that can reach into a new span.
  std::map<std::int64_t, std::int64_t> spans = {{Start, Start + 8}};
  const auto overlaps = [&spans](std::int64_t b, std::int64_t e) {
    auto it = spans.lower_bound(e);
    if (it == spans.begin()) return false;
    return std::prev(it)->second > b;
  };
  std::int64_t link = Start + 4;
  bool found = false;
  for (int i = 0; i <= kMaxChainLength; ++i) {
    std::uint32_t next = 0;
    Stream.SetPosition(link);
    if (!ReadU32(Stream, next)) return false;
    if (!found && (Index == i || (next == 0 && (i < Index || Index < 0)))) {
      Out.Link = link;
      Out.Next = next;
      found = true;
    }
    if (next == 0) {
      Out.Pages = i;
      return found;
    }
    const auto ifd = static_cast<std::int64_t>(next);
    if (ifd < Start || ifd + 2 > size) return false;
    Stream.SetPosition(ifd);
    std::uint16_t count = 0;
    if (!ReadU16(Stream, count)) return false;
    // Example: an IFD at 100 with 3 entries spans 100 to 142, and its next link sits at 138.
    const std::int64_t ifdEnd = ifd + 2 + 12 * static_cast<std::int64_t>(count) + 4;
    if (ifdEnd > size || overlaps(ifd, ifdEnd)) return false;
    spans.emplace(ifd, ifdEnd);
    link = ifdEnd - 4;
  }
  return false;
}

bool RememberedLinkFits(TStream& Stream, std::int64_t Start, std::int64_t At, std::uint32_t Next) {
  if (At < Start + 4 || At + 4 > Stream.Size()) return false;
  Stream.SetPosition(At);
  std::uint32_t held = 0;
  return ReadU32(Stream, held) && held == Next;
}

void RelocateIFD(TStream& Target, TStream& Source, std::int64_t IFDPosition, std::int64_t Delta) {
  // Bytes per value for TIFF types 1 to 18. An unknown type counts as 0 bytes, so its entry is
  // treated as inline and left unshifted.
  static constexpr std::array<int, 19> kTypeSize = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8};
  const std::int64_t saved = Target.Position();
  Target.SetPosition(IFDPosition);
  std::uint16_t count = 0;
  if (ReadU16(Target, count)) {
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(count) * 12);
    if (Target.Read(entries.data(), static_cast<std::int64_t>(entries.size())) ==
        static_cast<std::int64_t>(entries.size())) {
      for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* e = &entries[i * 12];
        const std::uint16_t tag = GetLE16(e);
        const int type = GetLE16(e + 2);
        const std::uint32_t n = GetLE32(e + 4);
        const std::uint32_t value = GetLE32(e + 8);
        const std::uint64_t bytes =
            static_cast<std::uint64_t>(type >= 1 && type <= 18 ? kTypeSize[static_cast<std::size_t>(type)]
                                                               : 0) *
            n;
        // MakerNote is shifted at any size. Other entries are shifted only when their data lies
        // out of line, except the three sub-IFD pointers. For those, the sub-IFD itself is
        // relocated in Source first, unless the pointer names this very IFD in the same stream,
        // which would recurse without end.
        if (tag == tifftag::MakerNote) {
          PutLE32(e + 8, TIFFOffset(value + Delta));
        } else if (bytes <= 4) {
          if (tag == tifftag::ExifIFD || tag == tifftag::GPSIFD || tag == tifftag::InteropIFD) {
            if (&Target != &Source || static_cast<std::int64_t>(value) != IFDPosition)
              RelocateIFD(Source, Source, value, Delta);
            PutLE32(e + 8, TIFFOffset(value + Delta));
          }
        } else {
          PutLE32(e + 8, TIFFOffset(value + Delta));
        }
      }
      Target.SetPosition(IFDPosition + 2);
      Target.WriteBuffer(entries.data(), static_cast<std::int64_t>(entries.size()));
    }
  }
  Target.SetPosition(saved);
}

}  // namespace ie
