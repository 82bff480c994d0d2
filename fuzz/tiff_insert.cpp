// Inserting a page into whatever TIFF the input holds. A refused file must
// come back byte-identical; an accepted one keeps every old page where it
// was (the chain keeps its IFDs in order, libtiff reads each old page as
// before) and the new page is reachable at its index with its pixels; a
// second page linked in at the link the first one left is the page a walk
// to the next index inserts.
//
// Input: index, width, height, compression, then the file.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/streams/memory_stream.h>
#include <imaging/streams/progress.h>
#include <imaging/tiff/ifd_writer.h>
#include <imaging/tiff/page_writer.h>
#include "fuzz_util.h"

namespace {

using namespace ie;
using namespace ie::fuzz;

std::uint32_t U32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The IFD offsets of a chain the writer accepted (so a sound one), walked
// without libtiff's directory reading, which refuses IFDs it dislikes.
std::vector<std::uint32_t> Chain(const Bytes& File) {
  std::vector<std::uint32_t> ifds;
  std::set<std::uint32_t> seen;
  Check(File.size() >= 8, "accepted file shorter than a header");
  std::uint32_t next = U32(File, 4);
  while (next != 0) {
    Check(seen.insert(next).second, "accepted chain loops");
    Check(static_cast<std::size_t>(next) + 2 <= File.size(), "accepted IFD past the end");
    ifds.push_back(next);
    const std::size_t count = File[next] | (File[next + 1] << 8);
    const std::size_t link = next + 2 + 12 * count;
    Check(link + 4 <= File.size(), "accepted IFD runs past the end");
    next = U32(File, link);
  }
  return ifds;
}

struct TPageTags {
  bool Ok = false;
  std::uint32_t Width = 0, Height = 0;
  std::uint16_t Compression = 0;
  std::uint64_t Strips = 0;
  bool operator==(const TPageTags&) const = default;
};

TPageTags Tags(TIFF* Tif, int Page) {
  TPageTags t;
  if (!TIFFSetDirectory(Tif, static_cast<tdir_t>(Page))) return t;
  t.Ok = true;
  TIFFGetField(Tif, TIFFTAG_IMAGEWIDTH, &t.Width);
  TIFFGetField(Tif, TIFFTAG_IMAGELENGTH, &t.Height);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_COMPRESSION, &t.Compression);
  t.Strips = TIFFNumberOfStrips(Tif);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TInput in(Data, Size);
  const int index = static_cast<std::int8_t>(in.Byte());
  const int width = in.Range(1, 24);
  const int height = in.Range(1, 12);
  const TIOTIFFCompression compression =
      in.Pick({ioTIFF_UNCOMPRESSED, ioTIFF_LZW, ioTIFF_PACKBITS, ioTIFF_ZIP, ioTIFF_JPEG});
  const Bytes original = in.Rest();

  TIEBitmap page(width, height, ie24RGB);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      page.SetPixels_ie24RGB(x, y,
                             TRGB{static_cast<std::uint8_t>(x * 10), static_cast<std::uint8_t>(y * 20),
                                  static_cast<std::uint8_t>(x ^ y)});

  TMemoryStream stream;
  stream.WriteBuffer(original.data(), static_cast<std::int64_t>(original.size()));
  stream.SetPosition(0);
  TIOParams params;
  params.SetTIFF_ImageIndex(index);
  params.SetTIFF_Compression(compression);
  TIEAbortFlag aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  TTIFFChainLink chain;
  int result = 0;
  try {
    result = WriteTIFFPage(stream, true, &page, params, progress, chain);
  } catch (const ETIFFOffsetLimit&) {
    throw;
  } catch (const EIEException& e) {
    // A file the insertion cannot link into safely is refused whole.
    Check(std::string(e.what()).find("cannot insert a page") != std::string::npos,
          std::string("the insertion failed: ") + e.what());
    Check(stream.Data() == original, "a refused file was changed");
    return 0;
  }
  const Bytes& file = stream.Data();
  Check(result > 0, "accepted page without a page count");
  Check(!aborting, "accepted page aborted");

