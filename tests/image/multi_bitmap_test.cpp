/*
 * Tests the multi-image list, which copies each added bitmap into its image store and keeps a
 * matching list of per-image parameter sets. A parameter set is filled only when asked for, or
 * when the source bitmap already carries parameters. The tests drive the list through append,
 * insert, set, delete, move and swap. They then read each picture back with CopyToIEBitmap and
 * compare it byte by byte with its source through SamePixels. Lent bitmaps are handed back with
 * ReleaseBitmap, and the list's disk store is expected inside the fixture's temporary folder.
 */
#include <imaging/image/multi_bitmap.h>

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

// Adds nothing to the temporary-folder fixture; its fDir is the folder in which a new list's disk
// store must appear, as the first test checks.
class MultiBitmapTest : public TTempFolderTest {};

// Writes seed + 5*y + x, truncated to 8 bits, into every one of the Rowlen bytes of each row, so
// each row and each seed gets a distinct pattern whatever the pixel format; for example seed 40, y
// 1, x 2 gives 47.
void Paint(TIEBitmap& b, int seed) {
  for (int y = 0; y < b.Height(); ++y) {
    std::uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < b.Rowlen(); ++x) row[x] = static_cast<std::uint8_t>(seed + y * 5 + x);
  }
}

// Compares only the bytes RowLength gives for the width and bit count with 32-bit row alignment,
// so padding after the last pixel is ignored; size and format must match before any row is read.
bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  const auto n = static_cast<std::size_t>(RowLength(a.Width(), a.BitCount(), 32));
  for (int y = 0; y < a.Height(); ++y) {
    // Row a is copied out before b's ScanLine is called.
    const std::vector<std::uint8_t> ra(a.ScanLine(y), a.ScanLine(y) + n);
    if (std::memcmp(ra.data(), b.ScanLine(y), n) != 0) return false;
  }
  return true;
}

// A fresh list already has its disk store allocated under fDir with a name starting ILIST-, the
// expected file size and a limit of 100 images held in memory.
TEST_F(MultiBitmapTest, NewListIsEmptyWithItsStoreReady) {
  TIEMultiBitmap list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.ParamsList().Count(), 0);
  EXPECT_FALSE(list.Modified());
  EXPECT_TRUE(list.ImageList().IsAllocated());
  EXPECT_EQ(list.ImageList().FileSize(), 262144);
  EXPECT_EQ(list.ImageList().FileName().rfind(fDir.string() + "/ILIST-", 0), 0u);
  EXPECT_EQ(list.ImageList().MaxImagesInMemory(), 100);
  // Params on an index with no image returns null instead of creating a set.
  EXPECT_EQ(list.Params(0), nullptr);
}

TEST_F(MultiBitmapTest, AppendKeepsACopyAndCreatesNoParameterSet) {
  TIEMultiBitmap list;
  int changes = 0;
  // Counts notifications and checks that the sender is the list itself.
  list.OnChanged = [&](TIECustomMultiBitmap* sender, int) {
    EXPECT_EQ(sender, &list);
    ++changes;
  };
  auto page = std::make_unique<TIEBitmap>(300, 200, clWhite, 255);
  page->SetPixels(10, 10, clRed);
  TIEBitmap reference(*page);
  EXPECT_EQ(list.AppendImage(*page), 0);
  page.reset();  // the list holds no reference

  EXPECT_EQ(list.Count(), 1);
  // The parameter list grows with the image list, but the slot stays unfilled because the page's
  // own Params were never touched.
  EXPECT_EQ(list.ParamsList().Count(), 1);
  EXPECT_FALSE(list.ParamsList().IsFilled(0));
  EXPECT_TRUE(list.Modified());
  EXPECT_EQ(changes, 2);  // the insertion, then the pixels
  EXPECT_EQ(list.ImageWidth(0), 300);
  EXPECT_EQ(list.ImageHeight(0), 200);
  EXPECT_EQ(list.ImageOriginalWidth(0), 300);
  EXPECT_EQ(list.ImagePixelFormat(0), ie24RGB);

  // out starts with an alpha channel so the test can show that the copy removes it, since the
  // stored image has none.
  TIEBitmap out(300, 200, ie24RGB);
  out.AlphaChannel();
  list.CopyToIEBitmap(0, out);
  EXPECT_TRUE(SamePixels(reference, out));
  // clRed reads back as TRGB{0, 0, 255}, with red in the last component.
  EXPECT_EQ(out.Pixels(10, 10), (TRGB{0, 0, 255}));
  EXPECT_FALSE(out.HasAlphaChannel(false));
}

