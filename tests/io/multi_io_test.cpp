#include <imaging/io/multi_io.h>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <imaging/image/global_settings.h>
#include <imaging/streams/file_stream.h>
#include <imaging/streams/memory_stream.h>
#include <imaging/tiff/page_writer.h>

#include "support/temp_dir.h"

namespace ie {

namespace fs = std::filesystem;

namespace {

class MultiIOTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(fDir / "tmp");
    GlobalSettings()->SetTempPath((fDir / "tmp").string() + "/");
    TIFFSetWarningHandler(nullptr);
  }
  void TearDown() override {
    GlobalSettings()->SetTempPath("");
    EXPECT_TRUE(fs::is_empty(fDir / "tmp")) << "a temporary file was left behind";
  }

  // Appends a W x H page of one colour per page.
  void AddPages(TIEMultiIO& io, int count) {
    for (int i = 0; i < count; ++i) {
      TIEBitmap page(40 + 10 * i, 20 + i, ie24RGB);
      page.Fill(kColors[i]);
      io.IEMBitmap()->AppendImage(page);
    }
  }

  static constexpr TColor kColors[] = {0x0000FF, 0x00FF00, 0xFF0000, 0x808080};
  testsupport::TTempDir fTemp{"ie_multi_io"};
  const fs::path fDir = fTemp.Path();
};

struct TTiffDeleter {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

TEST_F(MultiIOTest, ThreePagesReadBackInListOrder) {
  TIEMultiIO io;
  AddPages(io, 3);
  std::vector<int> seen;
  io.OnProgress = [&](void* sender, int per) {
    EXPECT_EQ(sender, &io);
    EXPECT_EQ(io.ProgressTask(), ietSaving);
    seen.push_back(per);
  };
  int finished = 0;
  io.OnFinishWork = [&](TIEMultiIO*) { ++finished; };
  const fs::path file = fDir / "three.TIFF";
  io.SaveToFileTIFF(file.string());
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(seen, (std::vector<int>{0, 33, 66, 100}));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(io.ProgressTask(), ietUnknown);
  EXPECT_EQ(io.IEMBitmap()->Filename(), file.string());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(io.Params(i)->TIFF_ImageIndex(), i);

  std::unique_ptr<TIFF, TTiffDeleter> tif(TIFFOpen(file.c_str(), "r"));
  ASSERT_TRUE(tif);
  ASSERT_EQ(TIFFNumberOfDirectories(tif.get()), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(TIFFSetDirectory(tif.get(), static_cast<tdir_t>(i)));
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    EXPECT_EQ(w, static_cast<std::uint32_t>(40 + 10 * i));
    EXPECT_EQ(h, static_cast<std::uint32_t>(20 + i));
    std::vector<std::uint32_t> rgba(w * h);
    ASSERT_TRUE(TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, 0));
    const auto c = static_cast<std::uint32_t>(kColors[i]);
    EXPECT_EQ(TIFFGetR(rgba[0]), c & 0xFF);
    EXPECT_EQ(TIFFGetG(rgba[0]), (c >> 8) & 0xFF);
    EXPECT_EQ(TIFFGetB(rgba[w * h - 1]), (c >> 16) & 0xFF);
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

// Each page is linked in where the one before it ended: the save reads one
// 4-byte link per page instead of walking every IFD before it, and writes
// the bytes of pages inserted one walk at a time.
TEST_F(MultiIOTest, ManyPagesAreLinkedWithoutWalkingTheChain) {
  constexpr int kPages = 150;
  TIEMultiIO io;
  TMemoryStream walked;
  for (int i = 0; i < kPages; ++i) {
    TIEBitmap page(8 + i % 13, 3 + i % 4, ie24RGB);
    page.Fill(static_cast<TColor>(0x010203 * (i + 1)));
    const int index = io.IEMBitmap()->AppendImage(page);
    io.Params(index)->SetTIFF_Compression(i % 2 ? ioTIFF_LZW : ioTIFF_PACKBITS);
    TIOParams p;
    p.SetTIFF_Compression(i % 2 ? ioTIFF_LZW : ioTIFF_PACKBITS);
    p.SetTIFF_ImageIndex(i);
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    walked.SetPosition(0);
    ASSERT_EQ(WriteTIFFPage(walked, i > 0, &page, p, progress), i + 1);
  }
  TCountingStream s;
  io.SaveToStreamTIFF(s);
  EXPECT_FALSE(io.Aborting());
  EXPECT_LE(s.BytesRead, 4 * (kPages - 1));
  EXPECT_EQ(s.Data(), walked.Data());

  const fs::path file = fDir / "many.tif";
  {
    TFileStream f(file.string(), fmCreate);
    f.WriteBuffer(s.Memory(), s.Size());
  }
  std::unique_ptr<TIFF, TTiffDeleter> tif(TIFFOpen(file.c_str(), "r"));
  ASSERT_TRUE(tif);
  int pages = 0;
  do {
    std::uint32_t w = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    EXPECT_EQ(w, static_cast<std::uint32_t>(8 + pages % 13)) << "page " << pages;
    ++pages;
  } while (TIFFReadDirectory(tif.get()));
  EXPECT_EQ(pages, kPages);
}

// OnPageCopied comes once per page, with the page copied out and nothing of
// it written yet: the stream then ends where the previous page did.
TEST_F(MultiIOTest, OnPageCopiedFiresBeforeEachPageIsWritten) {
  TIEMultiIO io;
  AddPages(io, 3);
  TMemoryStream stream;
  std::vector<std::pair<int, std::int64_t>> seen;  // page, stream size at the event
  std::vector<std::int64_t> afterPage;             // stream size at each progress event
  io.OnPageCopied = [&](TIEMultiIO* sender, int page) {
    EXPECT_EQ(sender, &io);
    seen.emplace_back(page, stream.Size());
  };
  io.OnProgress = [&](void*, int) { afterPage.push_back(stream.Size()); };
  io.SaveToStreamTIFF(stream);
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(afterPage.size(), 4u) << "one per page, then 100";
  EXPECT_EQ(seen[0], (std::pair<int, std::int64_t>{0, 0}));
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[static_cast<std::size_t>(i)].first, i);
    EXPECT_EQ(seen[static_cast<std::size_t>(i)].second, afterPage[static_cast<std::size_t>(i - 1)]);
    EXPECT_GT(afterPage[static_cast<std::size_t>(i)], seen[static_cast<std::size_t>(i)].second);
  }
}

