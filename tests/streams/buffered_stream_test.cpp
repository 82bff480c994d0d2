/*
 * Tests TIEBufferedWriteStream, which gathers writes into a fixed-size buffer and passes them to
 * its target in pieces. TRecordingStream logs every write size and caps the total bytes it takes,
 * which acts as a target that runs out of room.
 */
#include "streams/detail/buffered_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include <imaging/streams/memory_stream.h>

namespace ie {

namespace {

// Records the size of every write and takes at most Limit bytes in all.
class TRecordingStream : public TMemoryStream {
 public:
  explicit TRecordingStream(std::int64_t Limit = INT64_MAX) : fLimit(Limit) {}
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    Writes.push_back(Count);
    // Room left is fLimit minus what is held. For example, with Limit 6 and 4 bytes held, a 4-byte
    // write takes 2.
    const std::int64_t n = std::min(Count, fLimit - Size());
    return n <= 0 ? 0 : TMemoryStream::Write(Buffer, n);
  }
  std::vector<std::int64_t> Writes;

 private:
  std::int64_t fLimit;
};

TEST(BufferedWriteStreamTest, GathersWritesIntoBufferSizedPieces) {
  TRecordingStream target;
  {
    TIEBufferedWriteStream s(target, 4);
    EXPECT_EQ(s.Write("0123456789", 10), 10);
    // With 10 bytes and a 4-byte buffer, two full pieces go out during the write. The last 2 bytes
    // wait for the flush that destruction makes.
    EXPECT_EQ(target.Writes, (std::vector<std::int64_t>{4, 4}));
  }
  EXPECT_EQ(target.Writes, (std::vector<std::int64_t>{4, 4, 2}));
  EXPECT_EQ(std::string(target.Data().begin(), target.Data().end()), "0123456789");
}

TEST(BufferedWriteStreamTest, PositionQueriesSeeEverythingWritten) {
  TRecordingStream target;
  TIEBufferedWriteStream s(target, 64);
  s.WriteBuffer("abc", 3);
  // Three bytes fit in the 64-byte buffer, so nothing reaches the target yet, but Position and
  // Size already count them.
  EXPECT_TRUE(target.Writes.empty());
  EXPECT_EQ(s.Position(), 3);
  EXPECT_EQ(s.Size(), 3);
  // The seek and overwrite land inside bytes that are still buffered, and the flush writes the
  // merged result.
  s.Seek(1, TSeekOrigin::soBeginning);
  s.WriteBuffer("X", 1);
  EXPECT_TRUE(s.Flush());
  EXPECT_EQ(std::string(target.Data().begin(), target.Data().end()), "aXc");
}

TEST(BufferedWriteStreamTest, ReadIsRefused) {
  TMemoryStream target;
  TIEBufferedWriteStream s(target, 8);
  char c;
  try {
    s.Read(&c, 1);
    FAIL();
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "TIEBufferedWriteStream cannot read!");
  }
}

TEST(BufferedWriteStreamTest, ATargetThatRefusesBytesIsReported) {
  TRecordingStream target(6);
  TIEBufferedWriteStream s(target, 4);
  EXPECT_EQ(s.Write("0123", 4), 4);
  // The first piece takes 4 of the 6 bytes of room and the second only 2 of its 4. Write returns
  // 0, the stream stays failed and refuses later writes, and Flush reports false.
  EXPECT_EQ(s.Write("4567", 4), 0) << "the second flush lost 2 bytes";
  EXPECT_TRUE(s.WriteFailed());
  EXPECT_EQ(s.Write("8", 1), 0);
  EXPECT_FALSE(s.Flush());
}

}  // namespace

}  // namespace ie
