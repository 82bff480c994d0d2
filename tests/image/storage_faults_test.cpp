// Storage faults of the temporary-file store: a disk that fills up, writes
// and write-backs that fail. Each must end in an error that names the system's
// reason, never in a picture silently kept as black rows.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/file_buffer.h>
#include <imaging/image/global_settings.h>

#include <imaging/image/multi_bitmap.h>
#include <imaging/image/virtual_image_list.h>
#include <imaging/streams/memory_stream.h>
#include "harness/log_capture.h"
#include "harness/process_job.h"
#include "support/temp_folder_test.h"

namespace ie {

namespace fs = std::filesystem;
using testsupport::TTempFolderTest;

namespace {

constexpr const char* kNoSpace = "No space left on device";

// A temporary file on a disk with room for Capacity bytes. Growing the file
// past that fails as reserving the space does, unless Sparse (a file grown
// with ftruncate alone): then only the writes past Capacity come up short.
class TSmallDiskStream : public TMemoryStream {
 public:
  TSmallDiskStream(std::int64_t Capacity, bool Sparse) : fCapacity(Capacity), fSparse(Sparse) {}

  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    const std::int64_t room = std::max<std::int64_t>(0, fCapacity - Position());
    const std::int64_t done = TMemoryStream::Write(Buffer, std::min(Count, room));
    if (done < Count) errno = ENOSPC;
    return done;
  }
  void SetSize(std::int64_t NewSize) override {
    if (NewSize > fCapacity && !fSparse) throw EIEException(kNoSpace);
    TMemoryStream::SetSize(NewSize);
  }

 private:
  std::int64_t fCapacity;
  bool fSparse;
};

// Every temporary file buffer this thread creates gets a small disk.
class TSmallDisk {
 public:
  TSmallDisk(std::int64_t Capacity, bool Sparse)
      : fScope([Capacity, Sparse](const std::string&) -> std::unique_ptr<TStream> {
          return std::make_unique<TSmallDiskStream>(Capacity, Sparse);
        }) {}

 private:
  TIEScopedFileStoreFactory fScope;
};

bool Mentions(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

void Paint(TIEBitmap& b) {
  for (int y = 0; y < b.Height(); ++y) {
    std::uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < b.Rowlen(); ++x) row[x] = static_cast<std::uint8_t>(y * 7 + x + 1);
  }
}

class StorageFaultsTest : public TTempFolderTest {};

// The page does not fit: whether the disk refuses the growth or cuts the
// writes short, the append raises the system's reason and keeps no image.
TEST_F(StorageFaultsTest, AFullDiskFailsTheAppendWithTheSystemsReason) {
  struct Case {
    const char* what;
    bool sparse;
  };
  for (const Case c : {Case{"growth refused", false}, Case{"writes cut short", true}}) {
    SCOPED_TRACE(c.what);
    const TSmallDisk disk(1 << 20, c.sparse);
    TIEVirtualImageList store("ILIST", true);
    ASSERT_TRUE(store.IsAllocated());
    TIEBitmap page(3000, 2000, clWhite);
    try {
      store.AddIEBitmapNoMap(page);
      ADD_FAILURE() << "the append succeeded";
    } catch (const EIEException& e) {
      EXPECT_TRUE(Mentions(e.what(), kNoSpace)) << e.what();
      EXPECT_TRUE(Mentions(e.what(), "/ILIST-")) << e.what();
    }
    EXPECT_EQ(store.ImageCount(), 0);
    // A page that fits still goes in and comes back whole.
    TIEBitmap small(100, 100, ie24RGB);
    Paint(small);
    const PIEVirtualImage image = store.AddIEBitmapNoMap(small);
    TIEBitmap out;
    store.CopyToIEBitmap(image, out);
    EXPECT_EQ(out.Pixels(99, 99), small.Pixels(99, 99));
    EXPECT_EQ(out.Pixels(0, 0), small.Pixels(0, 0));
  }
}

// A list whose store cannot take the page keeps no entry for it: the next
// page goes in at index 0 and comes back whole, and no empty entry is left to
// raise later or to be saved as a page.
TEST_F(StorageFaultsTest, AFailedAppendLeavesTheListAsItWas) {
  const TSmallDisk disk(1 << 20, false);
  TIEMultiBitmap list;
  TIEBitmap page(3000, 2000, clWhite);
  EXPECT_THROW(list.AppendImage(page), EIEException);
  EXPECT_THROW(list.InsertImage(0, page, TRect{0, 0, 3000, 2000}), EIEException);
  EXPECT_EQ(list.Count(), 0);

  TIEBitmap small(100, 100, ie24RGB);
  Paint(small);
  EXPECT_EQ(list.AppendImage(small), 0);
  ASSERT_EQ(list.Count(), 1);
  TIEBitmap out;
  list.CopyToIEBitmap(0, out);
  EXPECT_EQ(out.Pixels(99, 99), small.Pixels(99, 99));
}

// A block filled in memory reaches the file when it is unmapped: when that
// write fails, the buffer says so and the store raises it.
TEST_F(StorageFaultsTest, AWriteBackThatFailsIsNeverSilent) {
  const TSmallDisk disk(4096, true);
  {
    TIEFileBuffer buffer;
    ASSERT_TRUE(buffer.AllocateFile(65536, "ILIST", true));
    void* block = buffer.Map(0, 65536, iedWrite);
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(buffer.UnMap(block));
    EXPECT_TRUE(Mentions(buffer.LastError(), kNoSpace)) << buffer.LastError();
    EXPECT_FALSE(buffer.CopyFrom(0, std::vector<std::uint8_t>(8192).data(), 8192));
  }
  TIEVirtualImageList store("ILIST", true);
  TIEBitmap page(200, 200, ie24RGB);
  Paint(page);
  const PIEVirtualImage image = store.AddIEBitmap(page);  // mapped: nothing written yet
  TIEBitmap out;
  EXPECT_THROW(store.CopyToIEBitmap(image, out), EIEException);
}

// A file-located bitmap writes each row back when the next is mapped.
TEST_F(StorageFaultsTest, ABitmapRowThatCannotBeWrittenBackRaises) {
  const TSmallDisk disk(1000, true);
  TIEBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(100, 100, ie24RGB));
  ASSERT_EQ(b.Location(), ieFile);
  try {
    b.Fill(clRed);
    FAIL() << "the fill succeeded";
  } catch (const EIEException& e) {
    EXPECT_TRUE(Mentions(e.what(), kNoSpace)) << e.what();
  }
}

