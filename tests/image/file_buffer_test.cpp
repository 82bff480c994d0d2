/*
 * Exercises TIEFileBuffer, a byte store kept either in a temporary file whose name is gone from
 * the folder or in memory, together with the tagged and pooled block allocators behind its
 * mappings and the temporary-name generator. Data enters through CopyFrom or CopyFromSlices and
 * leaves through CopyTo or Map. A mapped range is written back on UnMap only when it was opened
 * with write access, and CopyTo unmaps everything first. Large freed blocks go to a process-wide
 * pool with a byte limit and are released after a period without use, so the pool tests trim the
 * pool first. The fixture gives each test its own temporary folder and fails any test that leaves
 * a file descriptor open.
 */
#include <imaging/image/file_buffer.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <imaging/image/global_settings.h>
#include <imaging/streams/memory_stream.h>
#include "support/temp_folder_test.h"

namespace ie {

namespace fs = std::filesystem;
using testsupport::TTempFolderTest;

namespace {

// Counts the entries of /proc/self/fd; the listing's own descriptor is counted on every call, so
// differences between calls stay exact.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A folder of the test's own as the temporary folder, and no descriptor
// left open.
class FileBufferTest : public TTempFolderTest {
 protected:
  void SetUp() override {
    TTempFolderTest::SetUp();
    // Taken after the base set-up so the fixture's own descriptors are part of the baseline.
    fDescriptors = OpenDescriptors();
  }
  void TearDown() override {
    // Compared before the base tear-down runs, so only what the test itself left open counts.
    EXPECT_EQ(OpenDescriptors(), fDescriptors) << "a descriptor leaked";
    TTempFolderTest::TearDown();
  }

