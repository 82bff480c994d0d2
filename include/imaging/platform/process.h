// Facts about the running program: where it lives, folders, its memory use.
#pragma once

#include <cstdint>
#include <string>

namespace ie {

/// The folder that holds the program file, with a trailing '/'
/// ("/opt/app/bin/"). Empty when the program's path cannot be read.
std::string ProgramFolder();

/// True when Path names an existing folder.
bool DirectoryExists(const std::string& Path);

/// Creates the folder Path and every missing parent. Returns true when the
/// folder exists afterwards; false when it cannot be created (a parent is a
/// file, no permission) or Path is empty; errno then tells why.
[[nodiscard]] bool ForceDirectories(const std::string& Path);

/// The highest resident memory of this process so far, in bytes.
std::int64_t PeakResidentBytes();

}  // namespace ie
