// The block store's pattern on the temporary file buffer: 18,000,000 bytes
// written as 2000 writes of 9000 bytes, read back with one mapping of the
// whole range; beside plain pwrite/pread of the same pattern on a file in
// the same folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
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

}  // namespace

}  // namespace ie

BENCHMARK_MAIN();
