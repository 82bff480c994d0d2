/*
 * Tests of the image store that keeps each picture as one block in a temporary file (or in memory
 * when the second constructor argument is false): appending, reading back, lending bitmaps,
 * deleting and reusing space, and failing when the file cannot be made. Every test runs in a
 * temporary folder of its own, which must be empty when the test ends, so each store has to take
 * its file away when it is destroyed. Paint gives every row distinct bytes, and SamePixels
 * compares size, format and rows, so a misplaced or flipped row is caught.
 */
#include <imaging/image/virtual_image_list.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <imaging/image/global_settings.h>

#include "support/temp_folder_test.h"

namespace ie {

namespace fs = std::filesystem;
using testsupport::TTempFolderTest;

namespace {

// TearDown fails the test if any store file is still in the folder.
class VirtualImageListTest : public TTempFolderTest {};

// Every byte of row y is (y * 7 + x) & 0xFF, so rows are told apart.
void Paint(TIEBitmap& b) {
  for (int y = 0; y < b.Height(); ++y) {
    std::uint8_t* row = b.ScanLine(y);
    // x runs over Rowlen bytes, not pixels, so every byte of a row is written: for example, in row
    // 1 the byte at x = 300 is (7 + 300) & 0xFF = 51.
    for (int x = 0; x < b.Rowlen(); ++x) row[x] = static_cast<std::uint8_t>(y * 7 + x);
  }
}

bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  // Only the first RowLength bytes of each row are compared (width times bit count, rounded up to
  // 32 bits), so bytes past that length are ignored.
  const auto n = static_cast<std::size_t>(RowLength(a.Width(), a.BitCount(), 32));
  for (int y = 0; y < a.Height(); ++y) {
    // Row y of a is copied out before b.ScanLine is called, so the comparison does not rely on a's
    // row pointer staying valid across another ScanLine call.
    std::vector<std::uint8_t> ra(a.ScanLine(y), a.ScanLine(y) + n);
    if (std::memcmp(ra.data(), b.ScanLine(y), n) != 0) return false;
  }
  return true;
}

TEST_F(VirtualImageListTest, OnePageGrowsTheFileByItsBlockBottomRowFirst) {
  TIEVirtualImageList store("ILIST", true);
  EXPECT_TRUE(store.IsAllocated());
  EXPECT_EQ(store.ImageCount(), 0);
  // A new disk store starts with a file of 262144 bytes before any image is added.
  EXPECT_EQ(store.FileSize(), 262144);
  EXPECT_NE(store.FileName().find("/ILIST-"), std::string::npos);

  TIEBitmap page(3000, 2000, ie24RGB);
  Paint(page);
  const PIEVirtualImage image = store.AddIEBitmapNoMap(page);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->position, 0);
  // 3000 pixels times 3 bytes is 9000 bytes per row; 9000 times 2000 rows is 18000000. The file
  // grows by exactly that block: 262144 + 18000000 = 18262144.
  EXPECT_EQ(image->size, 18000000);
  EXPECT_EQ(store.AllocationBlock(), 18000000);
  EXPECT_EQ(store.FileSize(), 18262144);
  EXPECT_EQ(store.InsertionPosition(), 18000000);
  EXPECT_EQ(store.ImagesInMemory(), 0) << "appending maps nothing";

  // The origin is set to top-left first, so the check below shows the store overwrote it.
  TIEBitmapOrigin origin = ieboTOPLEFT;
  const std::uint8_t* bits = store.GetImageBits(image, origin);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(origin, ieboBOTTOMLEFT);
  // The block is stored bottom row first: its first 9000 bytes are row 1999, and its last 9000
  // bytes, at offset 9000 * 1999, are row 0.
  EXPECT_EQ(0, std::memcmp(bits, page.ScanLine(1999), 9000));
  EXPECT_EQ(0, std::memcmp(bits + 9000 * 1999, page.ScanLine(0), 9000));

  TIEBitmap copy;
  store.CopyToIEBitmap(image, copy);
  EXPECT_TRUE(SamePixels(page, copy));
}

