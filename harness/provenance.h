// Where a run's figures come from: the build that ran and the machine and
// file systems it ran on, so that runs of different builds are not compared
// unawares.
#pragma once

#include <cstdint>
#include <string>

#include "harness/run_monitor.h"

namespace ie::harness {

struct TProvenance {
  std::string Version;    ///< the toolkit's version, "0.2.0"
  std::string Commit;     ///< checked out when the build was configured; "unknown" outside a checkout
  std::string Compiler;   ///< "GNU 12.2.0"
  std::string BuildType;  ///< "RelWithDebInfo", with the sanitizers of a sanitizer build
  std::string Cpu;        ///< the CPU's model name
  std::int32_t Cores = 0;
  std::string Kernel;
  std::string TempFs;  ///< file system type of the temporary folder
  std::string OutFs;   ///< file system type of the output folder
};

/// The provenance of a run on Machine that keeps temporary files in
/// TempFolder and writes into OutFolder.
TProvenance DescribeProvenance(const TMachine& Machine, const std::string& TempFolder,
                               const std::string& OutFolder);

/// The type of the file system that holds Path ("ext4", "tmpfs",
/// "overlay"), from the mount table; a missing Path is looked up by its
/// nearest existing parent. "unknown" when the table cannot be read.
std::string FileSystemType(const std::string& Path);

}  // namespace ie::harness
