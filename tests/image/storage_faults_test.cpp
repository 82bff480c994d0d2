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
    if (::mount("tmpfs", fDir.c_str(), "tmpfs", 0, "size=8m") != 0) {
      const int err = errno;
      fs::remove(fDir);
      fDir.clear();
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(err);
    }
    fMounted = true;
    GlobalSettings()->SetTempPath(fDir.string() + "/");
  }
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

}  // namespace

}  // namespace ie
