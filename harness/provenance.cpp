/*
 * Fills a run's provenance record from build macros, the toolkit version, the given machine
 * description and the file system types of the temporary and output folders. The file system type
 * comes from resolving a path to the canonical form of its nearest existing folder, then scanning
 * /proc/self/mountinfo for the longest mount point that contains it. That line's type field, found
 * after its " - " separator, is the answer. Any failure to resolve the path, or an unreadable
 * table, gives "unknown".
 */
#include "harness/provenance.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <imaging/version.h>

#include "harness/build_info.h"

namespace ie::harness {

namespace fs = std::filesystem;

namespace {

// Mount points escape space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& Text) {
  std::string out;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    // A backslash needs three following characters, all octal digits, to be decoded; "a\040b"
    // becomes "a b", while a lone or short backslash sequence is copied as it stands.
    if (Text[i] == '\\' && i + 3 < Text.size()) {
      const std::string octal = Text.substr(i + 1, 3);
      if (octal.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(octal, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += Text[i];
  }
  return out;
}

// True when Mount is Path or one of its parent folders.
bool Contains(const std::string& Mount, const std::string& Path) {
  // The root contains every path. Otherwise the character after the prefix must be '/', so "/home"
  // contains "/home/x" but not "/homework". Path[Mount.size()] is only read when Path is longer
  // than Mount.
  if (Mount == "/") return true;
  return Path == Mount || (Path.starts_with(Mount) && Path[Mount.size()] == '/');
}

}  // namespace

std::string FileSystemType(const std::string& Path) {
  std::error_code ec;
  fs::path path = fs::absolute(Path.empty() ? "." : Path, ec);
  while (!path.empty() && !fs::exists(path, ec) && path != path.parent_path()) path = path.parent_path();
  // Canonical form resolves links and "." or ".." so that the path can be compared with the
  // absolute mount points of the table. An error from resolving it ends the lookup with "unknown".
  const std::string canonical = fs::canonical(path, ec).string();
  if (ec) return "unknown";
  // /proc/self/mountinfo: ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
  std::ifstream table("/proc/self/mountinfo");
  // best holds the longest matching mount point so far. If no line matches, or the table cannot be
  // opened, type stays "unknown".
  std::string best, type = "unknown";
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount;
    if (!(fields >> id >> parent >> device >> root >> mount)) continue;
    mount = Unescape(mount);
    const std::size_t dash = line.find(" - ");
    // Lines without the " - " separator cannot yield a type and are skipped.
    if (dash == std::string::npos || !Contains(mount, canonical)) continue;
    // The last of several mounts on one point is the one in effect.
    if (mount.size() < best.size()) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string fsType;
    // The first word after the separator is the file system type, such as "ext4".
    if (!(rest >> fsType)) continue;
    best = mount;
    type = fsType;
  }
  return type;
}

TProvenance DescribeProvenance(const TMachine& Machine, const std::string& TempFolder,
                               const std::string& OutFolder) {
  TProvenance p;
  p.Version = ie::Version;
  p.Commit = IE_BUILD_COMMIT;
  p.Compiler = IE_BUILD_COMPILER;
  p.BuildType = IE_BUILD_TYPE;
  // An empty CPU name is recorded as "unknown"; cores and kernel are copied as given.
  p.Cpu = Machine.Cpu.empty() ? "unknown" : Machine.Cpu;
  p.Cores = Machine.Cores;
  p.Kernel = Machine.Kernel;
  p.TempFs = FileSystemType(TempFolder);
  p.OutFs = FileSystemType(OutFolder);
  return p;
}

}  // namespace ie::harness