// Params creates a set on the first request for an index and returns the same pointer afterwards.
// A later set copies the first set's compression fields (compression and JPEG quality) but no
// other field, so DpiX stays at the 300 default.
TEST_F(MultiBitmapTest, ParameterSetsAreMadeOnDemandAndInheritCompression) {
  TIEMultiBitmap list;
  TIEBitmap page(8, 8, ie24RGB);
  list.AppendImage(page);
  list.AppendImage(page);
  TIOParams* first = list.Params(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->TIFF_Compression(), ioTIFF_UNCOMPRESSED);
  EXPECT_EQ(list.Params(0), first);
  // One past the end and negative indexes both return null.
  EXPECT_EQ(list.Params(2), nullptr);
  EXPECT_EQ(list.Params(-1), nullptr);
  first->SetTIFF_Compression(ioTIFF_JPEG);
  first->SetTIFF_JPEGQuality(55);
  first->SetDpiX(123);
  TIOParams* second = list.Params(1);
  EXPECT_EQ(second->TIFF_Compression(), ioTIFF_JPEG);
  EXPECT_EQ(second->TIFF_JPEGQuality(), 55);
  EXPECT_EQ(second->DpiX(), 300) << "only compression settings are inherited";
}

// Touching a bitmap's own Params before appending fills the slot at once with a copy of those
// values.
TEST_F(MultiBitmapTest, BitmapParametersComeAlongWhenItHasThem) {
  TIEMultiBitmap list;
  TIEBitmap page(8, 8, ie24RGB);
  page.Params().SetTIFF_JPEGQuality(33);
  list.AppendImage(page);
  ASSERT_TRUE(list.ParamsList().IsFilled(0));
  EXPECT_EQ(list.Params(0)->TIFF_JPEGQuality(), 33);
}

// Each refused copy throws with the message shown, and out keeps its 2 x 3 24-bit shape.
TEST_F(MultiBitmapTest, CopyOutRefusesBadIndexesAndEmptyEntries) {
  TIEMultiBitmap list;
  TIEBitmap page(5, 5, ie8g);
  list.AppendImage(page);
  // With no argument an entry is added without a bitmap, which is the entry index 1 refers to.
  list.AppendImage();
  TIEBitmap out(2, 3, ie24RGB);
  struct Case {
    int idx;
    const char* message;
  } const cases[] = {
      {2, "Index out of bounds (2)"}, {-1, "Index out of bounds (-1)"}, {1, "Bitmap is unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idx);
    try {
      list.CopyToIEBitmap(c.idx, out);
      ADD_FAILURE() << "no exception";
    } catch (const EIEException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(out.Width(), 2);
    EXPECT_EQ(out.PixelFormat(), ie24RGB);
  }
}

// Each parameter set is tagged with its image's starting position, so the final order can be
// checked on both pixels and parameters.
TEST_F(MultiBitmapTest, DeleteMoveAndSwapKeepImagesAndParametersInStep) {
  TIEMultiBitmap list;
  std::vector<std::unique_ptr<TIEBitmap>> pages;
  for (int i = 0; i < 4; ++i) {
    pages.push_back(std::make_unique<TIEBitmap>(10 + i, 4, ie8g));
    Paint(*pages.back(), i * 40);
    list.AppendImage(*pages.back());
    // The tag is written right after each append, while index i is the last entry.
    list.Params(i)->SetTIFF_ImageIndex(i);
  }
  list.DeleteImage(1);    // 0 2 3
  list.MoveImage(0, 2);   // 2 3 0
  list.SwapImages(0, 1);  // 3 2 0
  const int expected[] = {3, 2, 0};
  ASSERT_EQ(list.Count(), 3);
  ASSERT_EQ(list.ParamsList().Count(), 3);
  TIEBitmap out;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list.Params(i)->TIFF_ImageIndex(), expected[i]);
    list.CopyToIEBitmap(i, out);
    EXPECT_TRUE(SamePixels(*pages[static_cast<std::size_t>(expected[i])], out));
  }
  // An out-of-range delete is ignored without throwing.
  list.DeleteImage(7);
  EXPECT_EQ(list.Count(), 3);
}

