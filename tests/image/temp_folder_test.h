// A fixture whose temporary folder (the global settings' TempPath) is a new
// folder of its own for each test. When the test ends the folder must be
// empty: every store file a test made must have gone with its list.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include <imaging/image/global_settings.h>

namespace ie {

class TTempFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ie_store_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fDir = tmpl;
    GlobalSettings()->SetTempPath(fDir.string() + "/");
  }
  void TearDown() override {
    GlobalSettings()->SetTempPath("");
    EXPECT_TRUE(std::filesystem::is_empty(fDir)) << "a temporary file was left behind";
    std::filesystem::remove_all(fDir);
  }
  std::filesystem::path fDir;
};

}  // namespace ie