  // Only one 4-byte link of the old bytes may change.
  Check(file.size() > original.size(), "nothing appended");
  std::size_t first = original.size(), last = 0;
  for (std::size_t i = 0; i < original.size(); ++i)
    if (file[i] != original[i]) {
      first = std::min(first, i);
      last = i;
    }
  Check(first == original.size() || last - first < 4, "old bytes changed beyond one link");

  const std::vector<std::uint32_t> before = Chain(original);
  const std::vector<std::uint32_t> after = Chain(file);
  Check(result == static_cast<int>(before.size()) + 1, "result is not the page count");
  Check(after.size() == before.size() + 1, "the chain did not grow by one");
  const std::size_t at =
      index < 0 ? before.size() : std::min<std::size_t>(static_cast<std::size_t>(index), before.size());
  std::vector<std::uint32_t> expected = before;
  expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), after[at]);
  Check(after == expected, "old IFDs moved in the chain");
  Check(after[at] >= original.size(), "new IFD inside the old file");

  // libtiff: the old pages read as before, the new one at its index.
  TLibtiffMessages quiet;
  TMemoryTIFF oldTiff(original, "rh");
  TMemoryTIFF newTiff(file, "rh");
  Check(static_cast<bool>(newTiff), "libtiff cannot open the result: " + quiet.First());
  const std::size_t checked = std::min<std::size_t>(before.size(), 6);
  for (std::size_t j = 0; j < checked && oldTiff; ++j) {
    // A page that libtiff reads from the old file only with a complaint may
    // point past the old end (a strip table of 262,400 entries, say), so
    // what it makes of the page then depends on the bytes appended after it.
    // The old bytes themselves are checked above; compare only sound pages.
    quiet.Messages.clear();
    const TPageTags was = Tags(oldTiff.get(), static_cast<int>(j));
    if (!was.Ok || !quiet.Messages.empty()) continue;
    const TPageTags now = Tags(newTiff.get(), static_cast<int>(j < at ? j : j + 1));
    Check(now == was, "old page " + std::to_string(j) + " reads differently");
  }
  // A second page linked in at the remembered place is the page a walk to
  // the next index inserts, byte for byte.
  Check(chain.Known() && chain.Pages == result, "no link remembered");
  {
    TMemoryStream walked, chained;
    walked.WriteBuffer(file.data(), static_cast<std::int64_t>(file.size()));
    chained.WriteBuffer(file.data(), static_cast<std::int64_t>(file.size()));
    walked.SetPosition(0);
    chained.SetPosition(0);
    TIOParams next = params;
    next.SetTIFF_ImageIndex(index < 0 ? -1 : static_cast<int>(at) + 1);
    const int walkedResult = WriteTIFFPage(walked, true, &page, next, progress);
    TIOParams again = params;
    const int chainedResult = WriteTIFFPage(chained, true, &page, again, progress, chain);
    Check(!aborting, "second page aborted");
    Check(walkedResult == result + 1 && chainedResult == result + 1, "second page's result");
    Check(walked.Data() == chained.Data(), "a page at the remembered link differs from the walked one");
  }

  quiet.Messages.clear();
  const TDecodedPage added = DecodePage(newTiff.get(), static_cast<int>(at));
  Check(added.Ok, "new page unreadable: " + quiet.First());
  Check(
      added.Width == static_cast<std::uint32_t>(width) && added.Height == static_cast<std::uint32_t>(height),
      "new page has the wrong size");
  if (compression != ioTIFF_JPEG) {
    Check(added.Samples == 3 && added.Bits == 8, "new page is not 8-bit RGB");
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const TRGB c = page.Pixels_ie24RGB(x, y);
        const std::uint8_t* p = &added.Rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x) * 3];
        Check(p[0] == c.r && p[1] == c.g && p[2] == c.b, "new page's pixels differ");
      }
  }
  return 0;
}
