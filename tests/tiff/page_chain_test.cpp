// Runs of pages linked in at a remembered place of the IFD chain: the same
// bytes as pages that each walk the chain, IFD links where libtiff finds
// them, no walk over earlier pages, and stale places refused.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tiff/page_test_util.h"

namespace ie {

namespace {

using tifftest::Bytes;

// Page k of a run: its width tells the pages apart when libtiff reads them.
constexpr int kBaseWidth = 7;
int WidthOf(int k) { return kBaseWidth + k; }

std::unique_ptr<TIEBitmap> Page(int k, bool Bilevel) {
  const int w = WidthOf(k), h = 5 + k % 3;
  auto b = std::make_unique<TIEBitmap>(w, h, Bilevel ? ie1g : ie24RGB);
  const Bytes n =
      tifftest::NoiseBytes(static_cast<std::size_t>(w * h * 3), static_cast<std::uint32_t>(k + 1));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>((y * w + x) * 3);
      if (Bilevel)
        b->SetPixels_ie1g(x, y, n[i] & 1);
      else
        b->SetPixels_ie24RGB(x, y, TRGB{n[i], n[i + 1], static_cast<std::uint8_t>(x * 9 + y)});
    }
  return b;
}

struct TCoding {
  const char* Name;
  TIOTIFFCompression Compression;
  bool Bilevel;
};

constexpr TCoding kCodings[] = {
    {"uncompressed", ioTIFF_UNCOMPRESSED, false},
    {"LZW", ioTIFF_LZW, false},
    {"PackBits", ioTIFF_PACKBITS, false},
    {"Deflate", ioTIFF_ZIP, false},
    {"JPEG", ioTIFF_JPEG, false},
    {"G4", ioTIFF_G4FAX, true},
    {"G3 2D", ioTIFF_G3FAX2D, true},
};

TIOParams ParamsFor(const TCoding& c, int Index) {
  TIOParams p;
  p.SetTIFF_Compression(c.Compression);
  if (c.Bilevel) {
    p.SetBitsPerSample(1);
    p.SetSamplesPerPixel(1);
  }
  p.SetTIFF_ImageIndex(Index);
  return p;
}

struct TChainedWrite {
  int Result = 0;
  bool Aborted = false;
};

TChainedWrite WriteChained(TStream& s, bool Insert, TIEBitmap* Bitmap, TIOParams& Params,
                           TTIFFChainLink& Chain) {
  TIEAbortFlag aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  TChainedWrite w;
  s.SetPosition(0);
  // A page that is not written throws (a refused link too).
  try {
    w.Result = WriteTIFFPage(s, Insert, Bitmap, Params, progress, Chain);
    EXPECT_FALSE(aborting.load()) << "returned with the flag raised";
  } catch (const ETIFFOffsetLimit&) {
    throw;
  } catch (const EIEException&) {
    w.Aborted = true;
  }
  return w;
}

std::uint32_t U32(const Bytes& b, std::int64_t at) {
  const auto i = static_cast<std::size_t>(at);
  return b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (static_cast<std::uint32_t>(b[i + 3]) << 24);
}

// libtiff's view of the chain: each IFD's offset and the position of its
// next-IFD link field.
struct TLibtiffIFD {
  std::uint64_t Offset;
  std::int64_t Link;
  int Width;
};

std::vector<TLibtiffIFD> LibtiffChain(const std::string& path, const Bytes& bytes) {
  std::vector<TLibtiffIFD> out;
  tifftest::TTIFFHandle t(TIFFOpen(path.c_str(), "r"));
  if (!t) return out;
  do {
    const std::uint64_t at = TIFFCurrentDirOffset(t.get());
    const int entries = bytes[at] | (bytes[at + 1] << 8);
    std::uint32_t w = 0;
    TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
    out.push_back({at, static_cast<std::int64_t>(at) + 2 + 12 * entries, static_cast<int>(w)});
  } while (TIFFReadDirectory(t.get()));
  return out;
}

// Pages 0..Count-1 appended one after the other: each walking the chain
// (today's road for callers without a chain link), and with a remembered
// link. Same bytes, same results; libtiff reads every page, and the link
// remembered after each page is the last IFD's link field.
TEST(ChainedPages, AppendedRunIsByteForByteTheWalkedOne) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("run.tif");
  for (const TCoding& c : kCodings)
    for (const int count : {1, 2, 9}) {
      SCOPED_TRACE(std::string(c.Name) + ", " + std::to_string(count) + " pages");
      TMemoryStream walked, chained;
      TTIFFChainLink chain;
      for (int k = 0; k < count; ++k) {
        SCOPED_TRACE("page " + std::to_string(k));
        auto bmp = Page(k, c.Bilevel);
        TIOParams p = ParamsFor(c, k);
        walked.SetPosition(0);
        const tifftest::TPageWrite a = tifftest::WritePage(walked, k > 0, bmp.get(), p);
        TIOParams q = ParamsFor(c, k);
        const TChainedWrite b = WriteChained(chained, k > 0, bmp.get(), q, chain);
        ASSERT_FALSE(a.Aborted);
        ASSERT_FALSE(b.Aborted);
        EXPECT_EQ(b.Result, a.Result);
        EXPECT_EQ(b.Result, k + 1);
        ASSERT_EQ(chained.Data(), walked.Data());
        EXPECT_EQ(chain.Pages, k + 1);
        EXPECT_EQ(chain.Next, 0u);
        EXPECT_EQ(U32(chained.Data(), chain.Position), 0u);

        tifftest::SaveFile(path, chained.Data());
        tifftest::TLibtiffMessages messages;
        const std::vector<TLibtiffIFD> ifds = LibtiffChain(path, chained.Data());
        ASSERT_EQ(ifds.size(), static_cast<std::size_t>(k + 1));
        EXPECT_EQ(ifds.back().Link, chain.Position);
        for (int i = 0; i <= k; ++i) EXPECT_EQ(ifds[static_cast<std::size_t>(i)].Width, WidthOf(i));
        EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
      }
      // Every page decodes (to RGBA, which reads YCbCr JPEG pages too).
      tifftest::TLibtiffMessages messages;
      for (int k = 0; k < count; ++k) EXPECT_TRUE(tifftest::ReadPage(path, k, true).Ok) << "page " << k;
      EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
    }
}