// A grey page saved as a 1-bit page is dithered by the component's method,
// whatever its pixel format (ie32RGB and ieCIELab pages go through an RGB
// copy, which keeps the method); libtiff reads back the white share each
// method gives a flat grey level.
TEST_F(MultiIOTest, BilevelPagesAreDitheredByTheChosenMethod) {
  constexpr int kSide = 64;
  constexpr int kLevel = 100;
  int bayerCells = 0;  // of every 64 cells, those whose threshold lies below the level
  for (int m = 0; m < 64; ++m) bayerCells += (2 * m + 1) * 255 < 128 * kLevel ? 1 : 0;
  struct Case {
    TIEDitherMethod method;
    double share;
    double tolerance;
  };
  // A Lab page's grey comes back through the colour conversion within a
  // level, which may move the ordered share by one Bayer cell.
  for (const TIEPixelFormat format : {ie24RGB, ie32RGB, ieCIELab})
    for (const Case& c : {Case{ieThreshold, 0.0, 0.0}, Case{ieOrdered, bayerCells / 64.0, 0.0},
                          Case{ieDithering, kLevel / 255.0, 0.01}}) {
      SCOPED_TRACE(testing::Message() << "format " << format << ", method " << c.method);
      TIEMultiIO io;
      TIEBitmap page(kSide, kSide, format);
      page.Fill(kLevel * 0x010101);
      io.IEMBitmap()->AppendImage(page);
      io.Params(0)->SetBitsPerSample(1);
      io.Params(0)->SetSamplesPerPixel(1);
      io.SetDefaultDitherMethod(c.method);
      const fs::path file = fDir / "dithered.TIFF";
      io.SaveToFileTIFF(file.string());

      std::unique_ptr<TIFF, TTiffDeleter> tif(TIFFOpen(file.c_str(), "r"));
      ASSERT_TRUE(tif);
      std::uint16_t bits = 0, photometric = 0;
      TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
      TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
      ASSERT_EQ(bits, 1);
      std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(tif.get())));
      int white = 0;
      for (int y = 0; y < kSide; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif.get(), row.data(), static_cast<std::uint32_t>(y), 0), 1);
        for (int x = 0; x < kSide; ++x) {
          const bool set = (row[static_cast<std::size_t>(x >> 3)] & (0x80 >> (x & 7))) != 0;
          white += set == (photometric == PHOTOMETRIC_MINISBLACK) ? 1 : 0;
        }
      }
      EXPECT_NEAR(white / double(kSide * kSide), c.share,
                  c.tolerance + (format == ieCIELab ? 1.0 / 64 : 0.0));
    }
}

// The handler cancels: the save raises EIEAborted (a cancel, not a failure)
// after OnFinishWork, and the pages before the stop stay readable.
TEST_F(MultiIOTest, HandlerAbortAfterTheFirstPageRaisesAndKeepsAValidOnePageFile) {
  TIEMultiIO io;
  AddPages(io, 3);
  std::vector<int> seen;
  io.OnProgress = [&](void*, int per) {
    seen.push_back(per);
    if (per == 0) io.SetAborting(true);
  };
  const fs::path file = fDir / "stopped.TIFF";
  EXPECT_THROW(io.SaveToFileTIFF(file.string()), EIEAborted);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(seen, (std::vector<int>{0, 100}));
  std::unique_ptr<TIFF, TTiffDeleter> tif(TIFFOpen(file.c_str(), "r"));
  ASSERT_TRUE(tif);
  EXPECT_EQ(TIFFNumberOfDirectories(tif.get()), 1);
}