// What a caller can see of a list: per entry its size, format, pixels (none
// for an entry without a picture), name and parameter set.
struct TEntryState {
  int width, height;
  TIEPixelFormat format;
  std::vector<std::uint8_t> pixels;
  std::string name;
  bool hasParams;
  int compression, quality;
  bool operator==(const TEntryState&) const = default;
};

std::vector<TEntryState> StateOf(TIEMultiBitmap& List) {
  EXPECT_EQ(List.ParamsList().Count(), List.Count());
  std::vector<TEntryState> state;
  for (int i = 0; i < List.Count(); ++i) {
    TEntryState e{List.ImageWidth(i),
                  List.ImageHeight(i),
                  List.ImagePixelFormat(i),
                  {},
                  List.ImageFilename(i),
                  List.ParamsList().IsFilled(i),
                  0,
                  0};
    if (List.ImageInfo(i)->image != nullptr) {
      TIEBitmap out;
      List.CopyToIEBitmap(i, out);
      const auto n = static_cast<std::size_t>(out.Rowlen());
      for (int y = 0; y < out.Height(); ++y)
        e.pixels.insert(e.pixels.end(), out.ScanLine(y), out.ScanLine(y) + n);
    }
    if (e.hasParams) {
      e.compression = List.ParamsList().GetParams(i)->TIFF_Compression();
      e.quality = List.ParamsList().GetParams(i)->TIFF_JPEGQuality();
    }
    state.push_back(std::move(e));
  }
  return state;
}

// Storage for pixel blocks, fragments and bitmap files refused on this thread.
TIEBitmapAllocators NoStorage() {
  TIEBitmapAllocators a = TIEBitmapAllocators::Default();
  a.Block = [](TIEMemoryAllocator, std::uint64_t) -> void* { return nullptr; };
  a.Fragment = [](std::uint64_t) -> void* { return nullptr; };
  a.File = [](TIEFileBuffer&, std::int64_t) { return false; };
  return a;
}

