/*
 * Tests ProgramFolder, ForceDirectories, DirectoryExists and PeakResidentBytes against the real
 * system. The TempDir fixture gives each test a fresh directory as fRoot.
 */
#include <imaging/platform/process.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  // fRoot is initialized from fTemp, which works only because fTemp is declared first and so is
  // built first.
  const fs::path fRoot = fTemp.Path();
};

using ForceDirectoriesTest = TempDir;

}  // namespace

TEST(ProgramFolder, IsTheFolderOfTheRunningProgramWithATrailingSlash) {
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // Both sides are canonicalized, so symlinks don't affect the match with the folder of
  // /proc/self/exe.
  EXPECT_EQ(fs::canonical(folder), fs::canonical(fs::read_symlink("/proc/self/exe").parent_path()));
}

// A failure leaves errno with the reason a user is told.
TEST_F(ForceDirectoriesTest, CreatesMissingParentsAndFailsBelowAFile) {
  // A plain file makes every path through it fail with ENOTDIR, including the file's own path.
  std::ofstream(fRoot / "file") << "x";
  struct Case {
    const char* relative;
    bool created;
    int error;  // errno after a failure
  };
  // The second case names the directory the first case just made, so an existing directory must
  // also count as success.
  constexpr std::array<Case, 5> cases = {{
      {"a/b/c/Test", true, 0},
      {"a/b/c/Test/", true, 0},  // already there now
      {"file/Test", false, ENOTDIR},
      {"file/deeper/Test", false, ENOTDIR},
      {"file", false, ENOTDIR},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const std::string path = (fRoot / c.relative).string();
    // errno is cleared first so that a value left from an earlier case cannot pass the check.
    errno = 0;
    EXPECT_EQ(ForceDirectories(path), c.created);
    if (!c.created) {
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    EXPECT_EQ(DirectoryExists(path), c.created);
  }
  errno = 0;
  EXPECT_FALSE(ForceDirectories(""));
  EXPECT_EQ(errno, ENOENT);
}

TEST(PeakResidentBytes, IsAtLeastTheMemoryJustTouched) {
  // All 64 MiB are written with 'x', so the pages are touched and count toward the resident peak.
  std::string block(64 << 20, 'x');
  EXPECT_GE(PeakResidentBytes(), static_cast<std::int64_t>(block.size()));
}

}  // namespace ie