// A run inserted into an existing file at K (one walk, then the remembered
// link) is the run inserted page by page at K, K + 1, ...: the pages land
// in order before the old page K, the old pages keep theirs.
TEST(ChainedPages, InsertedRunLandsInOrderAtItsIndex) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("insert.tif");
  const TCoding& c = kCodings[1];
  constexpr int kOld = 4, kRun = 3;
  TMemoryStream base;
  {
    TTIFFChainLink chain;
    for (int k = 0; k < kOld; ++k) {
      TIOParams p = ParamsFor(c, k);
      ASSERT_EQ(WriteChained(base, k > 0, Page(k, false).get(), p, chain).Result, k + 1);
    }
  }
  for (const int at : {0, 1, kOld - 1, kOld, kOld + 5, -1}) {
    SCOPED_TRACE("at " + std::to_string(at));
    TMemoryStream walked, chained;
    walked.WriteBuffer(base.Memory(), base.Size());
    chained.WriteBuffer(base.Memory(), base.Size());
    TTIFFChainLink chain;
    for (int j = 0; j < kRun; ++j) {
      auto bmp = Page(10 + j, false);
      TIOParams p = ParamsFor(c, at < 0 ? -1 : at + j);
      walked.SetPosition(0);
      const tifftest::TPageWrite a = tifftest::WritePage(walked, true, bmp.get(), p);
      TIOParams q = ParamsFor(c, at);  // only the first call reads the index
      const TChainedWrite b = WriteChained(chained, true, bmp.get(), q, chain);
      ASSERT_FALSE(b.Aborted);
      EXPECT_EQ(b.Result, a.Result);
      EXPECT_EQ(b.Result, kOld + j + 1);
      EXPECT_EQ(chain.Pages, kOld + j + 1);
      EXPECT_EQ(U32(chained.Data(), chain.Position), chain.Next);
    }
    ASSERT_EQ(chained.Data(), walked.Data());

    std::vector<int> expected;
    const int k = at < 0 || at > kOld ? kOld : at;
    for (int i = 0; i < k; ++i) expected.push_back(WidthOf(i));
    for (int j = 0; j < kRun; ++j) expected.push_back(WidthOf(10 + j));
    for (int i = k; i < kOld; ++i) expected.push_back(WidthOf(i));
    tifftest::SaveFile(path, chained.Data());
    tifftest::TLibtiffMessages messages;
    const std::vector<TLibtiffIFD> ifds = LibtiffChain(path, chained.Data());
    std::vector<int> widths;
    for (const TLibtiffIFD& i : ifds) widths.push_back(i.Width);
    EXPECT_EQ(widths, expected);
    // The remembered link is the last inserted page's, and holds the old
    // page that follows it.
    ASSERT_EQ(ifds.size(), static_cast<std::size_t>(kOld + kRun));
    const TLibtiffIFD& last = ifds[static_cast<std::size_t>(k + kRun - 1)];
    EXPECT_EQ(chain.Position, last.Link);
    EXPECT_EQ(chain.Next, k < kOld ? ifds[static_cast<std::size_t>(k + kRun)].Offset : 0u);
    EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
  }
}

// A memory stream that counts the bytes read from it.
class TCountingStream final : public TMemoryStream {
 public:
  std::int64_t BytesRead = 0;
  std::int64_t Read(void* Buffer, std::int64_t Count) override {
    const std::int64_t n = TMemoryStream::Read(Buffer, Count);
    BytesRead += n;
    return n;
  }
};

