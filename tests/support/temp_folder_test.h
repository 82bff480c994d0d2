// A fixture whose temporary folder (the global settings' TempPath) is a new
// folder of its own for each test. When the test ends the folder must be
// empty: every store file a test made must have gone with its list.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <imaging/image/global_settings.h>
#include "support/temp_dir.h"

namespace ie::testsupport {

class TTempFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    fTemp = std::make_unique<TTempDir>("ie_store");
    fDir = fTemp->Path();
    GlobalSettings()->SetTempPath(fDir.string() + "/");
  }
  void TearDown() override {
    GlobalSettings()->SetTempPath("");
    EXPECT_TRUE(std::filesystem::is_empty(fDir)) << "a temporary file was left behind";
    fTemp.reset();
  }
  std::filesystem::path fDir;

 private:
  std::unique_ptr<TTempDir> fTemp;
};

}  // namespace ie::testsupport