// Exercises the parameter list on its own: slots are tagged with their starting positions and
// order() reads the tags back.
TEST_F(MultiBitmapTest, ParameterSlotOperations) {
  TIOMultiParams p;
  p.Allocate(5);
  for (int i = 0; i < 5; ++i) p.GetParams(i)->SetTIFF_ImageIndex(i);
  const auto order = [&p] {
    std::vector<int> v;
    for (int i = 0; i < p.Count(); ++i) v.push_back(p.GetParams(i)->TIFF_ImageIndex());
    return v;
  };
  // Moving the group {3, 4} to index 0 keeps its order: 0 1 2 3 4 becomes 3 4 0 1 2.
  p.UpdateEx(iepuMoveGroup, -1, 0, {3, 4});
  EXPECT_EQ(order(), (std::vector<int>{3, 4, 0, 1, 2}));
  TIEUpdateParamsOp op;
  int idx, ex;
  // After a probe with true, the next probe reports iepuNone.
  p.IE_ProbeLastOperation(op, idx, ex, true);
  EXPECT_EQ(op, iepuMoveGroup);
  p.IE_ProbeLastOperation(op, idx, ex, false);
  EXPECT_EQ(op, iepuNone);
  // A target past the end, 99, sends slot 0 to the end: 3 4 0 1 2 becomes 4 0 1 2 3.
  p.UpdateEx(iepuMove, 0, 99);
  EXPECT_EQ(order(), (std::vector<int>{4, 0, 1, 2, 3}));
  // Swapping the two ends turns 4 0 1 2 3 into 3 0 1 2 4.
  p.UpdateEx(iepuSwap, 0, 4);
  EXPECT_EQ(order(), (std::vector<int>{3, 0, 1, 2, 4}));
  // The inserted slot at 1 is unfilled; deleting it restores the previous order, and deleting
  // index 9 is ignored.
  p.UpdateEx(iepuInsert, 1, -1);
  EXPECT_FALSE(p.IsFilled(1));
  p.UpdateEx(iepuDelete, 1, -1);
  p.UpdateEx(iepuDelete, 9, -1);
  EXPECT_EQ(order(), (std::vector<int>{3, 0, 1, 2, 4}));

  TIOMultiParams copy;
  // Assign makes separate set objects holding the same values; a null source throws.
  copy.Assign(&p);
  EXPECT_EQ(copy.Count(), 5);
  EXPECT_EQ(copy.GetParams(0)->TIFF_ImageIndex(), 3);
  EXPECT_NE(copy.GetParams(0), p.GetParams(0));
  EXPECT_THROW(copy.Assign(nullptr), EIEException);
  p.GetParams(0)->SetTIFF_Compression(ioTIFF_LZW);
  // Slot 0's compression is copied to the other slots, checked here on slot 4.
  p.DuplicateCompressionInfo(true);
  EXPECT_EQ(p.GetParams(4)->TIFF_Compression(), ioTIFF_LZW);
  p.Clear();
  EXPECT_EQ(p.Count(), 0);
}

