/*
 * Reads this process's CPU time, memory, open descriptors and leftover temporary files from
 * getrusage, /proc and the C allocator, and describes the machine from sysconf, sysinfo, uname and
 * /proc/cpuinfo. TSampler records one sample at construction, one per interval on its own thread,
 * and a last one at Stop. Each sample's CPU figure is the CPU seconds since the previous sample
 * over the wall seconds between them, so fLastCpu and fLastSeconds carry state from one Take to
 * the next under fLock.
 */
#include "harness/run_monitor.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ie::harness {

namespace fs = std::filesystem;

namespace {

// Matches by prefix and suffix only: "IMG-7.tmp" matches, while "ILIST.tmp" and "IMG-7.tmp.bak" do
// not.
bool IsStoreTempName(const std::string& Name) {
  return (Name.starts_with("ILIST-") || Name.starts_with("IMG-")) && Name.ends_with(".tmp");
}

}  // namespace

TCpuTimes ProcessCpuTimes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  // statm's second field counts resident pages, so it is scaled by the page size. An unreadable
  // file gives 0.
  return resident * sysconf(_SC_PAGESIZE);
}

std::int64_t HeapBytesInUse() {
  // uordblks counts bytes in chunks allocated from the arenas, and hblkhd counts bytes in blocks
  // mapped on their own.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

std::int32_t OpenFileDescriptors() {
  std::error_code ec;
  std::int32_t n = 0;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  // The iterator's own descriptor was open while counting.
  return n > 0 ? n - 1 : 0;
}

std::int32_t TemporaryFilesPresent(const std::string& Folder, std::chrono::system_clock::time_point Since) {
  std::int32_t n = 0;
  std::error_code ec;
  // st_mtime holds whole seconds, so Since is moved back one second. A file written at 10.9 s
  // reads as 10, which is at or after 9.7 for a Since of 10.7, so it counts.
  for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsStoreTempName(it->path().filename().string())) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0) continue;
    if (std::chrono::system_clock::from_time_t(info.st_mtime) >= Since - std::chrono::seconds(1)) ++n;
  }
  // Unlinked at creation, a store's file lives on while a descriptor holds it.
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (linkError || !target.ends_with(" (deleted)")) continue;
    // The kernel appends " (deleted)", ten characters, to a deleted file's link target, and those
    // are cut off before the name is taken.
    const std::string name = fs::path(target.substr(0, target.size() - 10)).filename().string();
    if (IsStoreTempName(name)) ++n;
  }
  return n;
}

TMachine DescribeMachine() {
  TMachine m;
  m.Cores = static_cast<std::int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  struct sysinfo info {};
  if (sysinfo(&info) == 0) m.MemoryBytes = static_cast<std::int64_t>(info.totalram) * info.mem_unit;
  utsname name{};
  if (uname(&name) == 0) {
    m.Kernel = std::string(name.sysname) + " " + name.release + " " + name.machine;
    m.Host = name.nodename;
  }
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (!line.starts_with("model name")) continue;
    const std::size_t colon = line.find(':');
    // colon + 2 skips ": ", and min keeps substr in range when the line ends at the colon. Only
    // the first model name line is used.
    if (colon != std::string::npos) m.Cpu = line.substr(std::min(colon + 2, line.size()));
    break;
  }
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) m.LoadAverage1 = load[0];
  return m;
}

TSampler::TSampler(std::chrono::milliseconds Interval)
    : fInterval(Interval), fStart(std::chrono::steady_clock::now()) {
  const TCpuTimes cpu = ProcessCpuTimes();
  fLastCpu = cpu.User + cpu.System;
  Take();
  fThread = std::thread([this] {
    std::unique_lock<std::mutex> lock(fLock);
    while (!fStopping) {
      if (fWake.wait_for(lock, fInterval, [this] { return fStopping; })) break;
      // Take locks fLock itself, and std::mutex is not recursive, so the lock is dropped around
      // the call.
      lock.unlock();
      Take();
      lock.lock();
    }
  });
}

TSampler::~TSampler() { Stop(); }

void TSampler::Stop() {
  {
    const std::lock_guard<std::mutex> guard(fLock);
    // A second Stop, such as the destructor's after an explicit one, returns here without joining
    // or sampling again.
    if (fStopping) return;
    fStopping = true;
  }
  fWake.notify_all();
  if (fThread.joinable()) fThread.join();
  // Taken after the join, so it is the last sample and records the state at stop.
  Take();
}

double TSampler::Now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - fStart).count();
}

double TSampler::SecondsAt(std::chrono::steady_clock::time_point Time) const {
  return std::chrono::duration<double>(Time - fStart).count();
}

void TSampler::Take() {
  const double now = Now();
  const TCpuTimes cpu = ProcessCpuTimes();
  const std::int64_t rss = ResidentBytes();
  const std::lock_guard<std::mutex> guard(fLock);
  const double cpuNow = cpu.User + cpu.System;
  const double interval = now - fLastSeconds;
  // Example: 0.35 CPU seconds over a 0.1 s interval gives 3.5 cores.
  const double cores = interval > 0 ? (cpuNow - fLastCpu) / interval : 0.0;
  fLastCpu = cpuNow;
  fLastSeconds = now;
  fSamples.push_back({now, rss, cores});
}

std::vector<TSample> TSampler::Samples() const {
  const std::lock_guard<std::mutex> guard(fLock);
  return fSamples;
}

std::int64_t TSampler::PeakResidentSince(double Since) const {
  // Reads the current value too, so growth since the last sample still counts. Since is in the
  // sampler's seconds, as given by Now.
  std::int64_t peak = ResidentBytes();
  const std::lock_guard<std::mutex> guard(fLock);
  for (const TSample& s : fSamples)
    if (s.Seconds >= Since) peak = std::max(peak, s.ResidentBytes);
  return peak;
}

}  // namespace ie::harness
