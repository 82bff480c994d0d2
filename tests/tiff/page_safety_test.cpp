// The page writer on the edges of what a classic TIFF can hold and of what
// an existing file can be trusted with: the 4 GiB offset limit, damaged IFD
// chains, empty bitmaps and fill orders outside TIFF 6.0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <imaging/streams/file_stream.h>
#include <imaging/tiff/ifd_writer.h>
#include "tiff/page_test_util.h"

namespace ie {

namespace {

using tifftest::Bytes;

constexpr std::int64_t k4GiB = std::int64_t{1} << 32;

std::unique_ptr<TIEBitmap> Noise(int w, int h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  const Bytes n = tifftest::NoiseBytes(static_cast<std::size_t>(w * h * 3), 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>((y * w + x) * 3);
      b->SetPixels_ie24RGB(x, y, TRGB{n[i], n[i + 1], n[i + 2]});
    }
  return b;
}

std::uint32_t U32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A stream whose bytes start at Base, far out: nothing below Base is held
// (and nothing may be written there), so positions near 4 GiB cost no disk.
// Records the end of the furthest write.
class TFarStream final : public TStream {
 public:
  explicit TFarStream(std::int64_t Base) : fBase(Base), fPosition(Base) {}
  std::int64_t Read(void* Buffer, std::int64_t Count) override {
    const std::int64_t end = std::min(fPosition + Count, Size());
    if (fPosition < fBase || end <= fPosition) return 0;
    std::memcpy(Buffer, fData.data() + (fPosition - fBase), static_cast<std::size_t>(end - fPosition));
    const std::int64_t n = end - fPosition;
    fPosition = end;
    return n;
  }
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    if (fPosition < fBase) throw std::logic_error("write below the stream's base");
    const auto at = static_cast<std::size_t>(fPosition - fBase);
    if (fData.size() < at + static_cast<std::size_t>(Count))
      fData.resize(at + static_cast<std::size_t>(Count));
    std::memcpy(fData.data() + at, Buffer, static_cast<std::size_t>(Count));
    fPosition += Count;
    Furthest = std::max(Furthest, fPosition);
    return Count;
  }
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override {
    const std::int64_t from = Origin == TSeekOrigin::soBeginning ? 0
                              : Origin == TSeekOrigin::soCurrent ? fPosition
                                                                 : Size();
    fPosition = from + Offset;
    return fPosition;
  }
  void SetSize(std::int64_t NewSize) override { fData.resize(static_cast<std::size_t>(NewSize - fBase)); }
  std::int64_t Size() override { return fBase + static_cast<std::int64_t>(fData.size()); }

  std::int64_t Furthest = 0;
  const Bytes& Data() const { return fData; }

