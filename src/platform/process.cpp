#include <imaging/platform/process.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ie {

std::string ProgramFolder() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      const std::string path(buffer.data(), static_cast<std::size_t>(n));
      const std::size_t slash = path.rfind('/');
      return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool DirectoryExists(const std::string& Path) {
  struct stat st {};
  return !Path.empty() && stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& Path) {
  if (Path.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string dir = Path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (DirectoryExists(dir)) return true;
  const std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !ForceDirectories(dir.substr(0, slash))) return false;
  // Another thread or process may create it at the same moment: that counts as success.
  if (mkdir(dir.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return false;
  if (DirectoryExists(dir)) return true;
  // A file stands where a folder has to be: what mkdir says of a path through a file.
  errno = ENOTDIR;
  return false;
}

std::int64_t PeakResidentBytes() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;  // Linux reports KiB
}

}  // namespace ie