// A lent bitmap is the same object on repeated GetTIEBitmap calls and carries the entry's
// parameter set.
TEST_F(MultiBitmapTest, BorrowedBitmapWritesBackWithItsParameters) {
  TIEMultiBitmap list;
  TIEBitmap page(6, 6, ie24RGB);
  Paint(page, 1);
  list.AppendImage(page);
  list.Params(0)->SetTIFF_JPEGQuality(42);
  TIEBitmap* lent = list.GetTIEBitmap(0);
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(list.GetTIEBitmap(0), lent);
  EXPECT_EQ(lent->Params().TIFF_JPEGQuality(), 42);
  lent->SetPixels(1, 1, clRed);
  // Releasing with true stores the red pixel; the later release with false does not undo it.
  list.ReleaseBitmap(0, true);
  list.ReleaseBitmap(0, false);
  TIEBitmap out;
  list.CopyToIEBitmap(0, out);
  EXPECT_EQ(out.Pixels(1, 1), (TRGB{0, 0, 255}));
  // Lending an index with no image gives null.
  EXPECT_EQ(list.GetTIEBitmap(3), nullptr);
}

// An image's own lent bitmap put back with SetImage (or put into another
// entry) is read before the old picture goes: the entry gets exactly that
// picture, the other entries keep theirs, and nothing reads freed memory.
TEST_F(MultiBitmapTest, ALentBitmapPutBackWithSetImageReplacesThePicture) {
  struct Case {
    const char* what;
    int lentFrom;
    int setInto;
    bool changeFirst;
  };
  constexpr Case kCases[] = {
      // what                            from  into  change
      {"its own lent bitmap, unchanged", 0, 0, false},
      {"its own lent bitmap, changed", 0, 0, true},
      {"another image's lent bitmap", 1, 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TIEMultiBitmap list;
    TIEBitmap a(7, 5, ie24RGB), b(4, 9, ie8g);
    Paint(a, 1);
    Paint(b, 2);
    list.AppendImage(a);
    list.AppendImage(b);
    TIEBitmap* lent = list.GetTIEBitmap(c.lentFrom);
    ASSERT_NE(lent, nullptr);
    if (c.changeFirst) lent->SetPixels(1, 1, clRed);
    // expected is taken before SetImage, so it holds the picture exactly as lent.
    TIEBitmap expected(*lent);
    list.SetImage(c.setInto, *lent);
    // The other image's lent bitmap is still out and is handed back without writing back.
    if (c.lentFrom != c.setInto) list.ReleaseBitmap(c.lentFrom, false);
    list.ReleaseBitmap(c.setInto, false);  // nothing is lent from the new picture
    ASSERT_EQ(list.Count(), 2);
    TIEBitmap out;
    list.CopyToIEBitmap(c.setInto, out);
    EXPECT_TRUE(SamePixels(out, expected));
    // With two images, 1 - setInto is the untouched one, which must still match its source.
    const int other = 1 - c.setInto;
    list.CopyToIEBitmap(other, out);
    EXPECT_TRUE(SamePixels(out, other == 0 ? a : b));
  }
}

// Switching the cache off clears both images and parameter sets; appending afterwards starts again
// at index 0.
TEST_F(MultiBitmapTest, SwitchingTheCacheToMemoryEmptiesTheList) {
  TIEMultiBitmap list;
  TIEBitmap page(4, 4, ie24RGB);
  list.AppendImage(page);
  list.SetImageCacheUseDisk(false);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.ParamsList().Count(), 0);
  EXPECT_EQ(list.AppendImage(page), 0);
  TIEBitmap out;
  list.CopyToIEBitmap(0, out);
  EXPECT_EQ(out.Width(), 4);

  // Passing false to the constructor builds a memory-only list that starts unmodified.
  TIEMultiBitmap inMemory(false);
  EXPECT_FALSE(inMemory.ImageCacheUseDisk());
  EXPECT_FALSE(inMemory.Modified());
}

