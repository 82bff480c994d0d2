// The machine's physical memory, total and available, within the limit of
// the process's control group.
#include <imaging/image/file_buffer.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <imaging/image/global_settings.h>
#include <imaging/streams/handle_stream.h>
#include <imaging/streams/memory_stream.h>

namespace ie {

namespace {

// The first integer in the file, or -1 when the file is missing or does not start with a number.
std::int64_t ReadInt64File(const std::string& path) {
  std::ifstream f(path);
  long long v = -1;
  if (!(f >> v)) return -1;
  return v;
}

// The memory limit of the process's control group and its current use;
// -1 when there is none.
void CGroupMemory(std::int64_t& limit, std::int64_t& usage) {
  // Each line of /proc/self/cgroup reads id:controllers:path. A cgroup v1 memory line tries the
  // group's own folder and then the mount's root. The v2 line (id 0, no controllers) reads
  // memory.max and memory.current. The smallest positive limit wins, together with the usage read
  // beside it.
  limit = usage = -1;
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  while (std::getline(f, line)) {
    const auto c1 = line.find(':');
    const auto c2 = line.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string path = line.substr(c2 + 1);
    std::int64_t l = -1, u = -1;
    if (controllers == "memory") {
      for (const std::string& base : {"/sys/fs/cgroup/memory" + path, std::string("/sys/fs/cgroup/memory")}) {
        l = ReadInt64File(base + "/memory.limit_in_bytes");
        u = ReadInt64File(base + "/memory.usage_in_bytes");
        if (l > 0) break;
      }
    } else if (controllers.empty() && line.rfind("0::", 0) == 0) {
      l = ReadInt64File("/sys/fs/cgroup" + path + "/memory.max");  // "max" reads as -1
      u = ReadInt64File("/sys/fs/cgroup" + path + "/memory.current");
    }
    if (l > 0 && (limit < 0 || l < limit)) limit = l, usage = u;
  }
}

std::int64_t MemInfoAvailable() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  long long kb = 0;
  std::string unit;
  // The number is in kB, and the rest of each line is skipped: 2048 kB gives 2097152 bytes.
  while (f >> key >> kb) {
    std::getline(f, unit);
    if (key == "MemAvailable:") return static_cast<std::int64_t>(kb) * 1024;
  }
  return -1;
}

// Starts from sysinfo, using free plus buffer RAM for Available, then prefers MemAvailable from
// /proc/meminfo, then caps by the control group. The total is capped by the limit, and the
// available amount by the limit minus usage, never below 0. With a 16 GiB machine, a 4 GiB limit
// and 3 GiB used, the total is 4 GiB and at most 1 GiB is available.
std::int64_t QueryPhysicalMemory(bool Available) {
  std::int64_t result = 0;
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) {
    // A mem_unit of 0 is read as units of one byte.
    const auto unit = static_cast<std::int64_t>(si.mem_unit == 0 ? 1 : si.mem_unit);
    result = static_cast<std::int64_t>(Available ? si.freeram + si.bufferram : si.totalram) * unit;
  }
  if (Available) {
    const std::int64_t avail = MemInfoAvailable();
    if (avail >= 0) result = avail;
  }
  std::int64_t limit, usage;
  CGroupMemory(limit, usage);
  if (limit > 0) {
    if (!Available && limit < result) result = limit;
    if (Available && usage >= 0) result = std::min(result, std::max<std::int64_t>(0, limit - usage));
  }
  return result;
}

}  // namespace

std::int64_t TotalPhysicalMemory(bool Available) {
  if (Available) return QueryPhysicalMemory(true);
  // Every bitmap asks for the total when it is made (a sysinfo call and a
  // handful of control group files): ask the system at most once a second.
  using Clock = std::chrono::steady_clock;
  static std::atomic<std::int64_t> cached{-1};
  static std::atomic<Clock::rep> askedAt{0};
  // Both times are in steady-clock ticks, so the one-second window is compared in the same units.
  // The two atomics are stored separately, so threads that arrive together may each query the
  // system.
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  std::int64_t value = cached.load(std::memory_order_acquire);
  if (value < 0 || now - askedAt.load(std::memory_order_relaxed) > second) {
    value = QueryPhysicalMemory(false);
    askedAt.store(now, std::memory_order_relaxed);
    cached.store(value, std::memory_order_release);
  }
  return value;
}

}  // namespace ie