// Every list operation that raises leaves the list as it was: the same
// entries with the same pictures, names and parameter sets. The list's store
// has 1 MiB; the other list (made before the small disk) holds a picture
// that fits and then one that does not, so a copy of it fails half-way.
TEST_F(StorageFaultsTest, AListOperationThatRaisesLeavesTheListAsItWas) {
  TIEBitmap big(700, 600, ie24RGB);  // 1.2 MB: more than the store's disk
  Paint(big);
  TIEBitmap small(30, 20, ie24RGB);
  Paint(small);
  TIEMultiBitmap other;
  other.AppendImage(small);
  other.AppendImage(big);
  other.Params(1)->SetTIFF_Compression(ioTIFF_LZW);
  TBitmap dib;
  dib.SetPixelFormat(pf24bit);
  dib.SetSize(40, 30);

  struct Case {
    const char* what;
    std::function<void(TIEMultiBitmap& list)> step;
  };
  const TRect whole{0, 0, 700, 600};
  const Case kCases[] = {
      {"AppendImage(list)", [&](TIEMultiBitmap& l) { l.AppendImage(other); }},
      {"InsertImage(1, list)", [&](TIEMultiBitmap& l) { l.InsertImage(1, other); }},
      {"InsertImage(0, itself)", [&](TIEMultiBitmap& l) { l.InsertImage(0, l); }},
      {"Assign(list)", [&](TIEMultiBitmap& l) { l.Assign(other); }},
      {"InsertImage(1, bitmap)", [&](TIEMultiBitmap& l) { l.InsertImage(1, big); }},
      {"InsertImage(1, bitmap, rect)", [&](TIEMultiBitmap& l) { l.InsertImage(1, big, whole); }},
      {"AppendImage(w, h, format)", [&](TIEMultiBitmap& l) { l.AppendImage(700, 600, ie24RGB); }},
      {"SetImage(0, bitmap)", [&](TIEMultiBitmap& l) { l.SetImage(0, big); }},
      {"SetImage(0, bitmap, rect)", [&](TIEMultiBitmap& l) { l.SetImage(0, big, whole); }},
      {"SetImage(0, list, 1)", [&](TIEMultiBitmap& l) { l.SetImage(0, other, 1); }},
      {"SetImage(0, w, h, format)", [&](TIEMultiBitmap& l) { l.SetImage(0, 700, 600, ie24RGB); }},
      {"InsertImage(1, rect) without memory",
       [&](TIEMultiBitmap& l) {
         const TIEScopedBitmapAllocators none(NoStorage());
         l.InsertImage(1, small, TRect{0, 0, 10, 10});
       }},
      {"SetImage(0, rect) without memory",
       [&](TIEMultiBitmap& l) {
         const TIEScopedBitmapAllocators none(NoStorage());
         l.SetImage(0, small, TRect{0, 0, 10, 10});
       }},
      {"InsertImage(1, DIB) without memory",
       [&](TIEMultiBitmap& l) {
         const TIEScopedBitmapAllocators none(NoStorage());
         l.InsertImage(1, dib);
       }},
      {"SetImage(0, DIB) without memory",
       [&](TIEMultiBitmap& l) {
         const TIEScopedBitmapAllocators none(NoStorage());
         l.SetImage(0, dib);
       }},
      {"SetImage(0, w, h, format) without memory",
       [&](TIEMultiBitmap& l) {
         const TIEScopedBitmapAllocators none(NoStorage());
         l.SetImage(0, 10, 10, ie8g);
       }},
  };
  const TSmallDisk disk(1 << 20, false);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TIEMultiBitmap list;
    list.AppendImage(small);
    list.AppendImage(big.Width() / 2, big.Height(), ie24RGB);  // fits once, not twice
    list.SetImageFilename(1, "second");
    list.Params(0)->SetTIFF_Compression(ioTIFF_G4FAX);
    list.Params(0)->SetTIFF_JPEGQuality(33);
    const std::vector<TEntryState> before = StateOf(list);
    EXPECT_THROW(c.step(list), EIEException);
    EXPECT_EQ(StateOf(list), before);
    // The list still works: a picture that fits goes in.
    EXPECT_EQ(list.AppendImage(small), 2);
  }
}