TEST_F(VirtualImageListTest, PaletteAndAlphaTravelWithTheBlock) {
  for (const bool disk : {true, false}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    TIEVirtualImageList store("ILIST", disk);
    TIEBitmap src(10, 10, ie8p);
    Paint(src);
    for (int i = 0; i < 256; ++i)
      src.SetPalette(i, TRGB{static_cast<std::uint8_t>(i), 1, static_cast<std::uint8_t>(255 - i)});
    src.AlphaChannel()->Fill(0);
    src.SetAlpha(3, 4, 99);
    src.AlphaChannel()->SetFull(false);
    for (const bool mapped : {false, true}) {
      SCOPED_TRACE(mapped ? "AddIEBitmap" : "AddIEBitmapNoMap");
      const PIEVirtualImage image = mapped ? store.AddIEBitmap(src) : store.AddIEBitmapNoMap(src);
      // Each 10-pixel 8-bit row is padded from 10 to 12 bytes. The block holds 10 pixel rows, a
      // 768-byte palette (256 entries of 3 bytes), one more byte, and 10 alpha rows of the same
      // length.
      EXPECT_EQ(image->size, 10 * 12 + 768 + 1 + 10 * 12);
      TIEBitmap out;
      store.CopyToIEBitmap(image, out);
      EXPECT_TRUE(SamePixels(src, out));
      EXPECT_EQ(out.GetPalette(200), src.GetPalette(200));
      ASSERT_TRUE(out.HasAlphaChannel(false));
      EXPECT_EQ(out.Alpha(3, 4), 99);
      EXPECT_EQ(out.Alpha(4, 3), 0);
      TIEBitmapOrigin origin;
      EXPECT_NE(store.GetAlphaBits(image, origin), nullptr);
      EXPECT_EQ(store.GetImagePalette(image)[200], src.GetPalette(200));
    }
  }
}

TEST_F(VirtualImageListTest, CopyOutReusesTheTargetAndDropsItsAlpha) {
  TIEVirtualImageList store("ILIST", true);
  TIEBitmap src(40, 30, ie24RGB);
  Paint(src);
  const PIEVirtualImage image = store.AddIEBitmapNoMap(src);

  TIEBitmap target(40, 30, ie24RGB);
  target.Fill(0);
  target.AlphaChannel()->Fill(7);
  const std::uint8_t* storage = target.Memory();
  store.CopyToIEBitmap(image, target);
  // The target already has the source's size and format, so its pixel storage is reused rather
  // than replaced. Its alpha channel is dropped because the source has none.
  EXPECT_EQ(target.Memory(), storage) << "same size and format: storage kept";
  EXPECT_TRUE(SamePixels(src, target));
  EXPECT_FALSE(target.HasAlphaChannel(false));
}

// A copy whose bitmap gets no storage raises instead of handing back an
// empty bitmap as the image (a list would store or save it as the picture).
TEST_F(VirtualImageListTest, CopyOutWithoutStorageRaises) {
  // A stored picture is copied from its block; a lent one from the bitmap
  // lent out. Neither may hand back an empty bitmap as the picture.
  for (const bool lent : {false, true}) {
    SCOPED_TRACE(lent ? "lent" : "stored");
    TIEVirtualImageList store("ILIST", true);
    TIEBitmap src(40, 30, ie24RGB);
    Paint(src);
    const PIEVirtualImage image = store.AddIEBitmapNoMap(src);
    if (lent) {
      // GetBitmap lends the image out, so the copy below comes from the lent bitmap. It is
      // released again at the end of the loop.
      ASSERT_NE(store.GetBitmap(image), nullptr);
    }

    TIEBitmap target;
    {
      TIEBitmapAllocators refuse = TIEBitmapAllocators::Default();
      refuse.Block = [](TIEMemoryAllocator, std::uint64_t) -> void* { return nullptr; };
      refuse.Fragment = [](std::uint64_t) -> void* { return nullptr; };
      refuse.File = [](TIEFileBuffer&, std::int64_t) { return false; };
      // While the scope lives, every allocator refuses. After it closes, the same copy succeeds,
      // which shows the failed copy changed nothing in the store.
      const TIEScopedBitmapAllocators scope(std::move(refuse));
      EXPECT_THROW(store.CopyToIEBitmap(image, target), EIEException);
      EXPECT_TRUE(target.IsEmpty());
    }
    store.CopyToIEBitmap(image, target);
    EXPECT_TRUE(SamePixels(src, target));
    if (lent) store.ReleaseBitmapByImage(image, false);
  }
}