// Takes at most Limit bytes in all.
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(std::int64_t Limit) : fLimit(Limit) {}
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    const std::int64_t n = std::min(Count, fLimit - Position());
    return n <= 0 ? 0 : TMemoryStream::Write(Buffer, n);
  }

 private:
  std::int64_t fLimit;
};

// A short write is a failure the caller sees as an exception, one channel:
// EIEWriteError, with the system's reason when the stream has one (/dev/full
// refuses writes as a full disk does), after OnFinishWork.
TEST_F(MultiIOTest, AShortWriteRaisesEIEWriteErrorWithTheSystemsReason) {
  TIEMultiIO io;
  AddPages(io, 2);
  int finished = 0;
  io.OnFinishWork = [&](TIEMultiIO*) { ++finished; };
  {
    TShortStream stream(100);
    EXPECT_THROW(io.SaveToStreamTIFF(stream), EIEWriteError);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(finished, 1);
  }
  if (::access("/dev/full", W_OK) == 0) {
    TFileStream full("/dev/full", fmOpenWrite);
    try {
      io.SaveToStreamTIFF(full);
      ADD_FAILURE() << "a save onto a full device passed";
    } catch (const EIEWriteError& e) {
      EXPECT_EQ(e.SystemReason(), std::strerror(ENOSPC));
      EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos) << e.what();
    }
    EXPECT_EQ(finished, 2);
  }

  // The next save starts with the flag cleared.
  TMemoryStream good;
  io.SaveToStreamTIFF(good);
  EXPECT_FALSE(io.Aborting());
  EXPECT_GT(good.Size(), 2 * 40 * 20 * 3);
}

TEST_F(MultiIOTest, FileThatCannotBeCreatedRaisesAndRunsNothing) {
  TIEMultiIO io;
  AddPages(io, 1);
  int events = 0;
  io.OnProgress = [&](void*, int) { ++events; };
  const fs::path missing = fDir / "Test" / "1.TIFF";
  try {
    io.SaveToFileTIFF(missing.string());
    FAIL() << "saved into a missing folder";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + missing.string() + "\". No such file or directory");
  }
  EXPECT_EQ(events, 0);
  EXPECT_EQ(io.IEMBitmap()->Filename(), "");

  const fs::path held = fDir / "held.TIFF";
  TFileStream holder(held.string(), fmCreate);
  EXPECT_THROW(io.SaveToFileTIFF(held.string()), EFCreateError);
}

TEST_F(MultiIOTest, EmptyListLeavesAnEmptyFileAndStillFinishes) {
  TIEMultiIO io;
  std::vector<int> seen;
  io.OnProgress = [&](void*, int per) { seen.push_back(per); };
  const fs::path file = fDir / "empty.TIFF";
  io.SaveToFileTIFF(file.string());
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(seen, (std::vector<int>{100}));
  EXPECT_EQ(io.ParamsCount(), 0);

  io.SetIEMBitmap(nullptr);
  EXPECT_EQ(io.Params(0), nullptr);
  TMemoryStream stream;
  io.SaveToStreamTIFF(stream);
  EXPECT_EQ(stream.Size(), 0);
}

TEST_F(MultiIOTest, JpegPageOfTheLoadTestDecodes) {
  TIEMultiIO io;
  TIEBitmap page(300, 200, clWhite, 255);
  io.IEMBitmap()->AppendImage(page);
  io.Params(0)->SetTIFF_Compression(ioTIFF_JPEG);
  io.Params(0)->SetTIFF_JPEGQuality(80);
  const fs::path file = fDir / "job.TIFF";
  io.SaveToFileTIFF(file.string());
  ASSERT_FALSE(io.Aborting());
  std::unique_ptr<TIFF, TTiffDeleter> tif(TIFFOpen(file.c_str(), "r"));
  ASSERT_TRUE(tif);
  std::uint16_t compression = 0;
  TIFFGetField(tif.get(), TIFFTAG_COMPRESSION, &compression);
  EXPECT_EQ(compression, COMPRESSION_JPEG);
  std::vector<std::uint32_t> rgba(300 * 200);
  ASSERT_TRUE(TIFFReadRGBAImage(tif.get(), 300, 200, rgba.data(), 0));
  EXPECT_GE(TIFFGetR(rgba[150 * 100]), 250u);
}

}  // namespace

}  // namespace ie