 private:
  std::int64_t fBase;
  std::int64_t fPosition;
  Bytes fData;
};

// The page's length when written at position 0.
std::int64_t PageLength(TIEBitmap* Bitmap, TIOTIFFCompression Compression) {
  TMemoryStream s;
  TIOParams p;
  p.SetTIFF_Compression(Compression);
  EXPECT_EQ(tifftest::WritePage(s, false, Bitmap, p).Result, 1);
  return s.Size();
}

TEST(ClassicTIFFLimit, OffsetsAtOrPast4GiBAreRefused) {
  EXPECT_EQ(TIFFOffset(0), 0u);
  EXPECT_EQ(TIFFOffset(k4GiB - 1), 0xFFFFFFFFu);
  EXPECT_THROW(TIFFOffset(k4GiB), EIEException);
  EXPECT_THROW(TIFFOffset(k4GiB + 0x34), EIEException);  // would have wrapped to 0x34
  EXPECT_THROW(TIFFOffset(-1), EIEException);

  // The IFD builder refuses to record an out-of-line value it cannot point to.
  TFarStream s(k4GiB);
  TIETIFFIFDWriter ifd;
  TIEAbortFlag aborting{false};
  EXPECT_THROW(ifd.WriteString(s, 270, "a description", aborting), EIEException);
  EXPECT_EQ(ifd.Count(), 0);
}

// A new page that would cross 4 GiB: refused with the limit's error before
// any byte lands at or past it, whatever writes the bytes (the row coders,
// the JPEG codec, the IFD, the metadata of a bitmap-less page).
TEST(ClassicTIFFLimit, APageThatWouldCrossTheLimitIsRefusedBeforeWritingPastIt) {
  auto bmp = Noise(64, 48);
  struct TCase {
    const char* Name;
    TIOTIFFCompression Compression;
    std::int64_t Slack;  // bytes below 4 GiB where the page starts, relative to its length
  };
  const std::vector<TCase> cases = {
      {"uncompressed, strips cross", ioTIFF_UNCOMPRESSED, -5000},
      {"LZW, strips cross", ioTIFF_LZW, -5000},
      {"deflate, strip crosses", ioTIFF_ZIP, -3000},
      {"JPEG, codec output crosses", ioTIFF_JPEG, -1000},
      {"old-style JPEG", ioTIFF_OLDJPEG, -1000},
      {"only the IFD crosses", ioTIFF_UNCOMPRESSED, -20},
      {"one byte too long", ioTIFF_PACKBITS, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::int64_t length = PageLength(bmp.get(), c.Compression);
    TFarStream s(k4GiB - length - c.Slack);
    TIOParams p;
    p.SetTIFF_Compression(c.Compression);
    try {
      tifftest::WritePage(s, false, bmp.get(), p);
      ADD_FAILURE() << "no error";
    } catch (const EIEException& e) {
      EXPECT_NE(std::string(e.what()).find("4 GiB"), std::string::npos) << e.what();
    }
    EXPECT_LE(s.Furthest, k4GiB);
  }
  // The same page ending exactly at the limit is written: every offset fits.
  for (const TIOTIFFCompression c : {ioTIFF_UNCOMPRESSED, ioTIFF_JPEG}) {
    const std::int64_t length = PageLength(bmp.get(), c);
    TFarStream s(k4GiB - length);
    TIOParams p;
    p.SetTIFF_Compression(c);
    const auto w = tifftest::WritePage(s, false, bmp.get(), p);
    EXPECT_EQ(w.Result, 1);
    EXPECT_FALSE(w.Aborted);
    EXPECT_EQ(s.Size(), k4GiB);
    EXPECT_LT(U32(s.Data(), 4), k4GiB - 12);  // the header points to the IFD near the end
  }
  // A page without a bitmap: its metadata goes after the IFD.
  TMemoryStream probe;
  TIOParams meta;
  meta.SetTIFF_ImageDescription(std::string(3000, 'x'));
  ASSERT_EQ(tifftest::WritePage(probe, false, nullptr, meta).Result, 1);
  TFarStream s(k4GiB - probe.Size() + 100);
  EXPECT_THROW(tifftest::WritePage(s, false, nullptr, meta), EIEException);
  EXPECT_LE(s.Furthest, k4GiB);
}

// A sparse file of 0xFFFFFFF0 bytes whose first page sits at its start: an
// inserted page cannot fit below 4 GiB. The insertion is refused, the file
// keeps its length and its page.
TEST(ClassicTIFFLimit, InsertionIntoAFileNear4GiBKeepsTheFileAsItWas) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("huge.tif");
  TMemoryStream first;
  TIOParams p;
  auto page0 = Noise(16, 8);
  ASSERT_EQ(tifftest::WritePage(first, false, page0.get(), p).Result, 1);
  tifftest::SaveFile(path, first.Data());
  ASSERT_EQ(::truncate(path.c_str(), 0xFFFFFFF0), 0);
  for (const TIOTIFFCompression c : {ioTIFF_UNCOMPRESSED, ioTIFF_JPEG}) {
    SCOPED_TRACE(c);
    {
      TFileStream s(path, fmOpenReadWrite);
      TIOParams q;
      q.SetTIFF_Compression(c);
      q.SetTIFF_ImageIndex(0);
      auto page = Noise(40, 30);
      EXPECT_THROW(tifftest::WritePage(s, true, page.get(), q), EIEException);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0xFFFFFFF0);
    const Bytes head = [&] {
      Bytes b(first.Data().size());
      const int fd = ::open(path.c_str(), O_RDONLY);
      EXPECT_EQ(::read(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
      ::close(fd);
      return b;
    }();
    EXPECT_EQ(head, first.Data());
    tifftest::TLibtiffMessages messages;
    EXPECT_EQ(tifftest::CountPages(path), 1);
    const auto read = tifftest::ReadPage(path);
    ASSERT_TRUE(read.Ok);
    EXPECT_EQ(read.Width, 16u);
  }
}

// A page linked in at a remembered link that would cross 4 GiB: refused, the
// stream cut back to its old end, and the link kept, so a page that fits
// still goes in where the refused one would have.
TEST(ClassicTIFFLimit, ARefusedPageKeepsTheRememberedLink) {
  auto small = Noise(8, 4);
  auto big = Noise(64, 48);
  const std::int64_t base =
      k4GiB - PageLength(small.get(), ioTIFF_UNCOMPRESSED) - PageLength(big.get(), ioTIFF_UNCOMPRESSED) / 2;
  TFarStream s(base);
  TIEAbortFlag aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  TTIFFChainLink chain;
  TIOParams p;
  ASSERT_EQ(WriteTIFFPage(s, false, small.get(), p, progress, chain), 1);
  const Bytes before = s.Data();
  const TTIFFChainLink kept = chain;
  TIOParams q;
  s.SetPosition(base);
  EXPECT_THROW(WriteTIFFPage(s, true, big.get(), q, progress, chain), ETIFFOffsetLimit);
  EXPECT_LE(s.Furthest, k4GiB);
  EXPECT_EQ(s.Data(), before);
  EXPECT_EQ(chain.Position, kept.Position);
  EXPECT_EQ(chain.Next, kept.Next);
  EXPECT_EQ(chain.Pages, kept.Pages);
  TIOParams r;
  s.SetPosition(base);
  EXPECT_EQ(WriteTIFFPage(s, true, small.get(), r, progress, chain), 2);
  EXPECT_FALSE(aborting);
  // The kept link now points to the second page's IFD, which ends the chain.
  const std::uint32_t second = U32(s.Data(), static_cast<std::size_t>(kept.Position - base));
  EXPECT_GT(second, static_cast<std::uint32_t>(base + static_cast<std::int64_t>(before.size())));
  EXPECT_EQ(U32(s.Data(), static_cast<std::size_t>(chain.Position - base)), 0u);
}

// --- insertion into damaged files ------------------------------------------

// Little-endian bytes of a file built field by field.
struct TFile {
  Bytes b;
  TFile& u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  TFile& pad(int n) {
    b.insert(b.end(), static_cast<std::size_t>(n), 0);
    return *this;
  }
  TFile& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // An IFD of n entries (ImageWidth each), then the link Next.
  TFile& ifd(std::uint16_t n, std::uint32_t Next) {
    u16(n);
    for (int i = 0; i < n; ++i) u16(256).u16(4).u32(1).u32(1);
    return u32(Next);
  }
  TFile& header(std::uint32_t First) {
    b = {'I', 'I', 42, 0};
    return u32(First);
  }
};

TEST(InsertionChain, EveryChainThatALinkPatchCouldDamageIsRefusedAndTheFileIsUntouched) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      // The reported file: its IFD at 5 overlaps the header, and the link
      // patch would have landed on header byte 7.
      {"IFD overlapping the header", {'I', 'I', '*', 0, 5, 0, 0, 0, 0, 0, 0, 0, 0x5b}},
      {"first IFD at 1", TFile().header(1).ifd(1, 0).b},
      {"first IFD at 4, on its own link", TFile().header(4).ifd(1, 0).b},
      {"first IFD at 7", TFile().header(7).u16(0).u16(0).ifd(1, 0).b},
      {"IFD past the end", TFile().header(9000).ifd(1, 0).b},
      {"IFD entries past the end", TFile().header(8).u16(50).u32(0).b},
      {"link field past the end", TFile().header(8).u16(1).u16(256).u16(4).u32(1).u32(1).b},
      {"IFD linking to itself", TFile().header(8).ifd(1, 8).b},
      {"IFD linking into itself", TFile().header(8).ifd(2, 14).b},
      {"second IFD overlapping the first", TFile().header(8).ifd(2, 22).u32(0).u32(0).b},
      {"second IFD in the header", TFile().header(8).ifd(1, 2).b},
      {"second IFD below 8", TFile().header(8).ifd(1, 6).b},
      {"third IFD back to the first", TFile().header(8).ifd(1, 26).ifd(1, 8).b},
      {"third IFD overlapping the first", TFile().header(8).ifd(1, 26).ifd(1, 10).b},
  };
  for (const int index : {0, 1, 5, -1})
    for (const auto& [name, bytes] : cases) {
      SCOPED_TRACE(std::string(name) + ", index " + std::to_string(index));
      TMemoryStream s;
      s.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
      s.SetPosition(0);
      TIOParams q;
      q.SetTIFF_ImageIndex(index);
      auto page = Noise(8, 4);
      const auto w = tifftest::WritePage(s, true, page.get(), q);
      EXPECT_EQ(w.Result, 0);
      EXPECT_TRUE(w.Aborted);
      EXPECT_EQ(s.Data(), bytes);
    }
}

// Chains that are odd but sound are still accepted: IFDs after their data,
// out of order, at odd offsets, or none at all.
TEST(InsertionChain, SoundChainsAreAccepted) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("chain.tif");
  TMemoryStream base;
  TIOParams p;
  auto a = Noise(11, 3);
  ASSERT_EQ(tifftest::WritePage(base, false, a.get(), p).Result, 1);
  base.SetPosition(0);
  TIOParams q;
  q.SetTIFF_ImageIndex(5);
  auto b = Noise(12, 3);
  ASSERT_EQ(tifftest::WritePage(base, true, b.get(), q).Result, 2);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"two pages", base.Data()},
      {"no IFD", TFile().header(0).b},
      {"IFD at an odd offset", TFile().header(9).pad(1).ifd(1, 0).b},
      {"IFDs in reverse order", TFile().header(26).ifd(1, 0).ifd(1, 8).b},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    TMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    s.SetPosition(0);
    TIOParams r;
    r.SetTIFF_ImageIndex(0);
    auto page = Noise(13, 4);
    const auto w = tifftest::WritePage(s, true, page.get(), r);
    EXPECT_GE(w.Result, 1);
    EXPECT_FALSE(w.Aborted);
    // Everything but the patched link is as it was.
    int changed = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) changed += s.Data()[i] != bytes[i];
    EXPECT_LE(changed, 4);
    tifftest::SaveFile(path, s.Data());
    tifftest::TLibtiffMessages messages;
    const auto first = tifftest::ReadPage(path, 0);
    ASSERT_TRUE(first.Ok);
    EXPECT_EQ(first.Width, 13u);
  }
}