// A setter on an existing index notifies OnChanged with that index. On a missing index the getters
// return defaults (tag -1, width 0, null dictionary), and setters are ignored.
TEST_F(MultiBitmapTest, PerImagePropertiesIgnoreBadIndexes) {
  TIEMultiBitmap list;
  list.AppendImage();
  int notified = -2;
  list.OnChanged = [&](TIECustomMultiBitmap*, int idx) { notified = idx; };
  list.SetImageBackground(0, clRed);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(list.ImageBackground(0), clRed);
  list.SetImageHash(0, "h");
  list.SetImageDelayTime(0, 1.5);
  EXPECT_EQ(list.ImageHash(0), "") << "a change clears the cached hash";
  list.SetImageTag(0, 9);
  (*list.ImageDictionary(0))["k"] = "v";
  EXPECT_EQ(list.ImageTag(0), 9);
  EXPECT_EQ(list.ImageTag(5), -1);
  EXPECT_EQ(list.ImageWidth(5), 0);
  EXPECT_EQ(list.ImageDictionary(5), nullptr);
  list.SetImageTag(5, 1);
  list.SetModified(false);
  EXPECT_FALSE(list.Modified());
  list.LockUpdate();
  list.UnlockUpdate();
  // An extra UnlockUpdate keeps the depth at 0 instead of going negative.
  list.UnlockUpdate();
  EXPECT_EQ(list.LockUpdateDepth(), 0);
  // A negative insert position throws instead of being ignored.
  EXPECT_THROW(list.InsertImage(-1), EIEException);
}

// A rectangle of a bitmap: every format keeps its pixels (read back through
// the format-independent Pixels), 1-bit rows start at any bit, the palette
// and the alpha channel come along, and the rectangle is clipped.
TEST_F(MultiBitmapTest, RectangleOfABitmapIsStoredWithItsPaletteAlphaAndParameters) {
  struct Case {
    TIEPixelFormat format;
    TRect rect;
    int w, h;
  };
  // Rectangles are Left, Top, Right, Bottom, with the right and bottom edges excluded: {3, 2, 16,
  // 7} gives 13 x 5 and {5, 1, 40, 40} clips to 15 x 8.
  const Case cases[] = {
      {ie1g, {3, 2, 16, 7}, 13, 5},
      {ie8p, {1, 0, 9, 4}, 8, 4},
      {ie24RGB, {5, 1, 40, 40}, 15, 8},  // clipped to 20 x 9
      {ie48RGB, {0, 0, 20, 9}, 20, 9},
  };
  for (const Case& c : cases) {
    TIEBitmap src(20, 9, c.format);
    Paint(src, 11);
    // Only the paletted case gets a palette, and only the 24-bit case gets alpha and parameters,
    // so only that slot should end up filled.
    if (c.format == ie8p)
      for (int i = 0; i < 256; ++i) src.SetPalette(i, TRGB{static_cast<std::uint8_t>(i), 7, 200});
    if (c.format == ie24RGB) {
      for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 20; ++x) src.SetAlpha(x, y, static_cast<std::uint8_t>(x * 10 + y));
      src.Params().SetTIFF_Compression(ioTIFF_LZW);
    }
    TIEMultiBitmap list;
    ASSERT_EQ(list.AppendImage(src, c.rect), 0);
    TIEBitmap out;
    list.CopyToIEBitmap(0, out);
    ASSERT_EQ(out.Width(), c.w) << c.format;
    ASSERT_EQ(out.Height(), c.h);
    ASSERT_EQ(out.PixelFormat(), c.format);
    EXPECT_EQ(list.ImageOriginalWidth(0), c.w);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        // Each output pixel equals the source pixel offset by the rectangle's top-left corner; for
        // ie1g the rows start at bit 3.
        ASSERT_EQ(out.Pixels(x, y), src.Pixels(x + c.rect.Left, y + c.rect.Top)) << c.format << " " << x;
        if (c.format == ie24RGB) {
          ASSERT_EQ(out.Alpha(x, y), src.Alpha(x + c.rect.Left, y + c.rect.Top));
        }
      }
    EXPECT_EQ(out.HasAlphaChannel(false), c.format == ie24RGB);
    // Only the 24-bit source touched its Params, so only its slot is filled and carries LZW.
    EXPECT_EQ(list.ParamsList().IsFilled(0), c.format == ie24RGB);
    if (c.format == ie24RGB) {
      EXPECT_EQ(list.Params(0)->TIFF_Compression(), ioTIFF_LZW);
    }

    // The same rectangle replaces another image, or goes in before it.
    ASSERT_EQ(list.AppendImage(4, 4, ie24RGB), 1);
    // SetImage resizes entry 1 to the rectangle, and InsertImage at 0 returns 0 and pushes the
    // rest back.
    list.SetImage(1, src, c.rect);
    EXPECT_EQ(list.ImageWidth(1), c.w);
    EXPECT_EQ(list.InsertImage(0, src, c.rect), 0);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.ImageHeight(0), c.h);
  }
}

