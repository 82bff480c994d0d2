#include <imaging/platform/process.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace ie {

namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
 protected:
  testsupport::TTempDir fTemp{"platform"};
  const fs::path fRoot = fTemp.Path();
};

using ForceDirectoriesTest = TempDir;

}  // namespace

TEST(ProgramFolder, IsTheFolderOfTheRunningProgramWithATrailingSlash) {
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(fs::canonical(folder), fs::canonical(fs::read_symlink("/proc/self/exe").parent_path()));
}

TEST_F(ForceDirectoriesTest, CreatesMissingParentsAndFailsBelowAFile) {
  std::ofstream(fRoot / "file") << "x";
  struct Case {
    const char* relative;
    bool created;
  };
  constexpr std::array<Case, 4> cases = {{
      {"a/b/c/Test", true},
      {"a/b/c/Test/", true},  // already there now
      {"file/Test", false},
      {"file", false},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const std::string path = (fRoot / c.relative).string();
    EXPECT_EQ(ForceDirectories(path), c.created);
    EXPECT_EQ(DirectoryExists(path), c.created);
  }
  EXPECT_FALSE(ForceDirectories(""));
}

TEST(PeakResidentBytes, IsAtLeastTheMemoryJustTouched) {
  std::string block(64 << 20, 'x');
  EXPECT_GE(PeakResidentBytes(), static_cast<std::int64_t>(block.size()));
}

}  // namespace ie