// --- empty bitmaps and fill orders ------------------------------------------

// An empty bitmap goes as far as the image data: the header placeholder and
// the values written before the data are there, the page gets no IFD, and
// the call raises. An existing file keeps its pages.
TEST(PageWriter, EmptyBitmapWritesThePreDataValuesAndAborts) {
  TMemoryStream s;
  TIEBitmap empty;
  TIOParams p;
  const auto w = tifftest::WritePage(s, false, &empty, p);
  EXPECT_TRUE(w.Aborted);
  EXPECT_NE(w.Error.find("empty"), std::string::npos) << w.Error;
  const Bytes& d = s.Data();
  ASSERT_GE(d.size(), 24u);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 8), Bytes(8, 0));  // the placeholder, no header
  EXPECT_EQ(U32(d, 8), 300u);                               // XResolution 300/1
  EXPECT_EQ(U32(d, 12), 1u);
  EXPECT_EQ(U32(d, 16), 300u);  // YResolution
  EXPECT_EQ(U32(d, 20), 1u);

  tifftest::TTempDir dir;
  const std::string path = dir.File("kept.tif");
  TMemoryStream file;
  auto page = Noise(9, 5);
  ASSERT_EQ(tifftest::WritePage(file, false, page.get(), p).Result, 1);
  const Bytes before = file.Data();
  file.SetPosition(0);
  TIOParams q;
  q.SetTIFF_ImageIndex(0);
  for (TIEPixelFormat f : {ie24RGB, ie1g, ie8g, ie8p, ie16g, ie32f, ieCMYK, ie48RGB, ie32RGB, ieCIELab}) {
    SCOPED_TRACE(static_cast<int>(f));
    TIEBitmap none;
    none.SetPixelFormat(f);
    file.SetPosition(0);
    const auto ins = tifftest::WritePage(file, true, &none, q);
    EXPECT_TRUE(ins.Aborted);
    EXPECT_NE(ins.Error.find("empty"), std::string::npos) << ins.Error;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), file.Data().begin()));
  }
  tifftest::SaveFile(path, file.Data());
  tifftest::TLibtiffMessages messages;
  EXPECT_EQ(tifftest::CountPages(path), 1);
  EXPECT_TRUE(tifftest::ReadPage(path).Ok);
}