TEST_F(VirtualImageListTest, MappingLimitEvictsTheLeastRecentlyUsed) {
  TIEVirtualImageList store("ILIST", true);
  store.SetMaxImagesInMemory(1);
  std::vector<std::unique_ptr<TIEBitmap>> sources;
  std::vector<PIEVirtualImage> images;
  for (int i = 0; i < 3; ++i) {
    // Each image has a different width, so handing back the wrong image makes SamePixels fail.
    sources.push_back(std::make_unique<TIEBitmap>(20 + i, 10, ie8g));
    Paint(*sources.back());
    images.push_back(store.AddIEBitmapNoMap(*sources.back()));
  }
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 3; ++i) {
      TIEBitmap out;
      store.CopyToIEBitmap(images[i], out);
      EXPECT_TRUE(SamePixels(*sources[i], out)) << "image " << i;
      EXPECT_LE(store.ImagesInMemory(), 2);
    }
  EXPECT_EQ(store.ImagesInMemory(), 2);
}

TEST_F(VirtualImageListTest, DeletedRegionsAreReusedAndTheLastDeleteResetsTheFile) {
  TIEVirtualImageList store("ILIST", true);
  TIEBitmap big(100, 100, ie24RGB), small(10, 10, ie24RGB);
  Paint(big);
  Paint(small);
  const PIEVirtualImage first = store.AddIEBitmapNoMap(big);
  const PIEVirtualImage second = store.AddIEBitmapNoMap(big);
  // A 100 by 100 24-bit page is 300 bytes per row times 100 rows, which is 30000 bytes, so the
  // second page starts at 30000.
  EXPECT_EQ(second->position, 30000);
  store.Delete(first);
  EXPECT_EQ(store.ImageCount(), 1);
  EXPECT_EQ(store.FindImageIndex(second), 0);
  const PIEVirtualImage reused = store.AddIEBitmapNoMap(small);
  // The freed range from 0 to 30000 takes the small page. The insertion position stays at the end
  // of the second page.
  EXPECT_EQ(reused->position, 0) << "first fit in the freed region";
  EXPECT_EQ(store.InsertionPosition(), 60000);
  TIEBitmap out;
  store.CopyToIEBitmap(second, out);
  EXPECT_TRUE(SamePixels(big, out));
  store.CopyToIEBitmap(reused, out);
  EXPECT_TRUE(SamePixels(small, out));

  store.Delete(second);
  store.Delete(reused);
  EXPECT_EQ(store.ImageCount(), 0);
  // Deleting the last image puts the insertion position back at 0 and shrinks the file to one
  // allocation block.
  EXPECT_EQ(store.InsertionPosition(), 0);
  EXPECT_EQ(store.FileSize(), store.AllocationBlock());
  EXPECT_EQ(store.StoreSize(), store.AllocationBlock());
}

TEST_F(VirtualImageListTest, BorrowingTwiceSharesOneBitmapUntilBothReleases) {
  TIEVirtualImageList store("ILIST", true);
  TIEBitmap src(16, 8, ie8g);
  Paint(src);
  const PIEVirtualImage image = store.AddIEBitmapNoMap(src);
  TIEBitmap* a = store.GetBitmap(image);
  TIEBitmap* b = store.GetBitmap(image);
  ASSERT_NE(a, nullptr);
  // Lending the same image twice hands back the same bitmap, and the image stays lent until both
  // loans are returned.
  EXPECT_EQ(a, b);
  EXPECT_TRUE(image->onLoan);
  EXPECT_TRUE(SamePixels(src, *a));

  a->SetPixels_ie8(0, 0, 42);
  // This release writes the bitmap back, but one loan is still open, so the image stays lent. The
  // 42 written before it is read back after the second release, which passes false.
  store.ReleaseBitmap(a, true);
  EXPECT_TRUE(image->onLoan);
  EXPECT_EQ(store.GetImageWidth(image), 16);
  store.ReleaseBitmapByImage(image, false);
  EXPECT_FALSE(image->onLoan);
  TIEBitmap out;
  store.CopyToIEBitmap(image, out);
  EXPECT_EQ(out.Pixels_ie8(0, 0), 42);
}