// With a remembered link a page reads only that link (to check it), however
// many pages came before: the cost of a page does not grow with the file.
// Walking, the last page reads every IFD before it.
TEST(ChainedPages, APageReadsOnlyTheLinkItPatches) {
  constexpr int kPages = 60;
  TCountingStream chained, walked;
  TTIFFChainLink chain;
  std::int64_t lastWalk = 0;
  for (int k = 0; k < kPages; ++k) {
    auto bmp = Page(k % 5, false);
    TIOParams p = ParamsFor(kCodings[2], k);
    const std::int64_t before = chained.BytesRead;
    ASSERT_EQ(WriteChained(chained, k > 0, bmp.get(), p, chain).Result, k + 1);
    EXPECT_LE(chained.BytesRead - before, 4) << "page " << k;
    TIOParams q = ParamsFor(kCodings[2], k);
    walked.SetPosition(0);
    const std::int64_t walkedBefore = walked.BytesRead;
    ASSERT_EQ(tifftest::WritePage(walked, k > 0, bmp.get(), q).Result, k + 1);
    lastWalk = walked.BytesRead - walkedBefore;
  }
  EXPECT_GT(lastWalk, 6 * (kPages - 1));
  EXPECT_EQ(chained.Data(), walked.Data());
}

// A remembered link that no longer fits the stream (the stream was changed
// behind the writer's back, or the link is from another stream) is refused
// like a damaged chain: result 0, Aborting, nothing written, the link kept.
TEST(ChainedPages, AStaleLinkIsRefusedAndNothingIsWritten) {
  TMemoryStream good;
  TTIFFChainLink fresh;
  for (int k = 0; k < 3; ++k) {
    TIOParams p = ParamsFor(kCodings[1], k);
    ASSERT_EQ(WriteChained(good, k > 0, Page(k, false).get(), p, fresh).Result, k + 1);
  }
  const Bytes bytes = good.Data();
  const auto size = static_cast<std::int64_t>(bytes.size());
  Bytes relinked = bytes;  // another writer linked a page after the last one
  relinked[static_cast<std::size_t>(fresh.Position)] = 8;
  struct TCase {
    const char* Name;
    TTIFFChainLink Link;
    Bytes Stream;
  };
  const std::vector<TCase> cases = {
      {"link field changed since", fresh, relinked},
      {"link expected to hold another IFD", {fresh.Position, 8, 3}, bytes},
      {"link past the end", {size, 0, 3}, bytes},
      {"link crossing the end", {size - 2, 0, 3}, bytes},
      {"link inside the header's byte order and version", {2, 0, 3}, bytes},
      {"link at the start", {0, 0, 3}, bytes},
      {"stream shorter than the link", fresh, Bytes(bytes.begin(), bytes.begin() + fresh.Position + 2)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream s;
    s.WriteBuffer(c.Stream.data(), static_cast<std::int64_t>(c.Stream.size()));
    TTIFFChainLink link = c.Link;
    TIOParams p = ParamsFor(kCodings[1], 1);
    const TChainedWrite w = WriteChained(s, true, Page(9, false).get(), p, link);
    EXPECT_EQ(w.Result, 0);
    EXPECT_TRUE(w.Aborted);
    EXPECT_EQ(s.Data(), c.Stream);
    EXPECT_EQ(link.Position, c.Link.Position);
    EXPECT_EQ(link.Next, c.Link.Next);
    EXPECT_EQ(link.Pages, c.Link.Pages);
  }
}

// A page that is not linked (stopped by the caller) leaves the link as it
// was, so the next page is linked where the stopped one would have been;
// the stopped page's bytes stay unreferenced.
TEST(ChainedPages, AStoppedPageLeavesTheLinkForTheNext) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("stopped.tif");
  TMemoryStream s;
  TTIFFChainLink chain;
  TIOParams p = ParamsFor(kCodings[1], 0);
  ASSERT_EQ(WriteChained(s, false, Page(0, false).get(), p, chain).Result, 1);
  const TTIFFChainLink afterFirst = chain;
  {
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.OnProgress = [&](void*, int per) {
      if (per >= 50) aborting = true;
    };
    TIOParams q = ParamsFor(kCodings[1], 1);
    auto big = Page(40, false);
    s.SetPosition(0);
    EXPECT_THROW(WriteTIFFPage(s, true, big.get(), q, progress, chain), EIEAborted);
    ASSERT_TRUE(aborting);
  }
  EXPECT_EQ(chain.Position, afterFirst.Position);
  EXPECT_EQ(chain.Next, afterFirst.Next);
  EXPECT_EQ(chain.Pages, afterFirst.Pages);
  TIOParams r = ParamsFor(kCodings[1], 1);
  ASSERT_EQ(WriteChained(s, true, Page(2, false).get(), r, chain).Result, 2);
  tifftest::SaveFile(path, s.Data());
  tifftest::TLibtiffMessages messages;
  const std::vector<TLibtiffIFD> ifds = LibtiffChain(path, s.Data());
  ASSERT_EQ(ifds.size(), 2u);
  EXPECT_EQ(ifds[0].Width, WidthOf(0));
  EXPECT_EQ(ifds[1].Width, WidthOf(2));
  EXPECT_TRUE(tifftest::ReadPage(path, 1).Ok);
  EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
}

}  // namespace

}  // namespace ie
