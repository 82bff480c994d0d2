// A temporary folder of a test's or a fuzz target's own, gone with
// everything in it when the object goes. No GoogleTest here: the fuzz
// targets use it too.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ie::testsupport {

class TTempDir {
 public:
  /// A new folder Prefix-XXXXXX in the system's temporary folder ($TMPDIR,
  /// else /tmp). Throws std::runtime_error when it cannot be made.
  explicit TTempDir(std::string_view Prefix = "ie-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(Prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary folder like " + pattern);
    fPath = pattern;
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const { return fPath; }
  /// The path of Name inside the folder.
  std::string File(const std::string& Name) const { return (fPath / Name).string(); }

 private:
  std::filesystem::path fPath;
};

}  // namespace ie::testsupport
