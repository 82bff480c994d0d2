// The block store's pattern on the temporary file buffer: 18,000,000 bytes
// written as 2000 writes of 9000 bytes, read back with one mapping of the
// whole range; beside plain pwrite/pread of the same pattern on a file in
// the same folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <imaging/image/file_buffer.h>

namespace ie {

namespace {

constexpr std::int64_t kRow = 9000;
constexpr std::int64_t kRows = 2000;
constexpr std::int64_t kTotal = kRow * kRows;

std::vector<std::uint8_t> Row() {
  std::vector<std::uint8_t> row(kRow);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 31);
  return row;
}

void BM_FileBufferCopyFromThenMap(benchmark::State& state) {
  const auto row = Row();
  for (auto _ : state) {
    TIEFileBuffer buffer;
    if (!buffer.AllocateFile(kTotal, "ILIST", true)) {
      state.SkipWithError("AllocateFile failed");
      break;
    }
    for (std::int64_t r = 0; r < kRows; ++r)
      if (!buffer.CopyFrom(r * kRow, row.data(), kRow)) state.SkipWithError("CopyFrom failed");
    void* all = buffer.Map(0, kTotal, iedRead);
    benchmark::DoNotOptimize(static_cast<std::uint8_t*>(all)[kTotal - 1]);
    buffer.UnMap(all);
  }
  state.SetBytesProcessed(state.iterations() * kTotal * 2);
}
BENCHMARK(BM_FileBufferCopyFromThenMap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainPwritePread(benchmark::State& state) {
  const auto row = Row();
  std::vector<std::uint8_t> all(kTotal);
  for (auto _ : state) {
    const std::string name = MakeTempFileName("PLAIN");
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    ::unlink(name.c_str());
    if (::ftruncate(fd, kTotal) != 0) state.SkipWithError("ftruncate failed");
    for (std::int64_t r = 0; r < kRows; ++r)
      if (::pwrite(fd, row.data(), kRow, r * kRow) != kRow) state.SkipWithError("pwrite failed");
    if (::pread(fd, all.data(), kTotal, 0) != kTotal) state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(all[kTotal - 1]);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kTotal * 2);
}
BENCHMARK(BM_PlainPwritePread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain calls reading into a fresh zero-filled block, as Map must: the
// difference to BM_PlainPwritePread is the first touch of 18 MB of pages.
void BM_PlainPwritePreadFreshBlock(benchmark::State& state) {
  const auto row = Row();
  for (auto _ : state) {
    const std::string name = MakeTempFileName("PLAIN");
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    ::unlink(name.c_str());
    if (::ftruncate(fd, kTotal) != 0) state.SkipWithError("ftruncate failed");
    for (std::int64_t r = 0; r < kRows; ++r)
      if (::pwrite(fd, row.data(), kRow, r * kRow) != kRow) state.SkipWithError("pwrite failed");
    auto* all = static_cast<std::uint8_t*>(AllocTaggedBlock(true, kTotal));
    if (::pread(fd, all, kTotal, 0) != kTotal) state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(all[kTotal - 1]);
    FreeTaggedBlock(all);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kTotal * 2);
}
BENCHMARK(BM_PlainPwritePreadFreshBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// The read side of a copy out, two ways, from a temporary file that holds
// the page (written once, outside the timing): (a) the range read into a
// block from the block pool and the rows copied from there into the work
// bitmap's memory, as Map did before; (b) Map as it is: a large read-only
// range is the file mapped privately, and the rows are copied straight out
// of the page cache. Both end with the page in a warm 18 MB destination.
// (b) is what the store uses because it measured faster.
class TStoredPage {
 public:
  TStoredPage() {
    if (!fBuffer.AllocateFile(kTotal, "ILIST", true)) throw std::runtime_error("AllocateFile failed");
    const auto row = Row();
    std::vector<TIEWriteSlice> slices(kRows, TIEWriteSlice{row.data(), row.size()});
    if (!fBuffer.CopyFromSlices(0, slices)) throw std::runtime_error("write failed");
    // The descriptor of the store (the file was unlinked at creation).
    for (int fd = 3; fd < 1024; ++fd) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 && st.st_size == kTotal) fFd = fd;
    }
    if (fFd < 0) throw std::runtime_error("store descriptor not found");
  }
  TIEFileBuffer& Buffer() { return fBuffer; }
  int Fd() const { return fFd; }

 private:
  TIEFileBuffer fBuffer;
  int fFd = -1;
};

void CopyRows(std::vector<std::uint8_t>& Dest, const std::uint8_t* Block) {
  for (std::int64_t r = 0; r < kRows; ++r) std::memcpy(Dest.data() + r * kRow, Block + r * kRow, kRow);
  benchmark::DoNotOptimize(Dest.data());
}

void BM_CopyOutReadIntoPooledBlock(benchmark::State& state) {
  TStoredPage page;
  std::vector<std::uint8_t> dest(kTotal, 1);
  for (auto _ : state) {
    bool zeroed = false;
    auto* block = static_cast<std::uint8_t*>(AllocPooledBlock(kTotal, zeroed));
    if (block == nullptr || ::pread(page.Fd(), block, kTotal, 0) != kTotal) {
      state.SkipWithError("read failed");
      break;
    }
    CopyRows(dest, block);
    FreeTaggedBlock(block);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_CopyOutReadIntoPooledBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyOutThroughMap(benchmark::State& state) {
  TStoredPage page;
  std::vector<std::uint8_t> dest(kTotal, 1);
  for (auto _ : state) {
    auto* block = static_cast<std::uint8_t*>(page.Buffer().Map(0, kTotal, iedRead));
    if (block == nullptr) {
      state.SkipWithError("Map failed");
      break;
    }
    CopyRows(dest, block);
    page.Buffer().UnMap(block);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_CopyOutThroughMap)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writing the page into a new store file: one CopyFrom per row, as the store
// did, against one gathered write of the rows.
void BM_WritePagePerRow(benchmark::State& state) {
  const auto row = Row();
  for (auto _ : state) {
    TIEFileBuffer buffer;
    if (!buffer.AllocateFile(kTotal, "ILIST", true)) {
      state.SkipWithError("AllocateFile failed");
      break;
    }
    for (std::int64_t r = 0; r < kRows; ++r)
      if (!buffer.CopyFrom(r * kRow, row.data(), kRow)) state.SkipWithError("CopyFrom failed");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_WritePagePerRow)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WritePageGathered(benchmark::State& state) {
  const std::vector<std::uint8_t> page(kTotal, 0x5A);
  std::vector<TIEWriteSlice> slices;
  for (std::int64_t r = kRows - 1; r >= 0; --r) slices.push_back({page.data() + r * kRow, kRow});
  for (auto _ : state) {
    TIEFileBuffer buffer;
    if (!buffer.AllocateFile(kTotal, "ILIST", true) || !buffer.CopyFromSlices(0, slices)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_WritePageGathered)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WritePageOneWrite(benchmark::State& state) {
  const std::vector<std::uint8_t> page(kTotal, 0x5A);
  for (auto _ : state) {
    TIEFileBuffer buffer;
    if (!buffer.AllocateFile(kTotal, "ILIST", true) || !buffer.CopyFrom(0, page.data(), kTotal)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_WritePageOneWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace ie

BENCHMARK_MAIN();