// A lent bitmap grown past what the store can take: the release raises, the
// bitmap stays lent, and the image's old picture is intact behind it.
TEST_F(StorageFaultsTest, AReleaseThatCannotBeStoredKeepsTheOldPicture) {
  const TSmallDisk disk(1 << 20, false);
  TIEMultiBitmap list;
  TIEBitmap small(30, 20, ie24RGB);
  Paint(small);
  list.AppendImage(small);
  list.AppendImage(small);
  list.Params(0)->SetTIFF_JPEGQuality(33);  // lending makes the set; make it first
  const std::vector<TEntryState> before = StateOf(list);
  TIEBitmap* lent = list.GetTIEBitmap(0);
  ASSERT_NE(lent, nullptr);
  TIEBitmap big(700, 600, ie24RGB);
  lent->Assign(big);
  EXPECT_THROW(list.ReleaseBitmap(0, true), EIEException);
  EXPECT_EQ(list.GetTIEBitmap(0), lent);  // still lent: once more now
  list.ReleaseBitmap(0, false);
  list.ReleaseBitmap(0, false);
  EXPECT_EQ(StateOf(list), before);
  EXPECT_EQ(list.AppendImage(small), 2);
}

// An error from a row of a file-located bitmap in mid-pass leaves the access
// modes of every bitmap involved as they were.
TEST_F(StorageFaultsTest, AnErrorInMidPassLeavesTheAccessModesAsTheyWere) {
  struct Case {
    const char* what;
    std::function<void(TIEBitmap& fileBitmap, TIEBitmap& memoryBitmap)> step;
  };
  TBitmap dib;
  dib.SetPixelFormat(pf24bit);
  dib.SetSize(100, 100);
  const Case kCases[] = {
      {"Fill", [](TIEBitmap& f, TIEBitmap&) { f.Fill(clRed); }},
      {"PixelFormat", [](TIEBitmap& f, TIEBitmap&) { f.SetPixelFormat(ie8g); }},
      {"Assign into a file", [](TIEBitmap& f, TIEBitmap& m) { f.Assign(m); }},
      {"CopyAndConvertFormat", [](TIEBitmap& f, TIEBitmap& m) { f.CopyAndConvertFormat(m); }},
      {"AssignEx(DIB)", [&](TIEBitmap& f, TIEBitmap&) { f.AssignEx(dib); }},
      {"RemoveAlphaChannel(merge)",
       [](TIEBitmap& f, TIEBitmap&) {
         f.AlphaChannel()->SetPixelFormat(ie8g);  // a channel beside the picture in the file
         f.RemoveAlphaChannel(true);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const TSmallDisk disk(1000, true);
    TIEBitmap f;
    f.SetMinFileSize(0);
    ASSERT_TRUE(f.Allocate(100, 100, ie24RGB));
    ASSERT_EQ(f.Location(), ieFile);
    TIEBitmap m(100, 100, ie8g);
    ASSERT_EQ(m.Location(), ieMemory);
    f.SetAccess(iedReadWrite);
    m.SetAccess(iedReadWrite);
    EXPECT_THROW(c.step(f, m), EIEException);
    EXPECT_EQ(f.Access(), iedReadWrite);
    EXPECT_EQ(m.Access(), iedReadWrite);
  }
}

// The load test's job on a full disk: one "Error:" line with the reason, the
// job counts as finished, and no file passes for its page.
TEST_F(StorageFaultsTest, AJobOnAFullDiskLogsTheReasonAndWritesNoPage) {
  const TSmallDisk disk(1 << 20, false);
  const harness::LogCapture log;
  harness::FinishedJobCount = 0;
  harness::TJob job;
  job.FID = 3;
  job.FKSBH = "3";
  job.FSavePath = (fDir / "out").string();
  fs::create_directory(job.FSavePath);
  harness::ProcessJob(job);
  ASSERT_EQ(log.Lines.size(), 1u);
  EXPECT_EQ(log.Lines[0].rfind("Error:", 0), 0u) << log.Lines[0];
  EXPECT_TRUE(Mentions(log.Lines[0], kNoSpace)) << log.Lines[0];
  EXPECT_EQ(harness::FinishedJobCount.load(), 1);
  EXPECT_FALSE(fs::exists(harness::JobFileName(job)));
  fs::remove_all(job.FSavePath);
}

// A real small filesystem as the temporary folder. Needs root to mount; the
// tests skip cleanly otherwise.
class TmpfsTempFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    char tmpl[] = "/tmp/ie_tmpfs_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fDir = tmpl;
    if (::mount("tmpfs", fDir.c_str(), "tmpfs", 0, MountOptions()) != 0) {
      const int err = errno;
      fs::remove(fDir);
      fDir.clear();
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(err);
    }
    fMounted = true;
    GlobalSettings()->SetTempPath(fDir.string() + "/");
  }
  virtual const char* MountOptions() const { return "size=8m"; }
  void TearDown() override {
    if (fDir.empty()) return;
    GlobalSettings()->SetTempPath("");
    if (fMounted) {
      EXPECT_TRUE(fs::is_empty(fDir)) << "a temporary file was left behind";
      struct statvfs st {};
      ASSERT_EQ(::statvfs(fDir.c_str(), &st), 0);
      EXPECT_EQ(st.f_bfree, st.f_blocks) << "space still taken after every store closed";
      EXPECT_EQ(::umount2(fDir.c_str(), MNT_DETACH), 0);
    }
    fs::remove(fDir);
  }
  fs::path fDir;
  bool fMounted = false;
};