// The value of the FillOrder tag of a fax page, from the IFD itself.
int FillOrderTag(const Bytes& File) {
  const std::uint32_t ifd = U32(File, 4);
  const int n = File[ifd] | (File[ifd + 1] << 8);
  for (int i = 0; i < n; ++i) {
    const std::size_t e = ifd + 2 + 12 * static_cast<std::size_t>(i);
    if ((File[e] | (File[e + 1] << 8)) == 266) return File[e + 8] | (File[e + 9] << 8);
  }
  return -1;
}

// TIFF_FillOrder is copied into the tag as given. The coders pack most
// significant bit first for every value but 2. libtiff reads a FillOrder
// other than 1 or 2 as a bad value: it reports an error for the tag, ignores
// it (so the default, 1, applies) and still decodes the page, which then
// matches the bits as packed.
TEST(PageWriter, FillOrderIsCopiedAsGiven) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("fill.tif");
  auto bmp = std::make_unique<TIEBitmap>(21, 6, ie1g);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 21; ++x) bmp->SetPixels_ie1g(x, y, (x * y) % 4 == 1);
  for (const int fill : {0, 1, 2, 3, 300}) {
    SCOPED_TRACE(fill);
    TIOParams p;
    p.SetBitsPerSample(1);
    p.SetSamplesPerPixel(1);
    p.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
    p.SetTIFF_Compression(ioTIFF_G4FAX);
    p.SetTIFF_FillOrder(fill);
    TMemoryStream s;
    ASSERT_FALSE(tifftest::WritePage(s, false, bmp.get(), p).Aborted);
    EXPECT_EQ(FillOrderTag(s.Data()), fill);
    tifftest::SaveFile(path, s.Data());
    tifftest::TLibtiffMessages messages;
    const auto page = tifftest::ReadPage(path);
    ASSERT_TRUE(page.Ok);
    EXPECT_EQ(messages.Messages.empty(), fill == 1 || fill == 2)
        << (messages.Messages.empty() ? "" : messages.Messages.front());
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 21; ++x)
        ASSERT_EQ(page.Colour(x, y)[0] == 255, bmp->Pixels_ie1g(x, y)) << x << "," << y;
  }
}