// The four rectangles start at the right edge, have zero width, lie entirely at negative
// coordinates, or have right and bottom before left and top; each throws and leaves the list empty
// and unmodified.
TEST_F(MultiBitmapTest, ARectangleOutsideTheBitmapIsRefusedAndChangesNothing) {
  TIEBitmap src(10, 10, ie24RGB);
  TIEMultiBitmap list;
  for (const TRect r : {TRect{10, 0, 20, 5}, TRect{3, 3, 3, 8}, TRect{-5, -5, 0, 0}, TRect{5, 5, 2, 2}}) {
    EXPECT_THROW(list.AppendImage(src, r), EIEException);
    EXPECT_EQ(list.Count(), 0);
  }
  EXPECT_FALSE(list.Modified());
}

// Another list: images, information fields and made parameter sets come
// along in order, also when the list is inserted into itself.
TEST_F(MultiBitmapTest, AnotherListIsInsertedWithItsFieldsAndParameterSets) {
  // Source images are tagged 100 + i, with dictionary key k set to i, so their copies can be
  // traced.
  TIEMultiBitmap source;
  for (int i = 0; i < 3; ++i) {
    TIEBitmap b(6 + i, 4, ie24RGB);
    Paint(b, 40 * i);
    source.AppendImage(b);
    source.SetImageTag(i, 100 + i);
    (*source.ImageDictionary(i))["k"] = std::to_string(i);
  }
  source.SetImageDelayTime(2, 1.5);
  source.Params(1)->SetTIFF_JPEGQuality(42);

  TIEMultiBitmap list;
  list.AppendImage(3, 3, ie8g);
  list.AppendImage(3, 3, ie8g);
  // Inserting a list returns the index of its first inserted image.
  EXPECT_EQ(list.InsertImage(1, source), 1);
  ASSERT_EQ(list.Count(), 5);
  // -2 marks the list's own 8-bit gray images around the three inserted ones.
  const int tags[] = {-2, 100, 101, 102, -2};
  TIEBitmap a, b;
  for (int i = 0; i < 5; ++i) {
    if (tags[i] < 0) {
      EXPECT_EQ(list.ImagePixelFormat(i), ie8g);
      continue;
    }
    const int k = tags[i] - 100;
    EXPECT_EQ(list.ImageTag(i), tags[i]);
    EXPECT_EQ((*list.ImageDictionary(i))["k"], std::to_string(k));
    list.CopyToIEBitmap(i, a);
    source.CopyToIEBitmap(k, b);
    EXPECT_TRUE(SamePixels(a, b)) << i;
  }
  EXPECT_DOUBLE_EQ(list.ImageDelayTime(3), 1.5);
  // Source image 0 never made a set, so its copy's slot stays unfilled, while source set 1 arrives
  // at index 2.
  EXPECT_FALSE(list.ParamsList().IsFilled(1));
  ASSERT_TRUE(list.ParamsList().IsFilled(2));
  EXPECT_EQ(list.Params(2)->TIFF_JPEGQuality(), 42);
  // The copies are the list's own.
  (*source.ImageDictionary(0))["k"] = "changed";
  EXPECT_EQ((*list.ImageDictionary(1))["k"], "0");

  // Into itself at 1: A B C becomes A A B C B C.
  EXPECT_EQ(source.InsertImage(1, source), 1);
  // Inserting a list into itself copies only its three original images: A B C becomes A A B C B C,
  // and widths follow the tags as 6 + tag - 100.
  const int order[] = {100, 100, 101, 102, 101, 102};
  ASSERT_EQ(source.Count(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(source.ImageTag(i), order[i]) << i;
    EXPECT_EQ(source.ImageWidth(i), 6 + order[i] - 100);
  }
  // Index 2 holds the copy of the original image 1 together with its quality of 42.
  EXPECT_EQ(source.Params(2)->TIFF_JPEGQuality(), 42);
  // The five-image list goes in at the end, at index 6, for a total of 11.
  EXPECT_EQ(source.AppendImage(list), 6);
  EXPECT_EQ(source.Count(), 11);
}

// SetImage from another list copies the chosen image and its parameter set; an index the source
// lacks throws.
TEST_F(MultiBitmapTest, SetImageFromAnotherListOrAsABlankImage) {
  TIEMultiBitmap source;
  TIEBitmap b(5, 5, ie24RGB);
  Paint(b, 9);
  source.AppendImage(b);
  source.Params(0)->SetTIFF_Compression(ioTIFF_PACKBITS);

  TIEMultiBitmap list;
  list.AppendImage(2, 2, ie8g);
  list.SetImage(0, source, 0);
  TIEBitmap out;
  list.CopyToIEBitmap(0, out);
  EXPECT_TRUE(SamePixels(out, b));
  EXPECT_EQ(list.Params(0)->TIFF_Compression(), ioTIFF_PACKBITS);
  EXPECT_THROW(list.SetImage(0, source, 1), EIEException);

  // A size and format replace the entry with a blank image whose pixels read 0.
  list.SetImage(0, 7, 3, ie8g);
  list.CopyToIEBitmap(0, out);
  ASSERT_EQ(out.Width(), 7);
  EXPECT_EQ(out.PixelFormat(), ie8g);
  EXPECT_EQ(out.Pixels_ie8(6, 2), 0);
}

// Each call that takes the page's DIB stores a copy, so filling the page white afterwards leaves
// all three entries red.
TEST_F(MultiBitmapTest, DibPicturesAreStoredAsCopies) {
  TIEBitmap page(9, 4, clRed, 255);
  page.SetLocation(ieTBitmap);  // its pixels now live in a DIB
  TIEMultiBitmap list;
  EXPECT_EQ(list.AppendImage(*page.VclBitmap()), 0);
  EXPECT_EQ(list.InsertImage(0, *page.VclBitmap()), 0);
  list.AppendImage(2, 2, ie8g);
  list.SetImage(2, *page.VclBitmap());
  page.Fill(clWhite);
  TIEBitmap out;
  for (int i = 0; i < 3; ++i) {
    list.CopyToIEBitmap(i, out);
    ASSERT_EQ(out.Width(), 9);
    ASSERT_EQ(out.Height(), 4);
    EXPECT_EQ(out.Pixels(8, 3), (TRGB{0, 0, 255})) << i;
  }
}

}  // namespace

}  // namespace ie
