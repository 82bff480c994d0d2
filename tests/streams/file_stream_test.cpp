/*
 * Tests TFileStream opening, reading, seeking, truncating, exclusive access and error messages,
 * plus TMemoryStream growth and end-of-data rules. The fixture gives each test a temporary
 * directory, and ReadAll returns a file's bytes as a string.
 */
#include <imaging/streams/file_stream.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <imaging/streams/memory_stream.h>

#include "support/temp_dir.h"

namespace ie {

namespace fs = std::filesystem;

namespace {

class FileStreamTest : public testing::Test {
 protected:
  std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    // Reads binary bytes up to end of file with no newline translation.
    return {std::istreambuf_iterator<char>(f), {}};
  }

  testsupport::TTempDir fTemp{"ie_file_stream"};
  const fs::path fDir = fTemp.Path();
};

TEST_F(FileStreamTest, CreateModeTruncatesAndReadsBack) {
  const fs::path file = fDir / "out.TIFF";
  // The old content must be gone once fmCreate has opened the file.
  std::ofstream(file) << "old content that must go";
  {
    TFileStream s(file.string(), fmCreate);
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(s.Write("abcdef", 6), 6);
    // -4 from the end of 6 bytes gives 2, so the read returns the last 4 bytes.
    EXPECT_EQ(s.Seek(-4, TSeekOrigin::soEnd), 2);
    char buf[8] = {};
    EXPECT_EQ(s.Read(buf, 8), 4);
    EXPECT_STREQ(buf, "cdef");
    // Shrinking to 3 pulls the position back from 6 to the new end.
    s.SetSize(3);
    EXPECT_EQ(s.Position(), 3);
    EXPECT_EQ(s.Seek(1, TSeekOrigin::soBeginning), 1);
    EXPECT_EQ(s.Seek(1, TSeekOrigin::soCurrent), 2);
  }
  EXPECT_EQ(ReadAll(file), "abc");
}

TEST_F(FileStreamTest, SecondExclusiveOpenerFailsAndLeavesTheFileAlone) {
  const fs::path file = fDir / "held.TIFF";
  // first keeps the file open for the rest of the test, so both later opens collide with it.
  TFileStream first(file.string(), fmCreate);
  first.WriteBuffer("data", 4);
  try {
    TFileStream second(file.string(), fmCreate);
    FAIL() << "second opener succeeded";
  } catch (const EFCreateError& e) {
    // Only the prefix is fixed: the quoted full path followed by a period and a space.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"" + file.string() + "\". ", 0), 0u)
        << e.what();
  }
  EXPECT_THROW(TFileStream(file.string(), fmOpenRead | fmShareExclusive), EFOpenError);
  // Size 4 shows the refused fmCreate did not truncate the file first.
  EXPECT_EQ(first.Size(), 4) << "the failed create emptied the file";
}

TEST_F(FileStreamTest, CreateInAMissingFolderNamesTheFullPath) {
  const fs::path cwd = fs::current_path();
  // The working directory changes so that the relative name resolves under fDir. It is restored on
  // both paths before any assertion, so later tests are not affected.
  fs::current_path(fDir);
  try {
    TFileStream s("Test/1.TIFF", fmCreate);
    fs::current_path(cwd);
    FAIL() << "created a file in a missing folder";
  } catch (const EFCreateError& e) {
    fs::current_path(cwd);
    // The message gives the absolute path even though a relative name was passed, followed by the
    // system's reason.
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + (fDir / "Test/1.TIFF").string() + "\". No such file or directory");
  }
}

// A write the system refuses keeps the system's reason for the writers'
// errors: Write comes up short, WriteBuffer and LastWriteError name it.
TEST(StreamWriteErrorTest, AShortWriteKeepsTheSystemsReason) {
  // /dev/full opens for writing, but every write to it fails with ENOSPC.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  TFileStream full("/dev/full", fmOpenWrite);
  EXPECT_EQ(full.LastWriteError(), "");
  const char bytes[16] = {};
  // The short Write throws nothing and returns 0, and LastWriteError keeps strerror(ENOSPC) for
  // WriteBuffer's message.
  EXPECT_EQ(full.Write(bytes, 16), 0);
  const std::string noSpace = std::strerror(ENOSPC);
  EXPECT_EQ(full.LastWriteError(), noSpace);
  try {
    full.WriteBuffer(bytes, 16);
    ADD_FAILURE() << "WriteBuffer passed";
  } catch (const EIEException& e) {
    EXPECT_EQ(std::string(e.what()), "Stream write error: " + noSpace);
  }
}

TEST(MemoryStreamTest, GrowsOnWriteAndStopsReadingAtTheEnd) {
  TMemoryStream m;
  EXPECT_EQ(m.Write("hello", 5), 5);
  // Seeking past the end is allowed, and the write at 8 grows the data to 9 bytes with positions 5
  // to 7 zero-filled.
  EXPECT_EQ(m.Seek(8, TSeekOrigin::soBeginning), 8);
  EXPECT_EQ(m.Write("!", 1), 1);
  EXPECT_EQ(m.Size(), 9);
  EXPECT_EQ(m.Data()[6], 0) << "the gap is zero-filled";
  m.SetPosition(3);
  char buf[10] = {};
  // From position 3 of 9, Read gets 6 bytes and then 0. ReadBuffer throws instead of returning
  // short.
  EXPECT_EQ(m.Read(buf, 10), 6);
  EXPECT_EQ(m.Read(buf, 10), 0);
  EXPECT_THROW(m.ReadBuffer(buf, 1), EIEException);
  m.SetSize(2);
  EXPECT_EQ(m.Position(), 2);
  // The test expects a negative seek to return -1 and a negative size to throw.
  EXPECT_EQ(m.Seek(-1, TSeekOrigin::soBeginning), -1);
  EXPECT_THROW(m.SetSize(-1), EIEException);
}

}  // namespace

}  // namespace ie