// Modified Huffman rows end on a byte boundary. When the last row's codes
// fill its last byte exactly (white 8, black 1: 10011 010), libtiff used to
// decode that row from past the end of the strip ("Line length mismatch");
// a fuzzed page found it.
TEST(PageWriter, ModifiedHuffmanLastRowEndingOnAByteReadsBack) {
  tifftest::TTempDir dir;
  const std::string path = dir.File("mh.tif");
  for (const int fill : {1, 2})
    for (const int height : {1, 2, 31}) {
      SCOPED_TRACE("fill order " + std::to_string(fill) + ", height " + std::to_string(height));
      TIEBitmap bmp(9, height, ie1g);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < 9; ++x) bmp.SetPixels_ie1g(x, y, x < 8);  // negated for fax: 8 white, 1 black
      TIOParams p;
      p.SetBitsPerSample(1);
      p.SetSamplesPerPixel(1);
      p.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
      p.SetTIFF_Compression(ioTIFF_CCITT1D);
      p.SetTIFF_FillOrder(fill);
      TMemoryStream s;
      ASSERT_FALSE(tifftest::WritePage(s, false, &bmp, p).Aborted);
      tifftest::SaveFile(path, s.Data());
      tifftest::TLibtiffMessages messages;
      const auto page = tifftest::ReadPage(path);
      ASSERT_TRUE(page.Ok);
      EXPECT_TRUE(messages.Messages.empty()) << messages.Messages.front();
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < 9; ++x) ASSERT_EQ(page.Colour(x, y)[0] == 255, x < 8) << x << "," << y;
    }
}

}  // namespace

}  // namespace ie