TEST_F(VirtualImageListTest, WritingBackAnotherFormatOfTheSameDepthReallocates) {
  TIEVirtualImageList store("ILIST", true);
  TIEBitmap gray(12, 6, ie8g);
  Paint(gray);
  const PIEVirtualImage image = store.AddIEBitmapNoMap(gray);
  TIEBitmap paletted(12, 6, ie8p);
  Paint(paletted);
  paletted.SetPalette(5, TRGB{1, 2, 3});
  store.CopyFromIEBitmap(image, paletted);
  EXPECT_EQ(image->pixelFormat, ie8p);
  // Both formats are 8 bits deep, but the paletted block also carries 768 palette bytes, so it
  // needs 6 * 12 + 768 = 840 bytes and gets a new region.
  EXPECT_EQ(image->size, 6 * 12 + 768);
  TIEBitmap out;
  store.CopyToIEBitmap(image, out);
  EXPECT_TRUE(SamePixels(paletted, out));
  EXPECT_EQ(out.GetPalette(5), (TRGB{1, 2, 3}));
}

// A store without its file must not keep images as black rows: the append
// fails with the system's reason and keeps nothing; a later append, once the
// folder exists, gets a file and keeps the picture.
TEST_F(VirtualImageListTest, MissingTempFolderMakesTheAppendFailWithTheReason) {
  GlobalSettings()->SetTempPath((fDir / "missing/").string());
  TIEVirtualImageList store("ILIST", true);
  // The folder does not exist, so the store has no file yet and the first append must raise.
  EXPECT_FALSE(store.IsAllocated());
  TIEBitmap src(8, 8, ie24RGB);
  Paint(src);
  try {
    store.AddIEBitmapNoMap(src);
    FAIL() << "the append succeeded without a file";
  } catch (const EIEException& e) {
    EXPECT_NE(std::string(e.what()).find("missing/ILIST-"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  EXPECT_EQ(store.ImageCount(), 0);

  fs::create_directory(fDir / "missing");
  const PIEVirtualImage image = store.AddIEBitmapNoMap(src);
  EXPECT_TRUE(store.IsAllocated());
  TIEBitmap out;
  store.CopyToIEBitmap(image, out);
  EXPECT_TRUE(SamePixels(src, out));
  fs::remove(fDir / "missing");
}

TEST_F(VirtualImageListTest, QueriesAnswerForForeignAndMissingImages) {
  // This store keeps its blocks in memory. An image it does not hold gives index -1, width 0 and
  // no bitmap, and deleting it leaves the count at 1.
  TIEVirtualImageList store("ILIST", false);
  TIEBitmap src(4, 4, ie24RGB);
  const PIEVirtualImage image = store.AddIEBitmapNoMap(src);
  TIEVirtualImage stranger;
  EXPECT_EQ(store.GetImageFromIndex(0), image);
  EXPECT_EQ(store.GetImageFromIndex(-1), nullptr);
  EXPECT_EQ(store.GetImageFromIndex(1), nullptr);
  EXPECT_EQ(store.FindImageIndex(&stranger), -1);
  EXPECT_EQ(store.GetImageWidth(&stranger), 0);
  EXPECT_EQ(store.GetBitmap(&stranger), nullptr);
  store.Delete(&stranger);
  EXPECT_EQ(store.ImageCount(), 1);
  store.SetImageIdentifier(image, "page one");
  EXPECT_EQ(store.GetImageByIdentifier("page one"), image);
  EXPECT_EQ(store.GetImageByIdentifier("page two"), nullptr);
  EXPECT_EQ(store.GetImagePixelFormat(image), ie24RGB);
  EXPECT_EQ(store.GetImageBitCount(image), 24);
}

TEST_F(VirtualImageListTest, PrepareSpaceForGrowsTheFileOnce) {
  TIEVirtualImageList store("ILIST", true);
  store.PrepareSpaceFor(100, 100, 24, 3);
  // One call reserves room for three 30000-byte pages. The three appends then fit in that room, so
  // the file size stays where it was.
  EXPECT_EQ(store.FileSize(), 262144 + 3 * 30000);
  TIEBitmap src(100, 100, ie24RGB);
  for (int i = 0; i < 3; ++i) store.AddIEBitmapNoMap(src);
  EXPECT_EQ(store.FileSize(), 262144 + 3 * 30000);
}

}  // namespace

}  // namespace ie