TEST_F(TmpfsTempFolderTest, APageLargerThanTheFolderFailsAndASmallOneFits) {
  TIEMultiBitmap list;
  TIEBitmap page(3000, 2000, clWhite);
  try {
    list.AppendImage(page);
    FAIL() << "an 18 MB page went into an 8 MB folder";
  } catch (const EIEException& e) {
    EXPECT_TRUE(Mentions(e.what(), kNoSpace)) << e.what();
  }
  TIEMultiBitmap other;
  TIEBitmap small(300, 200, ie24RGB);
  Paint(small);
  other.AppendImage(small);
  TIEBitmap out;
  other.CopyToIEBitmap(0, out);
  EXPECT_EQ(out.Pixels(299, 199), small.Pixels(299, 199));
  EXPECT_EQ(out.Pixels(17, 3), small.Pixels(17, 3));
}

TEST_F(TmpfsTempFolderTest, AJobLogsTheReasonAndNoPageIsReportedGood) {
  const fs::path out = fs::path(::testing::TempDir()) / "ie_tmpfs_job_out";
  fs::create_directories(out);
  const harness::LogCapture log;
  harness::FinishedJobCount = 0;
  harness::TJob job;
  job.FID = 0;
  job.FKSBH = "0";
  job.FSavePath = out.string();
  harness::ProcessJob(job);
  ASSERT_EQ(log.Lines.size(), 1u);
  EXPECT_TRUE(Mentions(log.Lines[0], std::string("Error:")) && Mentions(log.Lines[0], kNoSpace))
      << log.Lines[0];
  EXPECT_EQ(harness::FinishedJobCount.load(), 1);
  EXPECT_FALSE(fs::exists(harness::JobFileName(job)));
  fs::remove_all(out);
}

// A small real filesystem as the load test's output folder (the temporary
// folder stays where it was): the save comes up short on the file itself,
// which the job reports with its own line, as before the writers raised.
class TmpfsOutputFolderTest : public TmpfsTempFolderTest {
 protected:
  const char* MountOptions() const override { return "size=64k"; }
  void SetUp() override {
    TmpfsTempFolderTest::SetUp();
    GlobalSettings()->SetTempPath("");
  }
};

TEST_F(TmpfsOutputFolderTest, AJobWhoseFileDoesNotFitLogsThatItStoppedBeforeTheEnd) {
  const harness::LogCapture log;
  harness::FinishedJobCount = 0;
  harness::TJob job;
  job.FID = 7;
  job.FKSBH = "7";
  job.FSavePath = fDir.string();
  harness::ProcessJob(job);
  ASSERT_EQ(log.Lines.size(), 1u);
  const std::string expected =
      "Error:Saving \"" + harness::JobFileName(job) + "\" stopped before the end; the file is incomplete";
  // The system's reason follows the fixed text.
  EXPECT_EQ(log.Lines[0], expected + ": " + std::strerror(ENOSPC));
  EXPECT_EQ(harness::FinishedJobCount.load(), 1);
  fs::remove(harness::JobFileName(job));
}

TEST_F(StorageFaultsTest, AnAlphaValueWithoutStorageForTheChannelRaises) {
  TIEBitmap b(40, 30, ie24RGB);
  {
    const TIEScopedBitmapAllocators none(NoStorage());
    EXPECT_THROW(b.SetAlpha(3, 4, 17), EIEException);
    EXPECT_FALSE(b.HasAlphaChannel(false));
    EXPECT_EQ(b.Alpha(3, 4), 255);
  }
  // With storage back, the channel is made and keeps the value.
  b.SetAlpha(3, 4, 17);
  EXPECT_EQ(b.Alpha(3, 4), 17);
  EXPECT_EQ(b.Alpha(0, 0), 255);
}

}  // namespace

}  // namespace ie