  int fDescriptors = 0;
};

// Folder + "/" + Prefix + "-" + 8 upper-case hex digits + Ext.
bool IsTempName(const std::string& name, const fs::path& folder, const std::string& prefix,
                const std::string& ext) {
  // With folder /t, prefix ILIST and extension .tmp, the head is /t/ILIST- (9 characters), so a
  // valid name has exactly 21 characters; lower-case hex digits are rejected.
  const std::string head = folder.string() + "/" + prefix + "-";
  if (name.size() != head.size() + 8 + ext.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(head.size()),
                     name.begin() + static_cast<std::ptrdiff_t>(head.size() + 8),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  // Byte i is seed + 7i modulo 256; because 7 is odd, the pattern repeats only every 256 bytes, so
  // a copy shifted by a few bytes shows up.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

TEST_F(FileBufferTest, DiskStoreHasTheNameAndSizeAndLeavesNoFile) {
  {
    TIEFileBuffer buffer;
    // True asks for the disk store; false keeps the bytes in memory.
    ASSERT_TRUE(buffer.AllocateFile(262144, "ILIST", true));
    EXPECT_TRUE(buffer.IsAllocated());
    EXPECT_EQ(buffer.Size(), 262144);
    EXPECT_TRUE(IsTempName(buffer.FileName(), fDir, "ILIST", ".tmp")) << buffer.FileName();
    // The data lives on in the open descriptor only.
    EXPECT_TRUE(fs::is_empty(fDir));
    EXPECT_EQ(OpenDescriptors(), fDescriptors + 1);
  }
  // Destroying the buffer closes the descriptor, bringing the count back to its baseline.
  EXPECT_EQ(OpenDescriptors(), fDescriptors);
}

TEST_F(FileBufferTest, NamesComeFromTheSystemFolderWhenTempPathIsEmpty) {
  // An empty temp path makes names fall back to TMPDIR, which is pointed here at the test folder.
  GlobalSettings()->SetTempPath("");
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", fDir.c_str(), 1);
  const std::string name = MakeTempFileName();
  const std::string img = MakeTempFileName("IMG", "", ".bin");
  // TMPDIR is restored before any expectation, so later tests see the process environment
  // unchanged.
  if (old != nullptr)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  // Without arguments, the prefix is ~ietemp and the extension .tmp.
  EXPECT_TRUE(IsTempName(name, fDir, "~ietemp", ".tmp")) << name;
  EXPECT_TRUE(IsTempName(img, fDir, "IMG", ".bin")) << img;
}

TEST_F(FileBufferTest, MemoryStoreMakesANameButNoFile) {
  TIEFileBuffer buffer;
  ASSERT_TRUE(buffer.AllocateFile(1000, "IMG", false));
  EXPECT_NE(buffer.FileName().find("IMG-"), std::string::npos);
  EXPECT_EQ(buffer.Size(), 1000);
  // The memory store opens no descriptor even though it has a name.
  EXPECT_EQ(OpenDescriptors(), fDescriptors);
}

TEST_F(FileBufferTest, MapWritesBackOnlyWithWriteAccess) {
  for (const bool disk : {true, false}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    TIEFileBuffer buffer;
    ASSERT_TRUE(buffer.AllocateFile(4096, "T", disk));
    const auto data = Pattern(100, 1);
    ASSERT_TRUE(buffer.CopyFrom(0, data.data(), 100));

    // A read-only mapping is filled from the store, but bytes changed in it are dropped on UnMap.
    auto* r = static_cast<std::uint8_t*>(buffer.Map(0, 100, iedRead));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(0, std::memcmp(r, data.data(), 100));
    std::memset(r, 0xEE, 100);
    buffer.UnMap(r);
    auto* check = static_cast<std::uint8_t*>(buffer.Map(0, 100, iedRead));
    EXPECT_EQ(0, std::memcmp(check, data.data(), 100)) << "read-only mapping was written back";
    buffer.UnMap(check);

    // A write mapping is copied back into the store on UnMap, and the read-write mapping then sees
    // it.
    auto* w = static_cast<std::uint8_t*>(buffer.Map(0, 100, iedWrite));
    std::memset(w, 0x11, 100);
    buffer.UnMap(w);
    check = static_cast<std::uint8_t*>(buffer.Map(0, 100, iedReadWrite));
    EXPECT_EQ(check[0], 0x11);
    EXPECT_EQ(check[99], 0x11);
    buffer.UnMap(check);
    EXPECT_TRUE(buffer.Mapped().empty());
  }
}

TEST_F(FileBufferTest, OverlappingWriteMappingsLandInUnmapOrder) {
  TIEFileBuffer buffer;
  ASSERT_TRUE(buffer.AllocateFile(256, "T", true));
  // Both mappings cover bytes 8 to 15, and each UnMap copies its whole range, so whichever is
  // unmapped last decides the overlap.
  auto* first = static_cast<std::uint8_t*>(buffer.Map(0, 16, iedWrite));
  auto* second = static_cast<std::uint8_t*>(buffer.Map(8, 16, iedWrite));
  std::memset(first, 1, 16);
  std::memset(second, 2, 16);
  buffer.UnMap(second);
  buffer.UnMap(first);  // last unmapped wins on the overlap
  auto* r = static_cast<std::uint8_t*>(buffer.Map(0, 24, iedRead));
  // Byte 7 lies only in the first mapping and byte 16 only in the second.
  EXPECT_EQ(r[7], 1);
  EXPECT_EQ(r[8], 1);
  EXPECT_EQ(r[15], 1);
  EXPECT_EQ(r[16], 2);
  buffer.UnMap(r);
}

TEST_F(FileBufferTest, DeallocateWritesBackOpenMappingsAndUnmapAllEmptiesTheList) {
  TIEFileBuffer buffer;
  ASSERT_TRUE(buffer.AllocateFile(64, "T", true));
  auto* w = static_cast<std::uint8_t*>(buffer.Map(0, 64, iedWrite));
  std::memset(w, 9, 64);
  // The read mapping stays open, so two ranges are listed when CopyTo runs.
  ASSERT_NE(buffer.Map(0, 8, iedRead), nullptr);
  EXPECT_EQ(buffer.Mapped().size(), 2u);
  TMemoryStream out;
  ASSERT_TRUE(buffer.CopyTo(out, 0, 64));  // unmaps everything first
  EXPECT_TRUE(buffer.Mapped().empty());
  ASSERT_EQ(out.Size(), 64);
  // The 9s reached the store only through write-back of the still-open write mapping.
  EXPECT_EQ(out.Data()[63], 9);
}

TEST_F(FileBufferTest, MappingBeyondTheStoreKeepsTheBlockAsAllocated) {
  TIEFileBuffer buffer;
  ASSERT_TRUE(buffer.AllocateFile(10, "T", true));
  const auto data = Pattern(10, 3);
  ASSERT_TRUE(buffer.CopyFrom(0, data.data(), 10));
  // 2 MiB is a zero-filled system block: the part past the end stays zero.
  auto* r = static_cast<std::uint8_t*>(buffer.Map(0, 2 << 20, iedRead));
  // A range far past the 10-byte store still maps.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(0, std::memcmp(r, data.data(), 10));
  EXPECT_EQ(r[10], 0);
  EXPECT_EQ(r[(2 << 20) - 1], 0);
  buffer.UnMap(r);
}

// Blocks come from the pool holding an earlier block's bytes: whatever the
// read does not fill (past the end, or everything of a write-only map) is 0.
TEST_F(FileBufferTest, PooledBlocksAreClearedWhereTheReadLeavesThem) {
  constexpr std::int64_t kSize = 2 << 20;
  TIEFileBuffer buffer;
  ASSERT_TRUE(buffer.AllocateFile(10, "T", true));
  const auto data = Pattern(10, 3);
  ASSERT_TRUE(buffer.CopyFrom(0, data.data(), 10));
  // Each pass first frees a 2 MiB block full of 0xAB into the pool, so the mapping that follows
  // can receive dirty memory.
  for (const TIEDataAccess access : {iedRead, iedReadWrite, iedWrite}) {
    SCOPED_TRACE(access);
    bool zeroed = true;
    void* dirty = AllocPooledBlock(kSize, zeroed);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, kSize);
    FreeTaggedBlock(dirty);  // into the pool
    auto* r = static_cast<std::uint8_t*>(buffer.Map(0, kSize, access));
    ASSERT_NE(r, nullptr);
    // Read and read-write fill the first 10 bytes from the store; write-only fills none, so its
    // whole block must be zero.
    const std::int64_t read = (access & iedRead) != 0 ? 10 : 0;
    EXPECT_EQ(0, std::memcmp(r, data.data(), static_cast<std::size_t>(read)));
    EXPECT_TRUE(std::all_of(r + read, r + kSize, [](std::uint8_t v) { return v == 0; }));
    buffer.UnMap(r);
  }
}

TEST_F(FileBufferTest, FreedLargeBlocksAreReusedWithinTheLimit) {
  constexpr std::int64_t kSize = 3 << 20;
  // Emptying the pool first makes the byte counts below start from zero.
  TrimBlockPool();
  EXPECT_EQ(BlockPoolBytes(), 0);
  bool zeroed = false;
  void* first = AllocPooledBlock(kSize, zeroed);
  ASSERT_NE(first, nullptr);
  const std::int64_t before = BlockPoolBytes();
  FreeTaggedBlock(first);
  EXPECT_GT(BlockPoolBytes(), before);
  // A request up to an eighth smaller takes the same block back.
  void* again = AllocPooledBlock(kSize - kSize / 10, zeroed);
  EXPECT_EQ(again, first);
  EXPECT_FALSE(zeroed);
  FreeTaggedBlock(again);

  // A limit of zero releases every kept block at once.
  SetBlockPoolLimit(0);
  EXPECT_EQ(BlockPoolBytes(), 0);
  void* fresh = AllocPooledBlock(kSize, zeroed);
  EXPECT_TRUE(zeroed);
  FreeTaggedBlock(fresh);
  EXPECT_EQ(BlockPoolBytes(), 0) << "a block was kept beyond the limit";
  // The limit is raised to 400 MiB again so later tests can pool.
  SetBlockPoolLimit(std::int64_t{400} << 20);
}

// An idle process gives the kept blocks back by itself after a few seconds.
TEST_F(FileBufferTest, KeptBlocksAreUnmappedWhenTheyStayUnused) {
  TrimBlockPool();
  bool zeroed = false;
  FreeTaggedBlock(AllocPooledBlock(2 << 20, zeroed));
  ASSERT_GT(BlockPoolBytes(), 0);
  const auto start = std::chrono::steady_clock::now();
  // Polls every 100 ms for up to 15 s rather than sleeping a fixed time.
  while (BlockPoolBytes() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(15))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(BlockPoolBytes(), 0) << "an unused block was kept";
}

// Gathered writes give the file that one write per slice gives, across more
// slices than one system call takes, in a file and in memory.
TEST_F(FileBufferTest, GatheredWritesGiveTheSameFileAsOneWritePerSlice) {
  const auto data = Pattern(3000 * 7, 9);
  std::vector<TIEWriteSlice> slices;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < 3000; ++i) {
    // Slice i starts at byte 7i but takes 1 to 7 bytes, so slices shorter than 7 leave gaps and
    // cannot be joined.
    const std::size_t n = 1 + i % 7;  // uneven sizes, never merged
    slices.push_back({data.data() + i * 7, n});
    total += static_cast<std::int64_t>(n);
  }
  for (const bool disk : {true, false}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    TIEFileBuffer gathered, single;
    ASSERT_TRUE(gathered.AllocateFile(100, "G", disk));
    ASSERT_TRUE(single.AllocateFile(100, "S", disk));
    // Writing from offset 33 past the 100-byte store grows it to 33 + 11,994 = 12,027 bytes.
    ASSERT_TRUE(gathered.CopyFromSlices(33, slices));
    std::int64_t pos = 33;
    for (const TIEWriteSlice& slice : slices) {
      ASSERT_TRUE(single.CopyFrom(pos, slice.Data, static_cast<std::int64_t>(slice.Size)));
      pos += static_cast<std::int64_t>(slice.Size);
    }
    ASSERT_EQ(gathered.Size(), 33 + total);
    ASSERT_EQ(single.Size(), gathered.Size());
    auto* a = static_cast<std::uint8_t*>(gathered.Map(0, gathered.Size(), iedRead));
    auto* b = static_cast<std::uint8_t*>(single.Map(0, single.Size(), iedRead));
    EXPECT_EQ(0, std::memcmp(a, b, static_cast<std::size_t>(single.Size())));
    gathered.UnMap(a);
    single.UnMap(b);
  }
}

// A large read-only range is the file mapped in place: it reads the file at
// any offset, changes to the block stay in the block, and a file shrunk
// under it leaves the block readable.
TEST_F(FileBufferTest, LargeReadOnlyMapsReadTheFileInPlace) {
  constexpr std::int64_t kSize = 3 << 20;
  const auto data = Pattern(kSize, 4);
  TIEFileBuffer buffer;
  ASSERT_TRUE(buffer.AllocateFile(kSize, "T", true));
  ASSERT_TRUE(buffer.CopyFrom(0, data.data(), kSize));
  // The range starts at 1001, off any page boundary, and stops 999 bytes before the end.
  auto* r = static_cast<std::uint8_t*>(buffer.Map(1001, kSize - 2000, iedRead));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(0, std::memcmp(r, data.data() + 1001, kSize - 2000));
  // Writing into the read-only block must not reach the file, which the fresh map below checks.
  std::memset(r, 0xEE, 4096);
  auto* check = static_cast<std::uint8_t*>(buffer.Map(0, 8192, iedRead));
  EXPECT_EQ(0, std::memcmp(check, data.data(), 8192)) << "a read-only block reached the file";
  buffer.UnMap(check);
  buffer.ReAllocateFile(100);
  EXPECT_EQ(r[0], 0xEE);
  // Byte kSize - 2001 of the block is file offset 1001 + kSize - 2001 = kSize - 1000.
  EXPECT_EQ(r[kSize - 2001], data[kSize - 1000]);
  EXPECT_TRUE(buffer.UnMap(r));
  EXPECT_TRUE(buffer.Mapped().empty());
}

TEST_F(FileBufferTest, UnallocatedBufferMapsBlocksAndIgnoresWrites) {
  TIEFileBuffer buffer;
  EXPECT_FALSE(buffer.IsAllocated());
  const auto data = Pattern(16, 0);
  // Without a store, CopyFrom reports success and keeps nothing, since Size stays 0.
  EXPECT_TRUE(buffer.CopyFrom(0, data.data(), 16));
  void* block = buffer.Map(0, 16, iedReadWrite);
  ASSERT_NE(block, nullptr);
  buffer.UnMap(block);
  // UnMap accepts a null block.
  buffer.UnMap(nullptr);
  EXPECT_EQ(buffer.Size(), 0);
}

TEST_F(FileBufferTest, ImpossibleStoresGiveFalseWithoutFilesOrExceptions) {
  std::ofstream(fDir / "plainfile") << "x";
  struct Case {
    const char* name;
    std::string tempPath;
    std::int64_t size;
  } const cases[] = {
      {"missing folder", (fDir / "missing/").string(), 1024},
      {"folder is a file", (fDir / "plainfile/").string(), 1024},
      {"negative size", fDir.string() + "/", -1},
      {"beyond the file system", fDir.string() + "/", std::int64_t{1} << 62},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a working store in the test folder before the temp path is switched.
    GlobalSettings()->SetTempPath(fDir.string() + "/");
    TIEFileBuffer buffer;
    ASSERT_TRUE(buffer.AllocateFile(16, "T", true));  // replaced by the failing store
    GlobalSettings()->SetTempPath(c.tempPath);
    bool ok = true;
    EXPECT_NO_THROW(ok = buffer.AllocateFile(c.size, "ILIST", true));
    EXPECT_FALSE(ok);
    // A failed AllocateFile also leaves no earlier store allocated.
    EXPECT_FALSE(buffer.IsAllocated());
  }
  fs::remove(fDir / "plainfile");
  // Failed allocations must close any descriptor they opened.
  EXPECT_EQ(OpenDescriptors(), fDescriptors);
}

TEST_F(FileBufferTest, ReallocateKeepsTheContentAndCopiesBetweenBuffers) {
  TIEFileBuffer a, b;
  // Buffer a is on disk and b in memory, so CopyTo crosses both kinds of store.
  ASSERT_TRUE(a.AllocateFile(3 << 20, "A", true));
  ASSERT_TRUE(b.AllocateFile(3 << 20, "B", false));
  const auto data = Pattern(3 << 20, 5);
  ASSERT_TRUE(a.CopyFrom(0, data.data(), static_cast<std::int64_t>(data.size())));
  // Growing to 4 MiB keeps the first 3 MiB.
  a.ReAllocateFile(4 << 20);
  EXPECT_EQ(a.Size(), 4 << 20);
  // Spans more than one 1 MiB chunk and starts off a chunk boundary.
  ASSERT_TRUE(a.CopyTo(b, 100, (3 << 20) - 100));
  // CopyTo writes at the same offset in the target, so b is read back from 100.
  auto* r = static_cast<std::uint8_t*>(b.Map(100, (3 << 20) - 100, iedRead));
  EXPECT_EQ(0, std::memcmp(r, data.data() + 100, data.size() - 100));
  b.UnMap(r);
  // Shrinking to 50 keeps the first 50 bytes, and a negative size throws.
  a.ReAllocateFile(50);
  EXPECT_EQ(a.Size(), 50);
  r = static_cast<std::uint8_t*>(a.Map(0, 50, iedRead));
  EXPECT_EQ(0, std::memcmp(r, data.data(), 50));
  a.UnMap(r);
  EXPECT_ANY_THROW(a.ReAllocateFile(-5));
}

TEST_F(FileBufferTest, TaggedBlocksComeFromTheHeapBelowOneMebibyte) {
  struct Case {
    bool forced;
    std::int64_t size;
    std::uint8_t tag;
  } const cases[] = {
      {false, 0, 0}, {false, 1048575, 0}, {false, 1048576, 1}, {true, 16, 1}, {false, 18000000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto* p = static_cast<std::uint8_t*>(AllocTaggedBlock(c.forced, c.size));
    ASSERT_NE(p, nullptr);
    // The byte before the block tags its source: 0 for heap blocks under 1 MiB (1,048,575 bytes
    // still qualifies), and 1 for larger or forced ones.
    EXPECT_EQ(p[-1], c.tag);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    if (c.tag == 1) {
      bool zero = true;
      // Steps of 4093 bytes, less than a 4 KiB page, sample every page without reading each byte;
      // tag-1 blocks are zero up to three spare bytes past the size.
      for (std::int64_t i = 0; i < c.size + 3; i += 4093) zero = zero && p[i] == 0;
      EXPECT_TRUE(zero && p[c.size + 2] == 0);
    }
    if (c.size > 0) std::memset(p, 0x5A, static_cast<std::size_t>(c.size) + 3);  // the spare bytes are ours
    FreeTaggedBlock(p);
  }
  // A negative size or INT64_MAX gives null.
  EXPECT_EQ(AllocTaggedBlock(false, -1), nullptr);
  EXPECT_EQ(AllocTaggedBlock(false, INT64_MAX), nullptr);
  FreeTaggedBlock(nullptr);
}

TEST_F(FileBufferTest, ConcurrentNameDrawsNeverRepeat) {
  constexpr int kThreads = 8, kDraws = 200;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&names, t] {
      for (int i = 0; i < kDraws; ++i) names[t].push_back(MakeTempFileName("ILIST"));
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : names) all.insert(v.begin(), v.end());
  // 1600 draws from 8 threads must produce 1600 distinct names.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kDraws));
}

TEST_F(FileBufferTest, ANameThatExistsIsNotHandedOut) {
  // The temporary stream refuses an existing name rather than truncating it.
  const std::string taken = (fDir / "taken.tmp").string();
  std::ofstream(taken) << "keep";
  EXPECT_THROW(TIETemporaryFileStream stream(taken), EIEException);
  std::ifstream in(taken);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  fs::remove(taken);
}

TEST(TotalPhysicalMemoryTest, ReportsTotalAndAvailableMemory) {
  const std::int64_t total = TotalPhysicalMemory(false);
  const std::int64_t available = TotalPhysicalMemory(true);
  // False asks for the total and true for the available memory; the total must exceed 64 MiB.
  EXPECT_GT(total, std::int64_t{64} << 20);
  EXPECT_GT(available, 0);
  EXPECT_LE(available, total);
}

}  // namespace

}  // namespace ie
